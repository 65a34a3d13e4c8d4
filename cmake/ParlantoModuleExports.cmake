# cmake -DNM=<nm> -DMODULE=<shared module> -DOUT=<file> -P ParlantoModuleExports.cmake
# Writes a linker option file for programs that load MODULE: it exports from
# the program exactly the parlanto symbols MODULE leaves undefined
# (--dynamic-list) and makes sure the program links them in (--undefined).
# Files are rewritten only when their content changes.
execute_process(COMMAND ${NM} -D --undefined-only ${MODULE}
  OUTPUT_VARIABLE _nm RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
string(REPLACE "\n" ";" _lines "${_nm}")
set(_syms "")
foreach(_line IN LISTS _lines)
  string(REGEX MATCH "[^ \t]+$" _sym "${_line}")
  # Mangled names in the parlanto namespace (functions, typeinfo, vtables).
  if(_sym MATCHES "^_Z.*8parlanto")
    list(APPEND _syms "${_sym}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _syms)
list(SORT _syms)

set(_list "{\n")
set(_opts "--dynamic-list=${OUT}.list\n")
foreach(_sym IN LISTS _syms)
  string(APPEND _list "  ${_sym};\n")
  string(APPEND _opts "--undefined=${_sym}\n")
endforeach()
string(APPEND _list "};\n")

foreach(_pair "${OUT}.list|_list" "${OUT}|_opts")
  string(REPLACE "|" ";" _pair "${_pair}")
  list(GET _pair 0 _file)
  list(GET _pair 1 _var)
  set(_old "")
  if(EXISTS ${_file})
    file(READ ${_file} _old)
  endif()
  if(NOT _old STREQUAL "${${_var}}")
    file(WRITE ${_file} "${${_var}}")
  endif()
endforeach()
