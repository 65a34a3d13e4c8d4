# The desktop side of `cmake --install`: the program (which is also its own
# renderer helper), its windowed, PDF and session modules, a freedesktop desktop entry that
# claims the "parlanto" link scheme, the icon set rendered from the
# application's SVG, and AppStream metadata.
#
#   cmake --preset install && cmake --build --preset install
#   cmake --install build/install [--prefix DIR]
#
# Installed layout (PREFIX = the install prefix):
#   bin/parlanto
#   lib/parlanto/parlanto-webkit.so, parlanto-pdf.so, parlanto-session.so
#     (and libparlanto_*.so, the native modules, from a tree that builds them
#     shared)
#   share/applications/com.parlanto.desktop.desktop
#   share/icons/hicolor/{16..512}x{16..512}/apps/com.parlanto.desktop.png, scalable/apps/*.svg
#   share/metainfo/com.parlanto.desktop.metainfo.xml
include(GNUInstallDirs)

set(PARLANTO_APP_ID "com.parlanto.desktop")
set(_pkg ${CMAKE_SOURCE_DIR}/packaging/linux)
set(_icon_svg ${CMAKE_SOURCE_DIR}/ui/public/parlanto-app-icon.svg)
set(PARLANTO_ICON_SIZES 16 24 32 48 64 128 256 512)

install(TARGETS parlanto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The program looks for its modules in ../lib/parlanto beside itself.
install(TARGETS parlanto_pdf parlanto_session_module LIBRARY DESTINATION lib/parlanto)
if(TARGET parlanto_webkit)
  install(TARGETS parlanto_webkit LIBRARY DESTINATION lib/parlanto)
endif()
# A tree with shared native modules (PARLANTO_SHARED_MODULES) installs them
# there too, and the installed program finds them through its run path.
if(PARLANTO_SHARED_MODULES)
  get_property(_installed_modules GLOBAL PROPERTY PARLANTO_MODULES)
  foreach(mod IN LISTS _installed_modules)
    get_target_property(_type ${mod} TYPE)
    if(_type STREQUAL "SHARED_LIBRARY")
      install(TARGETS ${mod} LIBRARY DESTINATION lib/parlanto)
    endif()
  endforeach()
  set_target_properties(parlanto PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/parlanto")
endif()

# Icons: PNGs at the usual hicolor sizes, rendered when the program is built.
find_program(PARLANTO_RSVG_CONVERT rsvg-convert)
find_program(PARLANTO_IM_CONVERT convert)
set(_icon_dir ${CMAKE_BINARY_DIR}/packaging/icons)
set(_icon_pngs "")
foreach(size IN LISTS PARLANTO_ICON_SIZES)
  set(_png ${_icon_dir}/${size}x${size}/${PARLANTO_APP_ID}.png)
  if(PARLANTO_RSVG_CONVERT)
    set(_render ${PARLANTO_RSVG_CONVERT} -w ${size} -h ${size} -o ${_png} ${_icon_svg})
  elseif(PARLANTO_IM_CONVERT)
    set(_render ${PARLANTO_IM_CONVERT} -background none -density 384 ${_icon_svg} -resize ${size}x${size} PNG32:${_png})
  else()
    message(WARNING "Neither rsvg-convert nor ImageMagick found: the icon set is not rendered (scripts/setup installs librsvg2-bin)")
    break()
  endif()
  add_custom_command(OUTPUT ${_png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_icon_dir}/${size}x${size}
    COMMAND ${_render}
    DEPENDS ${_icon_svg}
    COMMENT "Rendering the ${size}x${size} icon"
    VERBATIM)
  list(APPEND _icon_pngs ${_png})
  install(FILES ${_png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(parlanto_icons ALL DEPENDS ${_icon_pngs})
add_dependencies(parlanto parlanto_icons)
install(FILES ${_icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${PARLANTO_APP_ID}.svg)

# The desktop entry names the installed program by its full path, which is
# known only at install time (`cmake --install --prefix` may differ from the
# configured prefix).
install(CODE "
  set(PARLANTO_DESKTOP_IN \"${_pkg}/${PARLANTO_APP_ID}.desktop.in\")
  set(PARLANTO_DESKTOP_STAGED \"${CMAKE_BINARY_DIR}/packaging/${PARLANTO_APP_ID}.desktop\")
  set(PARLANTO_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(PARLANTO_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/ParlantoDesktopEntry.cmake\")
")
install(FILES ${_pkg}/${PARLANTO_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Last: the desktop's caches. The desktop finds the handler of a link scheme
# through the applications folder's mimeinfo.cache, and the icons through the
# hicolor tree's icon-theme.cache; without a refresh a plain install is not
# offered "parlanto:" links (the sign-in's way back). Where a tool is missing
# the install still succeeds and says so; a staged install (DESTDIR) leaves the
# refresh to the package's own triggers on the target system.
install(CODE "
  set(PARLANTO_APPLICATIONS_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
  set(PARLANTO_HICOLOR_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/icons/hicolor\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/ParlantoDesktopCaches.cmake\")
")
