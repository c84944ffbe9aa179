# THIRD-PARTY-NOTICES, run with cmake -P: the generator on two small link
# maps (one binary with winpthreads and the mingw-w64 run-time and CLI11
# declared, one with nothing of a third party), then the notices of this
# build's own binaries.
#   -D SOURCE_DIR=<source tree> -D SCRATCH=<empty folder> -D BUILT=<the build's notices>
cmake_minimum_required(VERSION 3.20)
set(problems "")
function(expect text what)
  foreach(wanted IN LISTS ARGN)
    string(FIND "${text}" "${wanted}" at)
    if(at EQUAL -1)
      string(APPEND problems "\n  ${what}: no \"${wanted}\"")
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()
function(refuse text what)
  foreach(unwanted IN LISTS ARGN)
    string(FIND "${text}" "${unwanted}" at)
    if(NOT at EQUAL -1)
      string(APPEND problems "\n  ${what}: \"${unwanted}\", which is not linked")
    endif()
  endforeach()
  set(problems "${problems}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
file(WRITE ${SCRATCH}/tool.map
  "Archive member included to satisfy reference by file (symbol)\n\n"
  "/usr/i686-w64-mingw32/lib/libpthread.a(libwinpthread_la-thread.o)\n"
  "                              /usr/lib/gcc/i686-w64-mingw32/12-posix/libstdc++.a(x.o) (pthread_once)\n"
  "/usr/i686-w64-mingw32/lib/libmingwex.a(lib32_libmingwex_a-mingw_pformat.o)\n")
file(WRITE ${SCRATCH}/plain.map
  "Archive member included to satisfy reference by file (symbol)\n\n"
  "/usr/i686-w64-mingw32/lib/libkernel32.a(dghxs00001.o)\n")
execute_process(COMMAND ${CMAKE_COMMAND}
                        "-DBINARIES=bin/tool.exe=${SCRATCH}/tool.map=CLI11;bin/plain.dll=${SCRATCH}/plain.map="
                        -D OUT=${SCRATCH}/notices -P ${SOURCE_DIR}/cmake/PelmoraNotices.cmake
                RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed)
  message(FATAL_ERROR "the generator failed: ${errors}")
endif()
file(READ ${SCRATCH}/notices notices)
expect("${notices}" "the sample's notices"
  "bin/tool.exe: CLI11, winpthreads, mingw-w64-runtime, GCC run-time"
  "bin/plain.dll: nothing of a third party"
  # CLI11's licence, with its semicolons and its indentation kept.
  "Copyright: 2017-2020 University of Cincinnati"
  "2. Redistributions in binary form must reproduce the above copyright"
  "OR SERVICES; LOSS OF USE, DATA, OR PROFITS; OR BUSINESS INTERRUPTION)"
  # winpthreads' two licences, and the run-time's.
  "Files:     mingw-w64-libraries/winpthreads/*"
  "Permission is hereby granted, free of charge"
  "Copyright: 2010 Lockless Inc."
  "License:   ZPL-2.1")

file(WRITE ${SCRATCH}/tool.map "Archive member included to satisfy reference by file (symbol)\n\n")
execute_process(COMMAND ${CMAKE_COMMAND} "-DBINARIES=bin/tool.exe=${SCRATCH}/tool.map="
                        -D OUT=${SCRATCH}/notices -P ${SOURCE_DIR}/cmake/PelmoraNotices.cmake
                RESULT_VARIABLE failed ERROR_VARIABLE errors)
file(READ ${SCRATCH}/notices notices)
refuse("${notices}" "notices of a binary without them" "CLI11" "winpthreads" "ZPL-2.1")
file(REMOVE_RECURSE ${SCRATCH})

file(READ ${BUILT} built)
expect("${built}" "${BUILT}" "bin/pelmora.exe: CLI11, Boost, RapidJSON, uPlot, open62541, mbedTLS,"
       "Built from Debian's source package open62541, version 1.4."
       "Built from Debian's source package mbedtls, version 3.6" "Mozilla Public License Version 2.0"
       "open62541 Team" "Apache-2.0 or GPL-2+"
       "Boost project contributors" "Boost Software License - Version 1.0" "Leon Sorokin"
       "winpthreads" "bin/pelmora.dll:"
       "sim/gaverth.dll:" "SERVICES; LOSS OF USE")
if(problems)
  message(FATAL_ERROR "THIRD-PARTY-NOTICES:${problems}")
endif()
message(STATUS "THIRD-PARTY-NOTICES: generated from what is linked")
