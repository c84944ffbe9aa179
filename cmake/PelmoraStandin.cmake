# The stand-in provider, our own "gaverth.dll": the fourteen provider
# exports over a small in-memory shared memory, with a record of every call.
# The complete one sits next to the programs in bin/, where a load by bare
# name finds it; variants get folders of their own.
#   pelmora_add_standin(<target> <folder> [IDENTITY <text>] [OMIT <export>] [HELPER])
# HELPER: the copy imports standin_helper.dll, built into the same folder
# and found nowhere else.
function(pelmora_add_standin target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "HELPER" "IDENTITY;OMIT" "")
  add_library(${target} SHARED ${PROJECT_SOURCE_DIR}/tests/standin/gaverth.c)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME gaverth
    RUNTIME_OUTPUT_DIRECTORY ${folder}
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standin-implib/${target})
  target_link_options(${target} PRIVATE -static-libgcc)
  target_link_libraries(${target} PRIVATE pelmora_provider pelmora_warnings)
  if(arg_IDENTITY)
    target_compile_definitions(${target} PRIVATE STANDIN_IDENTITY_NAME=${arg_IDENTITY})
  endif()
  if(arg_HELPER)
    add_library(${target}_helper SHARED ${PROJECT_SOURCE_DIR}/tests/standin/helper.c)
    set_target_properties(${target}_helper PROPERTIES
      PREFIX "" OUTPUT_NAME standin_helper
      RUNTIME_OUTPUT_DIRECTORY ${folder}
      ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standin-implib/${target}_helper)
    target_link_options(${target}_helper PRIVATE -static-libgcc)
    target_link_libraries(${target} PRIVATE ${target}_helper)
    target_compile_definitions(${target} PRIVATE STANDIN_USES_HELPER)
  endif()
  if(arg_OMIT)
    target_compile_definitions(${target} PRIVATE STANDIN_OMIT_${arg_OMIT})
  endif()
endfunction()
