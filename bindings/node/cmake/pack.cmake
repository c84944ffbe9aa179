# Lays out the package in STAGE (the sources, the LICENSE and each library
# of LIBRARIES, given as <arch>=<file>, as bin/<arch>/pelmora.dll) and packs
# it with npm into OUTPUT.
#   cmake -D NPM=... -D STAGE=... -D OUTPUT=... -D SOURCES=<files> -D LICENSE=...
#         -D LIBRARIES=<arch>=<file>;... -P pack.cmake
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(COPY ${SOURCES} ${LICENSE} DESTINATION ${STAGE})
foreach(entry IN LISTS LIBRARIES)
  string(REGEX MATCH "^([^=]+)=(.+)$" matched "${entry}")
  file(MAKE_DIRECTORY ${STAGE}/bin/${CMAKE_MATCH_1})
  file(COPY_FILE ${CMAKE_MATCH_2} ${STAGE}/bin/${CMAKE_MATCH_1}/pelmora.dll)
endforeach()
get_filename_component(destination ${OUTPUT} DIRECTORY)
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${NPM} pack --silent --ignore-scripts --pack-destination ${destination}
                WORKING_DIRECTORY ${STAGE}
                RESULT_VARIABLE result OUTPUT_VARIABLE packed ERROR_VARIABLE errors)
string(STRIP "${packed}" packed)
if(NOT result EQUAL 0 OR NOT EXISTS ${OUTPUT})
  message(FATAL_ERROR "npm pack in ${STAGE} failed (${result}), made '${packed}':\n${errors}")
endif()
