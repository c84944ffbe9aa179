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
