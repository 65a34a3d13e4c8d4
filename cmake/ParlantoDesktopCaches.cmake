# Install-time part of ParlantoInstall.cmake: refreshes the desktop's MIME
# cache of the installed applications folder and the icon cache of the
# installed hicolor tree, where the tools exist.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Staged install (DESTDIR): the desktop's MIME and icon caches are left to the packager")
  return()
endif()

find_program(_parlanto_update_desktop_database update-desktop-database NO_CACHE)
if(_parlanto_update_desktop_database)
  execute_process(COMMAND "${_parlanto_update_desktop_database}" -q "${PARLANTO_APPLICATIONS_DIR}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(_rc EQUAL 0)
    message(STATUS "Refreshed the MIME cache: ${PARLANTO_APPLICATIONS_DIR}/mimeinfo.cache")
  else()
    message(WARNING "update-desktop-database failed (${_rc}): ${_out}"
                    "\"parlanto:\" links may not reach Parlanto until the cache of ${PARLANTO_APPLICATIONS_DIR} is refreshed")
  endif()
else()
  message(STATUS "update-desktop-database not found: the MIME cache of ${PARLANTO_APPLICATIONS_DIR} is not refreshed "
                 "(desktop-file-utils provides it); \"parlanto:\" links may not reach Parlanto until it is")
endif()

find_program(_parlanto_gtk_update_icon_cache gtk-update-icon-cache NO_CACHE)
if(_parlanto_gtk_update_icon_cache)
  # -t: a private prefix's hicolor tree has no index.theme of its own.
  execute_process(COMMAND "${_parlanto_gtk_update_icon_cache}" -q -f -t "${PARLANTO_HICOLOR_DIR}"
                  RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out)
  if(_rc EQUAL 0)
    message(STATUS "Refreshed the icon cache: ${PARLANTO_HICOLOR_DIR}/icon-theme.cache")
  else()
    message(WARNING "gtk-update-icon-cache failed (${_rc}): ${_out}")
  endif()
else()
  message(STATUS "gtk-update-icon-cache not found: the icon cache of ${PARLANTO_HICOLOR_DIR} is not refreshed")
endif()
