# The C++ interface as a developer who downloads the SDK uses it, run with
# cmake -P: unpacks the archive (made by the docs_sdk fixture) where nothing
# of the build tree is, builds tests/bindings/consumer with find_package and
# Pelmora::Pelmora, and runs it under Wine against the packaged simulator
# with a device of a config of its own.
#   -D ZIP_DIR=<folder of the archive> -D SCRATCH=<folder> -D SOURCE_DIR=<source tree>
#   -D BINARY_DIR=<build tree> -D VERSION=<x.y.z> -D TOOLCHAIN=<file> -D GENERATOR=<generator>
cmake_minimum_required(VERSION 3.21)

include(${CMAKE_CURRENT_LIST_DIR}/../support/run.cmake)

file(GLOB zips ${ZIP_DIR}/pelmora-*-windows.zip)
list(LENGTH zips count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one SDK archive in ${ZIP_DIR}, found: ${zips}")
endif()
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})
run(${CMAKE_COMMAND} -E chdir ${SCRATCH} ${CMAKE_COMMAND} -E tar xf ${zips})
file(GLOB sdk LIST_DIRECTORIES true ${SCRATCH}/pelmora-*-windows)

set(client ${SCRATCH}/client)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/bindings/consumer -B ${client} -G ${GENERATOR}
    -D CMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -D CMAKE_BUILD_TYPE=Release -D CMAKE_PREFIX_PATH=${sdk}
    -D PELMORA_VERSION=${VERSION})
run(${CMAKE_COMMAND} --build ${client})

file(WRITE ${SCRATCH}/pelmora-sim.ini "12 consumer 4096\ndata-folder memory\n")
set(ENV{PELMORA_SIM_CONFIG} "Z:${SCRATCH}/pelmora-sim.ini")
run(${CMAKE_COMMAND} -E chdir ${client} ${BINARY_DIR}/wine-run.sh client.exe)
if(NOT run_output MATCHES "cpp client: passed")
  message(FATAL_ERROR "client.exe:\n${run_output}")
endif()
message("the C++ client of the unpacked SDK: ${run_output}")
