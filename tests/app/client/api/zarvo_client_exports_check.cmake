# The shared client library's dynamic symbol table holds exactly the C API's
# functions: every name of the list, defined, and no other defined symbol,
# function or data. scripts/check-install.sh runs it on the installed library.
# Run as: cmake -DLIBRARY=<path> -DEXPECTED=<list file> -P <this file>
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${errors}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(defined "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  # A version node's suffix (name@NODE, name@@NODE) is no part of the name.
  string(REGEX REPLACE "@.*$" "" name "${name}")
  list(APPEND defined "${name}")
endforeach()
file(STRINGS ${EXPECTED} expected)
list(SORT defined)
list(SORT expected)
if(NOT defined STREQUAL expected)
  set(extra ${defined})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${defined})
  message(FATAL_ERROR "exports differ from the C API's table\n  not exported: ${missing}\n  exported too: ${extra}")
endif()
list(LENGTH defined count)
message(STATUS "${count} functions exported, as the table lists them")
