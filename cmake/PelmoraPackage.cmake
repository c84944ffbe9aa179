# What `cmake --install` lays out and CPack zips as pelmora-<version>-windows.zip:
#   bin/                  pelmora.dll, pelmora.exe
#   sim/                  the simulated provider's gaverth.dll, apart from bin/ so
#                         that it never loads by accident in place of a real one
#   include/              pelmora.h, pelmora.hpp (the C++ interface over it), and
#                         pelmora_sim.h for the simulator's controls
#   lib/                  libpelmora.dll.a (MinGW), pelmora.lib (MSVC, lld-link)
#   lib/cmake/Pelmora/    the CMake package: Pelmora::pelmora and its version rule
#   lib/pkgconfig/        pelmora.pc
#   x64/bin/              the 64-bit pelmora.dll and its 32-bit helper pelmora-host.exe,
#                         from the x64 build (PELMORA_X64_BUILD_DIR), which must be built first
#   x64/lib/              the 64-bit import libraries, and pkgconfig/pelmora.pc for them
#   bindings/node/        pelmora-<version>.tgz, the Node.js package (bindings/node) with
#                         both libraries, as the x64 build packs it
#   bindings/dotnet/      Pelmora.cs, the C# declarations and classes
#   bindings/python/      the Python package's wheel with both libraries, as the x64
#                         build makes it
#   docs/                 the user's guide as a site (index.html), readable from disk
#   README.md, CHANGELOG.md, LICENSE, THIRD-PARTY-NOTICES
# Nothing of the test suite is installed.
include(CMakePackageConfigHelpers)

# Only the DLL: with RUNTIME named, ld's own import library (which does not
# link for __stdcall callers) stays out.
install(TARGETS pelmora pelmora_tool RUNTIME DESTINATION bin)
install(TARGETS pelmora_sim RUNTIME DESTINATION sim)
install(FILES ${PROJECT_SOURCE_DIR}/include/pelmora.h ${PROJECT_SOURCE_DIR}/include/pelmora.hpp
              ${PROJECT_SOURCE_DIR}/sim/include/pelmora_sim.h
        DESTINATION include)
install(FILES ${PELMORA_MINGW_IMPORT_LIB} ${PELMORA_MSVC_IMPORT_LIB} DESTINATION lib)
# The 64-bit files come from the x64 build, which uses this build's helper.
set(PELMORA_X64_BUILD_DIR ${PROJECT_SOURCE_DIR}/build/x64 CACHE PATH
    "The 64-bit build tree whose DLL and import libraries the SDK ships")
