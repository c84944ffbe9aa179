# Host-side check of the built simulator, run with cmake -P:
#   -D OBJDUMP=<objdump> -D GENDEF=<gendef> -D FILE=<gaverth.dll> -D DEF=<gaverth.def>
# It imports from system DLLs only (no libstdc++, libgcc or winpthread DLL),
# and exports exactly the names of its list, each with the C calling
# convention: gendef finds no "ret N" that would make it print Name@N.
set(system_dlls KERNEL32.dll msvcrt.dll)

file(STRINGS ${DEF} def_lines REGEX "^[ \t]+[A-Za-z_]+[ \t]*$")
set(expected "")
foreach(line IN LISTS def_lines)
  string(STRIP "${line}" name)
  list(APPEND expected "${name}")
endforeach()
list(SORT expected)

set(problems "")
execute_process(COMMAND ${OBJDUMP} -p ${FILE} OUTPUT_VARIABLE output RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${FILE} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${output}")
set(imports "")
foreach(import IN LISTS import_lines)
  string(REPLACE "DLL Name: " "" dll "${import}")
  list(APPEND imports "${dll}")
  list(FIND system_dlls "${dll}" known)
  if(known EQUAL -1)
    list(APPEND problems "imports ${dll}")
  endif()
endforeach()

execute_process(COMMAND ${GENDEF} - ${FILE} OUTPUT_VARIABLE output ERROR_QUIET
                RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${GENDEF} - ${FILE} failed")
endif()
string(REGEX REPLACE ".*\nEXPORTS\n" "" output "${output}")
string(REGEX MATCHALL "[^\n]+" found "${output}")
list(SORT found)
if(NOT found STREQUAL expected)
  list(APPEND problems "exports [${found}], expected [${expected}]")
endif()

if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "${FILE}:\n  ${problems}")
endif()
list(LENGTH found count)
message(STATUS "${FILE}: imports ${imports}; ${count} exports as listed")
