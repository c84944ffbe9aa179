# A VERSIONINFO resource for a Pelmora binary, from project(VERSION) and the
# copyright line of LICENSE, so that Explorer's Details tab and
# GetFileVersionInfo show the release it belongs to.
#   pelmora_add_version_resource(<target> DESCRIPTION <text> ORIGINAL_FILENAME <name>)
# ORIGINAL_FILENAME is the name the file ships under (pelmora.dll); a test
# compares it with the built file's name.

# The copyright line is written once, in LICENSE.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE PELMORA_COPYRIGHT REGEX "^Copyright \\(c\\) " LIMIT_COUNT 1)
if(NOT PELMORA_COPYRIGHT)
  message(FATAL_ERROR "LICENSE has no \"Copyright (c) ...\" line")
endif()
string(REGEX REPLACE "^Copyright \\(c\\) [0-9-]+ " "" PELMORA_AUTHORS "${PELMORA_COPYRIGHT}")

function(pelmora_add_version_resource target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESCRIPTION;ORIGINAL_FILENAME" "")
  if(NOT arg_DESCRIPTION OR NOT arg_ORIGINAL_FILENAME OR arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "pelmora_add_version_resource(${target} DESCRIPTION <text> "
                        "ORIGINAL_FILENAME <name>)")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(pelmora_rc_file_type VFT_DLL)
  elseif(type STREQUAL "EXECUTABLE")
    set(pelmora_rc_file_type VFT_APP)
  else()
    message(FATAL_ERROR "pelmora_add_version_resource: ${target} is a ${type}")
  endif()
  if(PELMORA_PRERELEASE)
    set(pelmora_rc_flags VS_FF_PRERELEASE)
  else()
    set(pelmora_rc_flags 0)
  endif()
  set(pelmora_rc_description "${arg_DESCRIPTION}")
  set(pelmora_rc_original_filename "${arg_ORIGINAL_FILENAME}")
  get_filename_component(pelmora_rc_internal_name "${arg_ORIGINAL_FILENAME}" NAME_WE)
  set(rc ${CMAKE_BINARY_DIR}/version-resources/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