set(PELMORA_X64_NODE_PACKAGE ${PELMORA_X64_BUILD_DIR}/bindings/node/pelmora-${PROJECT_VERSION}.tgz)
include(${PROJECT_SOURCE_DIR}/bindings/python/cmake/version.cmake)
pelmora_python_wheel_name("${PELMORA_VERSION}" pelmora_python_wheel_name)
set(PELMORA_X64_PYTHON_WHEEL ${PELMORA_X64_BUILD_DIR}/bindings/python/${pelmora_python_wheel_name})
install(CODE "
  foreach(file \"${PELMORA_X64_BUILD_DIR}/bin/pelmora.dll\" \"${PELMORA_X64_NODE_PACKAGE}\"
               \"${PELMORA_X64_PYTHON_WHEEL}\")
    if(NOT EXISTS \"\${file}\")
      message(FATAL_ERROR \"The SDK needs \${file} of the 64-bit build: build the x64 \"
                          \"preset first (cmake --preset x64 && cmake --build --preset x64)\")
    endif()
  endforeach()")
install(FILES ${PELMORA_X64_BUILD_DIR}/bin/pelmora.dll $<TARGET_FILE:pelmora_host>
        DESTINATION x64/bin)
# The Node.js package with bin/ia32/ and bin/x64/: the x64 build packs it,
# where both libraries exist.
install(FILES ${PELMORA_X64_NODE_PACKAGE} DESTINATION bindings/node)
# The C# file as it is, and the Python wheel with bin/ia32/ and bin/x64/,
# which the x64 build makes as it packs the Node.js package.
install(FILES ${PROJECT_SOURCE_DIR}/bindings/dotnet/Pelmora.cs DESTINATION bindings/dotnet)
install(FILES ${PELMORA_X64_PYTHON_WHEEL} DESTINATION bindings/python)
install(FILES ${PELMORA_X64_BUILD_DIR}/lib/libpelmora.dll.a ${PELMORA_X64_BUILD_DIR}/lib/pelmora.lib
        DESTINATION x64/lib)
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION .)

# The user's guide as a site, built from docs/ with MkDocs in strict mode,
# read from disk in the archive's docs/ (404.html and the sitemap are for a
# web server).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(PELMORA_MKDOCS mkdocs REQUIRED)
file(GLOB pelmora_doc_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md
     ${PROJECT_SOURCE_DIR}/docs/development/*.md)
set(pelmora_site ${CMAKE_BINARY_DIR}/site)
# The site's title carries the version the archive holds; the file changes
# with the version, and so builds the site again.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/package/site-version.txt CONTENT "${PELMORA_VERSION}\n")
add_custom_command(
  OUTPUT ${pelmora_site}/index.html
  COMMAND ${CMAKE_COMMAND} -E env "PELMORA_SITE_NAME=Pelmora ${PELMORA_VERSION}"
          ${PELMORA_MKDOCS} build --strict --quiet --clean --config-file ${PROJECT_SOURCE_DIR}/mkdocs.yml
          --site-dir ${pelmora_site}
  DEPENDS ${pelmora_doc_sources} ${PROJECT_SOURCE_DIR}/mkdocs.yml ${CMAKE_BINARY_DIR}/package/site-version.txt
          ${PROJECT_SOURCE_DIR}/docs/stylesheets/extra.css
  COMMENT "The documentation's site"
  VERBATIM)
add_custom_target(pelmora_site ALL DEPENDS ${pelmora_site}/index.html)
install(DIRECTORY ${pelmora_site}/ DESTINATION docs
        PATTERN 404.html EXCLUDE PATTERN sitemap.xml* EXCLUDE)

# The archive's README.md: its own text, with the programs that the guide
# shows taken from the guide's pages; README-sessions.md keeps the markers of
# its sessions for the documentation's tests.
set(pelmora_sdk_readme ${CMAKE_BINARY_DIR}/package/README.md)
set(pelmora_sdk_readme_sessions ${CMAKE_BINARY_DIR}/package/README-sessions.md)
add_custom_command(
  OUTPUT ${pelmora_sdk_readme} ${pelmora_sdk_readme_sessions}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/PelmoraSdkReadme.py
          --version ${PELMORA_VERSION} --docs ${PROJECT_SOURCE_DIR}/docs
          --template ${PROJECT_SOURCE_DIR}/cmake/PelmoraSdkReadme.md --out ${pelmora_sdk_readme}
          --sessions ${pelmora_sdk_readme_sessions}
  DEPENDS ${pelmora_doc_sources} ${PROJECT_SOURCE_DIR}/cmake/PelmoraSdkReadme.py
          ${PROJECT_SOURCE_DIR}/cmake/PelmoraSdkReadme.md
  COMMENT "The SDK's README.md"
  VERBATIM)
add_custom_target(pelmora_sdk_readme ALL DEPENDS ${pelmora_sdk_readme})
install(FILES ${pelmora_sdk_readme} DESTINATION .)

# THIRD-PARTY-NOTICES, generated from what the shipped binaries contain
# (cmake/PelmoraNotices.cmake): each one's link map shows the static
# libraries linked into it (open62541 and mbedTLS among them); CLI11,
# Boost's Asio and Beast, RapidJSON and the page's uPlot, which no map
# shows, are declared with the tool.
set(pelmora_link_maps ${CMAKE_BINARY_DIR}/link-maps)
set(pelmora_notices ${CMAKE_BINARY_DIR}/package/THIRD-PARTY-NOTICES)
set(pelmora_notice_binaries "")
foreach(shipped "pelmora;bin/pelmora.dll;" "pelmora_tool;bin/pelmora.exe;CLI11,Boost,RapidJSON,uPlot"
                "pelmora_sim;sim/gaverth.dll;" "pelmora_host;x64/bin/pelmora-host.exe;")
  list(GET shipped 0 target)
  list(GET shipped 1 name)
  list(GET shipped 2 declared)
  target_link_options(${target} PRIVATE -Wl,-Map=${pelmora_link_maps}/${target}.map)
  list(APPEND pelmora_notice_binaries "${name}=${pelmora_link_maps}/${target}.map=${declared}")
endforeach()
file(MAKE_DIRECTORY ${pelmora_link_maps})
add_custom_command(
  OUTPUT ${pelmora_notices}
  COMMAND ${CMAKE_COMMAND} "-DBINARIES=${pelmora_notice_binaries}" -D OUT=${pelmora_notices}
          -P ${PROJECT_SOURCE_DIR}/cmake/PelmoraNotices.cmake
  DEPENDS pelmora pelmora_tool pelmora_sim pelmora_host ${PROJECT_SOURCE_DIR}/cmake/PelmoraNotices.cmake
  COMMENT "THIRD-PARTY-NOTICES from the binaries' link maps"
  VERBATIM)
add_custom_target(pelmora_notices ALL DEPENDS ${pelmora_notices})
# The archive's copy is made again when it is installed, with the 64-bit
# DLL, whose link map the x64 build writes after this build.
set(pelmora_notice_binaries_x64 ${pelmora_notice_binaries}
    "x64/bin/pelmora.dll=${PELMORA_X64_BUILD_DIR}/link-maps/pelmora.map=")
install(CODE "
  execute_process(COMMAND \"${CMAKE_COMMAND}\" \"-DBINARIES=${pelmora_notice_binaries_x64}\"
                          \"-DOUT=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/THIRD-PARTY-NOTICES\"
                          -P \"${PROJECT_SOURCE_DIR}/cmake/PelmoraNotices.cmake\"
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR \"THIRD-PARTY-NOTICES could not be made\")
  endif()")

set(pelmora_package_dir ${CMAKE_BINARY_DIR}/package)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PelmoraConfig.cmake.in
  ${pelmora_package_dir}/PelmoraConfig.cmake
  INSTALL_DESTINATION lib/cmake/Pelmora
  NO_CHECK_REQUIRED_COMPONENTS_MACRO)
# The exports, their ordinals and argument bytes never change, so a client
# built against X.Y runs with any later X.Z; only an incompatible ABI would
# take a new major version, and that one must not satisfy a request for the
# old. Any pointer size is accepted here: PelmoraConfig.cmake picks the
# files for 4 or 8 bytes and refuses others.
write_basic_package_version_file(${pelmora_package_dir}/PelmoraConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${pelmora_package_dir}/PelmoraConfig.cmake
              ${pelmora_package_dir}/PelmoraConfigVersion.cmake
        DESTINATION lib/cmake/Pelmora)

# One .pc file for each pointer size, each in its own lib/.
set(PELMORA_PC_PREFIX "\${pcfiledir}/../..")
set(PELMORA_PC_LIBDIR "\${prefix}/lib")
set(PELMORA_PC_BITS 32)
configure_file(${PROJECT_SOURCE_DIR}/cmake/pelmora.pc.in ${pelmora_package_dir}/pelmora.pc @ONLY)
install(FILES ${pelmora_package_dir}/pelmora.pc DESTINATION lib/pkgconfig)
set(PELMORA_PC_PREFIX "\${pcfiledir}/../../..")
set(PELMORA_PC_LIBDIR "\${prefix}/x64/lib")
set(PELMORA_PC_BITS 64)
configure_file(${PROJECT_SOURCE_DIR}/cmake/pelmora.pc.in ${pelmora_package_dir}/x64/pelmora.pc @ONLY)
install(FILES ${pelmora_package_dir}/x64/pelmora.pc DESTINATION x64/lib/pkgconfig)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME pelmora)
set(CPACK_PACKAGE_VENDOR "${PELMORA_AUTHORS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Typed access to the shared memory of a real-time data-acquisition device")
# The whole version: a build that is not the tagged release says so.
set(CPACK_PACKAGE_FILE_NAME pelmora-${PELMORA_VERSION}-windows)
# The archive unpacks into a folder of its own name.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
