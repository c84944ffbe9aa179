# pelmora opcua, in pelmora.exe: the OPC UA stack is open62541 in its
# single-file form, with mbedTLS for encryption and certificates, both from
# Debian's source packages (scripts/setup.sh unpacks them into .deps/), both
# built here as static libraries of the tool.
set(PELMORA_OPEN62541_DIR ${PROJECT_SOURCE_DIR}/.deps/open62541)
set(PELMORA_MBEDTLS_DIR ${PROJECT_SOURCE_DIR}/.deps/mbedtls)
foreach(needed ${PELMORA_OPEN62541_DIR}/open62541.c ${PELMORA_MBEDTLS_DIR}/CMakeLists.txt)
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "${needed} is missing: run scripts/setup.sh")
  endif()
endforeach()

# mbedTLS's own build, its libraries only.
set(ENABLE_PROGRAMS OFF CACHE BOOL "" FORCE)
set(ENABLE_TESTING OFF CACHE BOOL "" FORCE)
set(GEN_FILES OFF CACHE BOOL "" FORCE)
set(MBEDTLS_FATAL_WARNINGS OFF CACHE BOOL "" FORCE)
set(USE_SHARED_MBEDTLS_LIBRARY OFF CACHE BOOL "" FORCE)
set(USE_STATIC_MBEDTLS_LIBRARY ON CACHE BOOL "" FORCE)
set(DISABLE_PACKAGE_CONFIG_AND_INSTALL ON CACHE BOOL "" FORCE)
add_subdirectory(${PELMORA_MBEDTLS_DIR} ${CMAKE_BINARY_DIR}/mbedtls EXCLUDE_FROM_ALL SYSTEM)

# The stack, compiled as C without the project's warnings (it is not ours).
# Its trees of timers and nodes cast between unrelated structure types: with
# GCC's strict aliasing at -O2, the i686 build loses every timer after its
# first run (no sampling, no publishing), so that assumption is off.
add_library(pelmora_open62541 STATIC ${PELMORA_OPEN62541_DIR}/open62541.c)
target_include_directories(pelmora_open62541 SYSTEM PUBLIC ${PELMORA_OPEN62541_DIR})
target_compile_options(pelmora_open62541 PRIVATE -w -fno-strict-aliasing)
target_link_libraries(pelmora_open62541 PUBLIC mbedtls mbedx509 mbedcrypto ws2_32 iphlpapi bcrypt)

# The users file and its password hashes, free of Windows headers, for the
# tool and its unit test.
add_library(pelmora_opcua_users STATIC opcua/users.cpp)
target_link_libraries(pelmora_opcua_users PUBLIC pelmora_tool_parse mbedcrypto
                                          PRIVATE pelmora_warnings)

target_sources(pelmora_tool PRIVATE commands/opcua.cpp commands/opcua_serve.cpp
                                    commands/opcua_passwd.cpp commands/opcua_trust.cpp
                                    commands/opcua_certs.cpp opcua/server.cpp opcua/pki.cpp)
target_link_libraries(pelmora_tool PRIVATE pelmora_open62541 pelmora_opcua_users)
