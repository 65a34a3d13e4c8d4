# Install-time part of ParlantoInstall.cmake: writes the desktop entry with
# the installed program's full path and installs it.
set(_bin "${CMAKE_INSTALL_PREFIX}/${PARLANTO_BINDIR}/parlanto")
# Exec takes a path as it stands only without characters the desktop entry
# format would need quoted.
if(_bin MATCHES "[] \t\"'\\\\`$<>~|&;*?#()%=[]")
  message(FATAL_ERROR "The desktop entry cannot name ${_bin}: install into a prefix without spaces or shell characters")
endif()
set(PARLANTO_EXEC "${_bin}")
set(PARLANTO_TRYEXEC "${_bin}")
configure_file("${PARLANTO_DESKTOP_IN}" "${PARLANTO_DESKTOP_STAGED}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${PARLANTO_DATADIR}/applications" TYPE FILE
     FILES "${PARLANTO_DESKTOP_STAGED}")
