# The import libraries that applications link, both made from the export
# list. Its names carry the argument bytes (Name@N); -k keeps that
# decoration on the symbols a __stdcall caller references and kills it in
# the names imported from the DLL, which exports them plain (--kill-at).
# ld's own --out-implib cannot do this and is not used. The 64-bit build
# makes its own from the same list without the decoration, which 64-bit
# names never carry (PELMORA_EXPORTS_DEF and PELMORA_DLLTOOL_MACHINE set
# before this is included).
#   lib/libpelmora.dll.a  for MinGW (GNU ld, lld)
#   lib/pelmora.lib       MSVC-style short import library (link.exe, lld-link)
find_program(PELMORA_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)

if(NOT PELMORA_EXPORTS_DEF)
  set(PELMORA_EXPORTS_DEF ${PROJECT_SOURCE_DIR}/exports/pelmora.def)
  set(PELMORA_DLLTOOL_MACHINE i386)
endif()
set(PELMORA_IMPORT_DIR ${CMAKE_BINARY_DIR}/lib)
set(PELMORA_MINGW_IMPORT_LIB ${PELMORA_IMPORT_DIR}/libpelmora.dll.a)
set(PELMORA_MSVC_IMPORT_LIB ${PELMORA_IMPORT_DIR}/pelmora.lib)
# The list the libraries are made from: the export list with each name's
# hint (cmake/PelmoraImportDef.cmake).
set(PELMORA_IMPORT_DEF ${CMAKE_BINARY_DIR}/package/pelmora-import.def)

add_custom_command(
  OUTPUT ${PELMORA_IMPORT_DEF}
  COMMAND ${CMAKE_COMMAND} -D DEF=${PELMORA_EXPORTS_DEF} -D OUT=${PELMORA_IMPORT_DEF}
          -P ${PROJECT_SOURCE_DIR}/cmake/PelmoraImportDef.cmake
  DEPENDS ${PELMORA_EXPORTS_DEF} ${PROJECT_SOURCE_DIR}/cmake/PelmoraImportDef.cmake
  COMMENT "Export list with hints for the import libraries"
  VERBATIM)
# Both tools run in the output folder and name the library by its file name
# alone: GNU dlltool makes its member and symbol names from the -l argument,
# so that a path there would put the build folder into the library.
add_custom_command(
  OUTPUT ${PELMORA_MINGW_IMPORT_LIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PELMORA_IMPORT_DIR}
  COMMAND ${CMAKE_COMMAND} -E remove -f ${PELMORA_MINGW_IMPORT_LIB}
  COMMAND ${CMAKE_COMMAND} -E chdir ${PELMORA_IMPORT_DIR}
          ${PELMORA_DLLTOOL} -k -d ${PELMORA_IMPORT_DEF} -D pelmora.dll -l libpelmora.dll.a
  DEPENDS ${PELMORA_IMPORT_DEF}
  COMMENT "Import library lib/libpelmora.dll.a"
  VERBATIM)
add_custom_command(
  OUTPUT ${PELMORA_MSVC_IMPORT_LIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PELMORA_IMPORT_DIR}
  COMMAND ${CMAKE_COMMAND} -E remove -f ${PELMORA_MSVC_IMPORT_LIB}
  COMMAND ${CMAKE_COMMAND} -E chdir ${PELMORA_IMPORT_DIR}
          ${PELMORA_LLVM_DLLTOOL} -m ${PELMORA_DLLTOOL_MACHINE} -k -d ${PELMORA_IMPORT_DEF}
          -D pelmora.dll -l pelmora.lib
  DEPENDS ${PELMORA_IMPORT_DEF}
  COMMENT "Import library lib/pelmora.lib"
  VERBATIM)
add_custom_target(pelmora_import_libs
  DEPENDS ${PELMORA_MINGW_IMPORT_LIB} ${PELMORA_MSVC_IMPORT_LIB})
# Whatever builds the DLL builds its import libraries too.
add_dependencies(pelmora pelmora_import_libs)

