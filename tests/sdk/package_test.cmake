# The SDK archive as a developer who downloads it uses it, run with cmake -P:
# makes the package, checks the ZIP's file list against package-files.txt,
# unpacks it into a scratch folder, builds one client with find_package and
# one from the .pc file alone, and runs both under Wine against the
# packaged simulator: the first writes, the second reads what it wrote.
# The packaged tool then runs from the unpacked tree as well.
#   -D BINARY_DIR=<build tree> -D SOURCE_DIR=<source tree> -D VERSION=<x.y.z>
#   -D PACKAGE_VERSION=<the build's whole version, x.y.z-dev+<commit> but for a release>
#   -D TOOLCHAIN=<toolchain file> -D GENERATOR=<CMake generator>
#   -D C_COMPILER=<cross C compiler> -D PKG_CONFIG=<pkg-config>
#   [-D ARCH=x64 -D CPACK_CONFIG=<the x86 build's CPackConfig.cmake>]
# With ARCH=x64 the clients are 64-bit programs, built with a 64-bit
# toolchain and run in BINARY_DIR's 64-bit prefix; the package is the one
# the x86 build describes, made into BINARY_DIR.
cmake_minimum_required(VERSION 3.21)

include(${CMAKE_CURRENT_LIST_DIR}/../support/run.cmake)

# Stops with the problems listed, one a line, under what; does nothing when
# the list is empty.
function(stop_on_problems what)
  if(problems)
    string(REPLACE ";" "\n  " shown "${problems}")
    message(FATAL_ERROR "${what}:\n  ${shown}")
  endif()
endfunction()

function(now_ms out)
  string(TIMESTAMP seconds "%s" UTC)
  string(TIMESTAMP micros "%f" UTC)
  math(EXPR ms "${seconds} * 1000 + ${micros} / 1000")
  set(${out} ${ms} PARENT_SCOPE)
endfunction()

function(seconds_since start out)
  now_ms(end)
  math(EXPR ms "${end} - ${start}")
  math(EXPR whole "${ms} / 1000")
  math(EXPR frac "${ms} % 1000")
  string(LENGTH "${frac}" digits)
  if(digits EQUAL 1)
    set(frac "00${frac}")
  elseif(digits EQUAL 2)
    set(frac "0${frac}")
  endif()
  set(${out} "${whole}.${frac} s" PARENT_SCOPE)
endfunction()

if(NOT ARCH)
  set(ARCH x86)
endif()
if(NOT CPACK_CONFIG)
  set(CPACK_CONFIG ${BINARY_DIR}/CPackConfig.cmake)
endif()
if(ARCH STREQUAL "x64")
  set(arch_dir /x64)  # where the clients' DLL, import libraries and .pc are
else()
  set(arch_dir "")
endif()
set(top pelmora-${PACKAGE_VERSION}-windows)
# The same as a regular expression: a version may hold '+' and '.'.
string(REGEX REPLACE "([.+])" "\\\\\\1" top_pattern "${top}")
string(REGEX REPLACE "([.+])" "\\\\\\1" version_pattern "${PACKAGE_VERSION}")
set(zip ${BINARY_DIR}/${top}.zip)
set(scratch ${BINARY_DIR}/sdk-consumer)

# The package, made afresh from the installed tree.
file(REMOVE ${zip})
run(${CMAKE_CPACK_COMMAND} --config ${CPACK_CONFIG} -B ${BINARY_DIR}
    WORKING_DIRECTORY ${BINARY_DIR})
if(NOT EXISTS ${zip})
  message(FATAL_ERROR "CPack made no ${zip}")
endif()

