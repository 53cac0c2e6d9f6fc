# Writes the .def file of a DLL from its symbol map, with each name as the
# archives decorate it (name@bytes for __stdcall, plain otherwise).
# Run by src/CMakeLists.txt as a build step:
#   cmake -DNM=<nm> -DMAP=<file.map> -DOUT=<file.def> -DDLL=<name.dll>
#         -DARCHIVES=<archive;...> -P DefFromMap.cmake
execute_process(COMMAND ${NM} -g --defined-only ${ARCHIVES} OUTPUT_VARIABLE _syms RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed")
endif()
file(STRINGS ${MAP} _lines REGEX "^[ \t]+ZRI_[A-Za-z0-9_]+;")
set(_out "LIBRARY ${DLL}\nEXPORTS\n")
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE "^[ \t]+(ZRI_[A-Za-z0-9_]+);.*" "\\1" _name "${_line}")
  string(REGEX MATCH " T ${SYMBOL_PREFIX}${_name}(@[0-9]+)?\n" _found "${_syms}")
  if(NOT _found)
    message(FATAL_ERROR "${_name} is not defined in the archives")
  endif()
  string(REGEX REPLACE "^ T ${SYMBOL_PREFIX}(.*)\n$" "\\1" _decorated "${_found}")
  string(APPEND _out "  ${_decorated}\n")
endforeach()
file(WRITE ${OUT} "${_out}")
