# Host-side checks of the built import library and DLL against the export
# list, run with cmake -P:
#   -D MODE=msvc-lib -D TOOL=<llvm-readobj> -D FILE=<pelmora.lib> -D DEF=<pelmora.def>
#     every member imports from pelmora.dll by the plain name, under the
#     decorated symbol _Name@N that a __stdcall caller references, and the
#     members are exactly the exports of the list;
#   -D MODE=dll-gendef -D TOOL=<gendef> -D FILE=<pelmora.dll> -D DEF=<pelmora.def>
#     the names gendef reads from the DLL, with the argument bytes it finds
#     in each function's return, are those of the list (gendef cannot tell
#     0 bytes from the C convention and prints those names plain).

# The list: "Name@N @ordinal" lines.
file(STRINGS ${DEF} def_lines REGEX "^[ \t]+[A-Za-z_]+@[0-9]+[ \t]+@[0-9]+")
set(expected "")
foreach(line IN LISTS def_lines)
  string(REGEX MATCH "([A-Za-z_]+)@([0-9]+)" _ "${line}")
  list(APPEND expected "${CMAKE_MATCH_1}@${CMAKE_MATCH_2}")
endforeach()
list(LENGTH expected count)
if(NOT count EQUAL 25)
  message(FATAL_ERROR "${DEF}: ${count} exports, expected 25")
endif()

execute_process(COMMAND ${TOOL} ${ARGS} ${FILE} OUTPUT_VARIABLE output RESULT_VARIABLE failed
                ERROR_VARIABLE errors)
if(failed)
  message(FATAL_ERROR "${TOOL} ${FILE} failed: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${output}")

set(found "")
set(problems "")
if(MODE STREQUAL "msvc-lib")
  # One block per member: "File:", "Format:", "Name type:", "Symbol:" lines.
  set(member "")
  set(name_type "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^File: (.*)$")
      set(member "${CMAKE_MATCH_1}")
      set(name_type "")
    elseif(line MATCHES "^Name type: (.*)$")
      set(name_type "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^Symbol: __imp_")
      # The import address slot's symbol; the caller's symbol follows.
    elseif(line MATCHES "^Symbol: _([A-Za-z_]+)@([0-9]+)$")
      set(symbol "${CMAKE_MATCH_1}@${CMAKE_MATCH_2}")
      # "undecorate" imports the symbol without its prefix and @N: the
      # plain name. Any other type would import a name the DLL lacks.
      if(NOT name_type STREQUAL "undecorate")
        list(APPEND problems "${symbol}: name type '${name_type}', not 'undecorate'")
      endif()
      if(NOT member STREQUAL "pelmora.dll")
        list(APPEND problems "${symbol}: imported from '${member}'")
      endif()
      list(APPEND found "${symbol}")
    endif()
  endforeach()
elseif(MODE STREQUAL "dll-gendef")
  set(in_exports FALSE)
  foreach(line IN LISTS lines)
    if(line STREQUAL "EXPORTS")
      set(in_exports TRUE)
    elseif(in_exports AND line MATCHES "^([A-Za-z_]+)(@[0-9]+)?")
      if(CMAKE_MATCH_2)
        set(name "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
      else()
        set(name "${CMAKE_MATCH_1}@0")
      endif()
      list(APPEND found "${name}")
      # gendef marks what it could not work out with a comment.
      if(line MATCHES ";")
        list(APPEND problems "gendef is unsure of: ${line}")
      endif()
    endif()
  endforeach()
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()

list(SORT found)
set(sorted_expected ${expected})
list(SORT sorted_expected)
if(NOT found STREQUAL sorted_expected)
  message(FATAL_ERROR "${FILE}: found\n  ${found}\nexpected\n  ${sorted_expected}")
endif()
if(problems)
  string(REPLACE ";" "\n  " problems "${problems}")
  message(FATAL_ERROR "${FILE}:\n  ${problems}")
endif()
message(STATUS "${FILE}: the 25 exports of the list, each by its plain name")