# The files of the archive ARCHIVE below its top folder TOP, checked
# against the list in LIST_FILE (lines not starting with #, @VERSION@ for
# the version): nothing may be missing and nothing else may be there.
# Sets <out_prefix>_files (sorted) and <out_prefix>_problems.
function(archive_files archive top list_file out_prefix)
  run(${CMAKE_COMMAND} -E tar tf ${archive})
  string(REGEX REPLACE "\n$" "" listing "${run_output}")
  string(REPLACE "\n" ";" entries "${listing}")
  set(files "")
  set(problems "")
  # TOP as a regular expression: a version may hold '+' and '.'.
  string(REGEX REPLACE "([.+])" "\\\\\\1" top_re "${top}")
  foreach(entry IN LISTS entries)
    if(entry MATCHES "/$")
      continue()  # a folder
    endif()
    if(NOT entry MATCHES "^${top_re}/(.+)$")
      list(APPEND problems "outside the top folder ${top}/: ${entry}")
      continue()
    endif()
    list(APPEND files "${CMAKE_MATCH_1}")
  endforeach()
  file(STRINGS ${list_file} expected REGEX "^[^#]")
  list(TRANSFORM expected REPLACE "@VERSION@" "${VERSION}")
  # FOLDER/** takes any file below FOLDER, and at least one.
  set(trees "")
  foreach(file IN LISTS expected)
    if(file MATCHES "^(.+)/\\*\\*$")
      list(APPEND trees "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(FILTER expected EXCLUDE REGEX "/\\*\\*$")
  list(SORT files)
  foreach(file IN LISTS expected)
    if(NOT file IN_LIST files)
      list(APPEND problems "missing: ${file}")
    endif()
  endforeach()
  foreach(tree IN LISTS trees)
    set(found "")
    foreach(file IN LISTS files)
      if(file MATCHES "^${tree}/")
        set(found 1)
      endif()
    endforeach()
    if(NOT found)
      list(APPEND problems "missing: any file below ${tree}/")
    endif()
  endforeach()
  foreach(file IN LISTS files)
    set(in_tree "")
    foreach(tree IN LISTS trees)
      if(file MATCHES "^${tree}/")
        set(in_tree 1)
      endif()
    endforeach()
    if(NOT file IN_LIST expected AND NOT in_tree)
      list(APPEND problems "not to be shipped: ${file}")
    endif()
  endforeach()
  set(${out_prefix}_files "${files}" PARENT_SCOPE)
  set(${out_prefix}_problems "${problems}" PARENT_SCOPE)
endfunction()

# Its file list, exactly.
file(SIZE ${zip} zip_size)
archive_files(${zip} ${top} ${SOURCE_DIR}/tests/sdk/package-files.txt zip)
list(LENGTH zip_files count)
string(REPLACE ";" "\n  " shown "${zip_files}")
message("[ figure ] ${top}.zip: ${zip_size} bytes, ${count} files:\n  ${shown}")
if(zip_problems)
  string(REPLACE ";" "\n  " problems "${zip_problems}")
  message(FATAL_ERROR "${zip}:\n  ${problems}")
endif()

# Unpacked where nothing of the build tree is.
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch})
now_ms(start)
run(${CMAKE_COMMAND} -E chdir ${scratch} ${CMAKE_COMMAND} -E tar xf ${zip})
set(sdk ${scratch}/${top})

# The archive's README is a page for application developers (its length,
# parts and links are the docs label's docs_sdk_readme): its own title, the
# folders, a first program, linking, where the rest of the guide is, nothing
# of building or testing Pelmora itself, and its links lead into the
# archive's copy of the site.
file(READ ${sdk}/README.md sdk_readme)
set(problems "")
if(NOT sdk_readme MATCHES "^# Pelmora ${version_pattern} SDK\n")
  list(APPEND problems "it does not start with the SDK's title for ${PACKAGE_VERSION}")
endif()
foreach(wanted "## What the archive holds" "## A first program" "## Linking" "find_package(Pelmora"
               "pelmora.lib" "## More" "(docs/64-bit.html)" "(docs/nodejs.html)" "THIRD-PARTY-NOTICES"
               "(docs/index.html)")
  string(FIND "${sdk_readme}" "${wanted}" at)
  if(at EQUAL -1)
    list(APPEND problems "no \"${wanted}\"")
  endif()
