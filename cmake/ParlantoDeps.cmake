# Every external dependency is found once, here.
find_package(Threads REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo pangocairo)
pkg_check_modules(FONTS REQUIRED IMPORTED_TARGET pangoft2 fontconfig freetype2)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
find_package(ZLIB REQUIRED)
pkg_check_modules(LIBSECRET IMPORTED_TARGET libsecret-1)
if(PARLANTO_WEBKIT)
  pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
endif()
if(PARLANTO_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()

# Asio with coroutines and no deprecated pieces, used everywhere the runtime is.
add_library(parlanto_asio INTERFACE)
target_link_libraries(parlanto_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(parlanto_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
# GCC 12 sees an Asio coroutine frame allocated through aligned_alloc
# (Asio's recycling allocator, inlined into the frame's operator new) and
# freed through the frame's own operator delete, and reports a mismatch in
# whichever coroutine it happens to inline. The pairing is right: that
# operator delete hands the block back to the same allocator. The check is
# off for code built on Asio; AddressSanitizer, which every test run uses,
# still catches a real mismatch (alloc_dealloc_mismatch).
target_compile_options(parlanto_asio INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
