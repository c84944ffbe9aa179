# What `cmake --install` lays out and CPack zips as pelmora-<version>-windows.zip:
#   bin/                  pelmora.dll, pelmora.exe
#   sim/                  the simulated provider's gaverth.dll, apart from bin/ so
#                         that it never loads by accident in place of a real one
#   include/              pelmora.h, and pelmora_sim.h for the simulator's controls
#   lib/                  libpelmora.dll.a (MinGW), pelmora.lib (MSVC, lld-link)
#   lib/cmake/Pelmora/    the CMake package: Pelmora::pelmora and its version rule
#   lib/pkgconfig/        pelmora.pc
#   x64/bin/              the 64-bit pelmora.dll and its 32-bit helper pelmora-host.exe,
#                         from the x64 build (PELMORA_X64_BUILD_DIR), which must be built first
#   x64/lib/              the 64-bit import libraries, and pkgconfig/pelmora.pc for them
#   bindings/node/        pelmora-<version>.tgz, the Node.js package (bindings/node) with
#                         both libraries, as the x64 build packs it
#   README.md, CHANGELOG.md, LICENSE
# Nothing of the test suite is installed.
include(CMakePackageConfigHelpers)

# Only the DLL: with RUNTIME named, ld's own import library (which does not
# link for __stdcall callers) stays out.
install(TARGETS pelmora pelmora_tool RUNTIME DESTINATION bin)
install(TARGETS pelmora_sim RUNTIME DESTINATION sim)
install(FILES ${PROJECT_SOURCE_DIR}/include/pelmora.h ${PROJECT_SOURCE_DIR}/sim/include/pelmora_sim.h
        DESTINATION include)
install(FILES ${PELMORA_MINGW_IMPORT_LIB} ${PELMORA_MSVC_IMPORT_LIB} DESTINATION lib)
# The 64-bit files come from the x64 build, which uses this build's helper.
set(PELMORA_X64_BUILD_DIR ${PROJECT_SOURCE_DIR}/build/x64 CACHE PATH
    "The 64-bit build tree whose DLL and import libraries the SDK ships")
set(PELMORA_X64_NODE_PACKAGE ${PELMORA_X64_BUILD_DIR}/bindings/node/pelmora-${PROJECT_VERSION}.tgz)
install(CODE "
  foreach(file \"${PELMORA_X64_BUILD_DIR}/bin/pelmora.dll\" \"${PELMORA_X64_NODE_PACKAGE}\")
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
install(FILES ${PELMORA_X64_BUILD_DIR}/lib/libpelmora.dll.a ${PELMORA_X64_BUILD_DIR}/lib/pelmora.lib
        DESTINATION x64/lib)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
              ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION .)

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
set(CPACK_PACKAGE_FILE_NAME pelmora-${PROJECT_VERSION}-windows)
# The archive unpacks into a folder of its own name.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