endforeach()
foreach(unwanted "build/x86" "scripts/" "ctest" "fuzz" "wine-prefix.sh" "wine-run.sh" "sim_peer"
                 "stand-in" "<!--" ".md)" ".md#")
  string(FIND "${sdk_readme}" "${unwanted}" at)
  if(NOT at EQUAL -1)
    list(APPEND problems "\"${unwanted}\", which is about building or testing Pelmora, or a link out of the archive")
  endif()
endforeach()
# Every link into docs/ finds its page.
string(REGEX MATCHALL "\\(docs/[^)#]+" links "${sdk_readme}")
foreach(link IN LISTS links)
  string(SUBSTRING "${link}" 1 -1 page)
  if(NOT EXISTS ${sdk}/${page})
    list(APPEND problems "a link to ${page}, which the archive lacks")
  endif()
endforeach()
stop_on_problems("${top}/README.md")

# The site, readable from disk: its home page, every page of the guide, and
# nothing that loads from elsewhere (no web font).
file(GLOB_RECURSE site_pages RELATIVE ${sdk}/docs ${sdk}/docs/*.html)
file(GLOB_RECURSE guide_pages RELATIVE ${SOURCE_DIR}/docs ${SOURCE_DIR}/docs/*.md)
foreach(page IN LISTS guide_pages)
  string(REGEX REPLACE "\\.md$" ".html" page "${page}")
  if(NOT page IN_LIST site_pages)
    list(APPEND problems "no docs/${page}")
  endif()
endforeach()
foreach(page IN LISTS site_pages)
  file(READ ${sdk}/docs/${page} html)
  if(html MATCHES "<(link|script)[^>]*(href|src)=\"(https?:)?//")
    list(APPEND problems "docs/${page} loads from elsewhere: ${CMAKE_MATCH_0}")
  endif()
  if(html MATCHES "fonts\\.googleapis|fonts\\.gstatic")
    list(APPEND problems "docs/${page} uses a web font")
  endif()
endforeach()
stop_on_problems("${top}/docs")
list(LENGTH site_pages site_count)
message("docs/: ${site_count} pages, docs/index.html among them")

# Its notices name every binary it ships with what that binary contains.
file(READ ${sdk}/THIRD-PARTY-NOTICES notices)
foreach(wanted "bin/pelmora.dll: " "bin/pelmora.exe: CLI11, Boost, RapidJSON, uPlot, open62541, mbedTLS, winpthreads" "sim/gaverth.dll: "
               "x64/bin/pelmora.dll: " "x64/bin/pelmora-host.exe: " "BSD-3-clause")
  string(FIND "${notices}" "${wanted}" at)
  if(at EQUAL -1)
    list(APPEND problems "no \"${wanted}\"")
  endif()
endforeach()
stop_on_problems("${top}/THIRD-PARTY-NOTICES")

# Which version requests the package accepts: the same major version, no
# newer than this one, 32-bit and 64-bit Windows builds only.
string(REPLACE "." ";" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)
math(EXPR next_major "${major} + 1")
math(EXPR next_minor "${minor} + 1")
math(EXPR next_patch "${patch} + 1")
set(cases
  "${VERSION}/4:found"
  "${major}.${minor}/4:found"
  "${major}.0/4:found"
  "${major}.${minor}.${next_patch}/4:refused"
  "${major}.${next_minor}/4:refused"
  "${next_major}.0/4:refused"
  "${VERSION}/8:found"
  "${major}.0/8:found"
  "${next_major}.0/8:refused"
  "${VERSION}/16:refused"
  "${VERSION}/4/WindowsStore:found"
  "${VERSION}/8/Linux:refused"
  "${VERSION}/4/Darwin:refused")
set(requests "")
foreach(case IN LISTS cases)
  string(REGEX REPLACE ":.*" "" request "${case}")
  list(APPEND requests "${request}")
endforeach()
string(REPLACE ";" "\\;" requests "${requests}")
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/sdk/requests -B ${scratch}/requests
    -G ${GENERATOR} -D CMAKE_PREFIX_PATH=${sdk} "-DPELMORA_REQUESTS=${requests}")
foreach(case IN LISTS cases)
  string(REGEX REPLACE ":(.*)" ": \\1" line "request ${case}")
  string(FIND "${run_output}" "${line}\n" at)
  if(at EQUAL -1)
    list(APPEND problems "expected \"${line}\"")
  endif()
endforeach()
# The reasons, each one text.
foreach(reason "Pelmora is for Windows targets (its library is a Windows DLL); this build targets Linux"
               "Pelmora is for Windows targets (its library is a Windows DLL); this build targets Darwin"
               "Pelmora has 32-bit and 64-bit Windows files; this build's pointers are 16 bytes")
  string(FIND "${run_output}" "reason: ${reason}\n" at)
  if(at EQUAL -1)
    list(APPEND problems "expected \"reason: ${reason}\"")
  endif()
endforeach()
stop_on_problems("find_package(Pelmora VERSION), with this output:\n${run_output}\n")
message("find_package(Pelmora ...) requests answered as expected: ${cases}")

# The first client: find_package(Pelmora ${VERSION} REQUIRED), Pelmora::pelmora.
set(cmake_client ${scratch}/cmake-client)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/sdk/consumer -B ${cmake_client}
    -G ${GENERATOR} -D CMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -D CMAKE_BUILD_TYPE=Release
    -D CMAKE_PREFIX_PATH=${sdk} -D PELMORA_VERSION=${VERSION})
run(${CMAKE_COMMAND} --build ${cmake_client})
seconds_since(${start} built_cmake)

# A cross toolchain that looks for packages only below its root path: there
# Pelmora_DIR finds the package, as the README says (configured only).
file(WRITE ${scratch}/root-only-toolchain.cmake
  "include(${TOOLCHAIN})\nset(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)\n")
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/sdk/consumer -B ${scratch}/root-only-client
    -G ${GENERATOR} -D CMAKE_TOOLCHAIN_FILE=${scratch}/root-only-toolchain.cmake
    -D Pelmora_DIR=${sdk}/lib/cmake/Pelmora -D PELMORA_VERSION=${VERSION})

# The second: compiled and linked with what pkg-config reads from pelmora.pc
# alone, no other path given.
set(pc_client ${scratch}/pkgconfig-client)
file(MAKE_DIRECTORY ${pc_client})
set(ENV{PKG_CONFIG_LIBDIR} ${sdk}${arch_dir}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})
run(${PKG_CONFIG} --modversion pelmora)
string(STRIP "${run_output}" pc_version)
if(NOT pc_version STREQUAL VERSION)
  message(FATAL_ERROR "pelmora.pc says version ${pc_version}, expected ${VERSION}")
endif()
run(${PKG_CONFIG} --cflags --libs pelmora)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run(${C_COMPILER} -Wall -Wextra -Werror -o ${pc_client}/client.exe
    ${SOURCE_DIR}/tests/sdk/consumer/client.c ${pc_flags})
file(COPY ${sdk}${arch_dir}/bin/pelmora.dll DESTINATION ${pc_client})
if(ARCH STREQUAL "x64")
  # The 64-bit DLL's helper goes beside it.
  file(COPY ${sdk}/x64/bin/pelmora-host.exe DESTINATION ${pc_client})
endif()
seconds_since(${start} built_pc)
message("pkg-config --cflags --libs pelmora: ${pc_flags}")

# Both run against the packaged simulator, beside each program (the CMake
# client's build put it there), with one device of a config of their own,
# whose memory lives in the scratch folder.
file(COPY ${sdk}/sim/gaverth.dll DESTINATION ${pc_client})
set(device 12 consumer 4096)
list(JOIN device " " line)
file(WRITE ${scratch}/pelmora-sim.ini "${line}\ndata-folder memory\n")
set(ENV{PELMORA_SIM_CONFIG} "Z:${scratch}/pelmora-sim.ini")
string(RANDOM LENGTH 6 ALPHABET 123456789 token)
foreach(client cmake-client/write pkgconfig-client/read)
  string(REPLACE "/" ";" parts "${client}")
  list(GET parts 0 folder)
  list(GET parts 1 mode)
  run(${CMAKE_COMMAND} -E chdir ${scratch}/${folder} ${BINARY_DIR}/wine-run.sh client.exe
      ${mode} ${device} ${token})
  if(NOT run_output MATCHES "client: passed")
    message(FATAL_ERROR "${folder}/client.exe ${mode}:\n${run_output}")
  endif()
  seconds_since(${start} at)
  message("${folder}/client.exe ${mode}, exited at ${at}: ${run_output}")
endforeach()
seconds_since(${start} total)

# The tool, where it was unpacked: its version is the package's, and it
# finds the simulator of the package beside its own folder, with the config
# the clients used.
run(${CMAKE_COMMAND} -E chdir ${sdk}/bin ${BINARY_DIR}/wine-run.sh pelmora.exe --version)
if(NOT run_output MATCHES "(^|\n)pelmora ${version_pattern}\r?\n")
  message(FATAL_ERROR "bin/pelmora.exe --version says:\n${run_output}\nexpected ${PACKAGE_VERSION}")
endif()
message("bin/pelmora.exe --version: ${run_output}")
run(${CMAKE_COMMAND} -E chdir ${sdk}/bin ${BINARY_DIR}/wine-run.sh pelmora.exe sim show)
if(NOT run_output MATCHES "${top_pattern}[/\\\\]sim[/\\\\]gaverth\\.dll" OR NOT run_output MATCHES "12 +consumer +4096")
  message(FATAL_ERROR "bin/pelmora.exe sim show says:\n${run_output}")
endif()
message("bin/pelmora.exe sim show:\n${run_output}")
message("[ figure ] SDK consumer test (${ARCH}), from unpacking to the last client's exit: ${total} "
        "(CMake client built at ${built_cmake}, pkg-config client at ${built_pc})")

# The Node.js package: exactly its files, the package's version, and the
# SDK's own libraries of both pointer sizes with the 64-bit one's helper.
set(node_package ${sdk}/bindings/node/pelmora-${VERSION}.tgz)
archive_files(${node_package} package ${SOURCE_DIR}/tests/sdk/node-package-files.txt node)
set(node_unpacked ${scratch}/node)
file(MAKE_DIRECTORY ${node_unpacked})
run(${CMAKE_COMMAND} -E chdir ${node_unpacked} ${CMAKE_COMMAND} -E tar xf ${node_package})
file(READ ${node_unpacked}/package/package.json node_manifest)
string(JSON node_version GET "${node_manifest}" version)
# A development build's package is a pre-release, which npm ranks below the
# release: X.Y.Z-dev.<commit>.
include(${SOURCE_DIR}/cmake/PelmoraNpmVersion.cmake)
pelmora_npm_version("${PACKAGE_VERSION}" expected_node_version)
if(NOT node_version STREQUAL expected_node_version)
  list(APPEND node_problems "version ${node_version}, not ${expected_node_version}")
endif()
foreach(pair bin/ia32/pelmora.dll=bin/pelmora.dll bin/x64/pelmora.dll=x64/bin/pelmora.dll
             bin/x64/pelmora-host.exe=x64/bin/pelmora-host.exe)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 in_node)
  list(GET pair 1 in_sdk)
  if(EXISTS ${node_unpacked}/package/${in_node})
    file(SHA256 ${node_unpacked}/package/${in_node} node_hash)
    file(SHA256 ${sdk}/${in_sdk} sdk_hash)
    if(NOT node_hash STREQUAL sdk_hash)
      list(APPEND node_problems
           "${in_node} is not the SDK's ${in_sdk} (the x64 build packs the package: build it again after the x86 build)")
    endif()
  endif()
endforeach()
if(node_problems)
  string(REPLACE ";" "\n  " problems "${node_problems}")
  message(FATAL_ERROR "bindings/node/pelmora-${VERSION}.tgz:\n  ${problems}")
endif()
string(REPLACE ";" " " shown "${node_files}")
message("bindings/node/pelmora-${VERSION}.tgz: version ${node_version}, the SDK's libraries; ${shown}")
