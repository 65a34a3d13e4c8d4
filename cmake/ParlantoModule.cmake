# parlanto_library(<target> files...)
# A library of the native side (or of the suites' shared equipment): static,
# or shared in build/lib when PARLANTO_SHARED_MODULES is on (see the top
# CMakeLists.txt). A shared one resolves every symbol it uses from the
# libraries it links (-z defs), and its calls into its own functions stay
# direct, as in a static link (-fno-semantic-interposition). It finds the
# others beside itself, in the build tree and installed alike ($ORIGIN).
function(parlanto_library target)
  if(PARLANTO_SHARED_MODULES)
    add_library(${target} SHARED ${ARGN})
    set_target_properties(${target} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
      INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
    target_compile_options(${target} PRIVATE -fno-semantic-interposition)
    target_link_options(${target} PRIVATE LINKER:-z,defs)
  else()
    add_library(${target} STATIC ${ARGN})
  endif()
endfunction()

# parlanto_module(<name> [DEPS targets...] [SOURCES files...])
# Builds the .cpp files of the calling folder (recursively) into the library
# parlanto_<name> (parlanto_library), adds it to parlanto_core, and exposes
# src/ as the include root so headers are included as "support/json.h".
function(parlanto_module name)
  cmake_parse_arguments(M "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    parlanto_library(parlanto_${name} ${srcs})
    # Sanitizer and fuzz trees compile a module's files in batches: the files
    # share their heavy headers (Asio, Beast, JSON) and most of the template
    # code those instantiate, which one unit compiles once.
    set_target_properties(parlanto_${name} PROPERTIES UNITY_BUILD ${PARLANTO_UNITY_MODULES}
      UNITY_BUILD_BATCH_SIZE ${PARLANTO_UNITY_BATCH})
    target_include_directories(parlanto_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(parlanto_${name} PUBLIC ${M_DEPS})
  else()
    # Headers only, so far.
    add_library(parlanto_${name} INTERFACE)
    target_include_directories(parlanto_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(parlanto_${name} INTERFACE ${M_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY PARLANTO_MODULES parlanto_${name})
endfunction()

# parlanto_test(<name> SOURCES files... DEPS targets... [LABELS labels...] [REALTIME])
# One GoogleTest executable registered with ctest under the name <name>.
# REALTIME: the suite runs whole applications with their helper processes on
# SimHAL's real-time clock; it runs alone (ctest RUN_SERIAL).
function(parlanto_test name)
  cmake_parse_arguments(T "PENDING;REALTIME" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  # A suite's files share most of their headers (GoogleTest, Asio, Beast):
  # compiled as one unit they cost about half the CPU.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${PARLANTO_UNITY_TESTS})
  if(T_PENDING)
    # Built, but not yet run by ctest: the suite has not been verified.
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    # Each suite has a runtime directory (and so a SimHAL world) of its own.
    ENVIRONMENT "TZ=UTC;PARLANTO_SOURCE_DIR=${CMAKE_SOURCE_DIR};PARLANTO_BINARY_DIR=${CMAKE_BINARY_DIR};XDG_RUNTIME_DIR=${CMAKE_BINARY_DIR}/test-runtime/${name}"
    TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_REALTIME)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# parlanto_fuzz(<name> SOURCES files... DEPS targets...)
# A libFuzzer target when PARLANTO_FUZZ is on; `scripts/test` runs each briefly.
function(parlanto_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  if(PARLANTO_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY PARLANTO_FUZZ_TARGETS ${name})
  endif()
endfunction()

# parlanto_program_module(<target> <file name> SOURCES files...)
# One of the program's own shared modules (parlanto-*.so beside the executable,
# loaded with support::load_program_module), its own symbols hidden.
function(parlanto_program_module target file_name)
  cmake_parse_arguments(P "" "" "SOURCES" ${ARGN})
  add_library(${target} MODULE ${P_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${file_name} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
endfunction()
