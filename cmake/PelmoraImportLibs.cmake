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

add_custom_command(
  OUTPUT ${PELMORA_MINGW_IMPORT_LIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PELMORA_IMPORT_DIR}
  COMMAND ${CMAKE_COMMAND} -E remove -f ${PELMORA_MINGW_IMPORT_LIB}
  COMMAND ${PELMORA_DLLTOOL} -k -d ${PELMORA_EXPORTS_DEF} -D pelmora.dll
          -l ${PELMORA_MINGW_IMPORT_LIB}
  DEPENDS ${PELMORA_EXPORTS_DEF}
  COMMENT "Import library lib/libpelmora.dll.a"
  VERBATIM)
add_custom_command(
  OUTPUT ${PELMORA_MSVC_IMPORT_LIB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PELMORA_IMPORT_DIR}
  COMMAND ${CMAKE_COMMAND} -E remove -f ${PELMORA_MSVC_IMPORT_LIB}
  COMMAND ${PELMORA_LLVM_DLLTOOL} -m ${PELMORA_DLLTOOL_MACHINE} -k -d ${PELMORA_EXPORTS_DEF} -D pelmora.dll
          -l ${PELMORA_MSVC_IMPORT_LIB}
  DEPENDS ${PELMORA_EXPORTS_DEF}
  COMMENT "Import library lib/pelmora.lib"
  VERBATIM)
add_custom_target(pelmora_import_libs
  DEPENDS ${PELMORA_MINGW_IMPORT_LIB} ${PELMORA_MSVC_IMPORT_LIB})
# Whatever builds the DLL builds its import libraries too.
add_dependencies(pelmora pelmora_import_libs)

