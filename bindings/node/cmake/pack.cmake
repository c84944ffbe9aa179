# Lays out the package in STAGE (the sources, the LICENSE and each file of
# BINARIES, given as <arch>=<file>, in bin/<arch>/) and packs it with npm
# into OUTPUT, with VERSION as the package's version.
#   cmake -D NPM=... -D STAGE=... -D OUTPUT=... -D SOURCES=<files> -D LICENSE=...
#         -D BINARIES=<arch>=<file>;... -D VERSION=... -P pack.cmake
cmake_minimum_required(VERSION 3.21)
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
file(COPY ${SOURCES} ${LICENSE} DESTINATION ${STAGE})
foreach(entry IN LISTS BINARIES)
  if(NOT entry MATCHES "^([^=]+)=(.+)$")
    message(FATAL_ERROR "not <arch>=<file>: ${entry}")
  endif()
  file(COPY ${CMAKE_MATCH_2} DESTINATION ${STAGE}/bin/${CMAKE_MATCH_1})
endforeach()
file(READ ${STAGE}/package.json manifest)
string(JSON manifest SET "${manifest}" version "\"${VERSION}\"")
file(WRITE ${STAGE}/package.json "${manifest}\n")
get_filename_component(destination ${OUTPUT} DIRECTORY)
file(REMOVE ${OUTPUT} ${destination}/pelmora-${VERSION}.tgz)
execute_process(COMMAND ${NPM} pack --silent --ignore-scripts --pack-destination ${destination}
                WORKING_DIRECTORY ${STAGE}
                RESULT_VARIABLE result OUTPUT_VARIABLE packed ERROR_VARIABLE errors)
string(STRIP "${packed}" packed)
# npm names the file after the version; the build's name stays X.Y.Z.
if(result EQUAL 0 AND NOT ${destination}/${packed} STREQUAL ${OUTPUT} AND EXISTS ${destination}/${packed})
  file(RENAME ${destination}/${packed} ${OUTPUT})
endif()
if(NOT result EQUAL 0 OR NOT EXISTS ${OUTPUT})
  message(FATAL_ERROR "npm pack in ${STAGE} failed (${result}), made '${packed}':\n${errors}")
endif()
