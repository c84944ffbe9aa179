# What every test tree needs: GoogleTest from Debian's sources, cross-compiled
# like everything else, and the Wine server of the build's prefix running for
# the whole test run (one fixture starts it, one stops it after the last test).
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(PELMORA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
add_subdirectory(${PELMORA_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_test(NAME wine.start COMMAND ${CMAKE_BINARY_DIR}/wine-prefix.sh start)
set_tests_properties(wine.start PROPERTIES FIXTURES_SETUP wine)
add_test(NAME wine.stop COMMAND ${CMAKE_BINARY_DIR}/wine-prefix.sh stop)
set_tests_properties(wine.stop PROPERTIES FIXTURES_CLEANUP wine)

# A GoogleTest program as one CTest test under Wine. Only a run that
# finished passes: under Wine a program that crashes can still exit with 0,
# but it never prints GoogleTest's summary.
#   pelmora_add_wine_gtest(<target> LABELS <labels> [RESOURCE_LOCK <locks>])
function(pelmora_add_wine_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS;RESOURCE_LOCK")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine LABELS "${arg_LABELS}"
                       PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
                       FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]")
  if(arg_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${arg_RESOURCE_LOCK}")
  endif()
endfunction()
