# record and serve, in pelmora.exe: the HTTP server is built on Boost.Asio
# and Boost.Beast, header-only, from Debian's Boost headers, its JSON on
# RapidJSON, header-only, from Debian's rapidjson-dev; the page
# bundles uPlot from npm (scripts/setup.sh installs it beside the page).
# Like CLI11, the headers get a folder of their own in the build tree, so
# that the cross compiler sees no other host header.
set(PELMORA_UPLOT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/serve/page/node_modules/uplot)
set(PELMORA_BOOST_COPYRIGHT /usr/share/doc/libboost1.74-dev/copyright)
find_path(PELMORA_BOOST_INCLUDE_DIR boost/beast/http.hpp PATHS /usr/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
set(PELMORA_RAPIDJSON_COPYRIGHT /usr/share/doc/rapidjson-dev/copyright)
find_path(PELMORA_RAPIDJSON_INCLUDE_DIR rapidjson/reader.h PATHS /usr/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
foreach(needed ${PELMORA_UPLOT_DIR}/dist/uPlot.iife.min.js ${PELMORA_BOOST_INCLUDE_DIR}
               ${PELMORA_BOOST_COPYRIGHT} ${PELMORA_RAPIDJSON_INCLUDE_DIR}
               ${PELMORA_RAPIDJSON_COPYRIGHT})
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "${needed} is missing: run scripts/setup.sh")
  endif()
endforeach()
set(PELMORA_SERVE_LINK_DIR ${CMAKE_BINARY_DIR}/serve-deps/include)
file(MAKE_DIRECTORY ${PELMORA_SERVE_LINK_DIR})
file(REMOVE ${PELMORA_SERVE_LINK_DIR}/httplib.h ${PELMORA_SERVE_LINK_DIR}/nlohmann)
file(CREATE_LINK ${PELMORA_BOOST_INCLUDE_DIR}/boost ${PELMORA_SERVE_LINK_DIR}/boost SYMBOLIC)
# RapidJSON in a folder of its own: the history and the JSON helpers are in
# the parsers' library, which the unit tests link without Boost.
set(PELMORA_RAPIDJSON_LINK_DIR ${CMAKE_BINARY_DIR}/serve-deps/rapidjson-include)
file(MAKE_DIRECTORY ${PELMORA_RAPIDJSON_LINK_DIR})
file(CREATE_LINK ${PELMORA_RAPIDJSON_INCLUDE_DIR}/rapidjson ${PELMORA_RAPIDJSON_LINK_DIR}/rapidjson
     SYMBOLIC)
target_sources(pelmora_tool_parse PRIVATE serve/json.cpp serve/history.cpp serve/timing.cpp)
target_include_directories(pelmora_tool_parse SYSTEM PUBLIC ${PELMORA_RAPIDJSON_LINK_DIR})
# Boost's licence for the page's notices: the BSL-1.0 text of Debian's
# copyright file, which covers the headers used ("Files: *").
file(READ ${PELMORA_BOOST_COPYRIGHT} boost_copyright)
string(FIND "${boost_copyright}" "\nLicense: BSL-1.0\n Boost Software License" boost_at)
if(boost_at EQUAL -1)
  message(FATAL_ERROR "${PELMORA_BOOST_COPYRIGHT} holds no BSL-1.0 text")
endif()
string(SUBSTRING "${boost_copyright}" ${boost_at} 4000 boost_license)
string(FIND "${boost_license}" "\n\n" boost_end)
string(SUBSTRING "${boost_license}" 1 ${boost_end} boost_license)
string(REGEX REPLACE "\n \\.\n" "\n\n" boost_license "${boost_license}")
string(REGEX REPLACE "\n " "\n" boost_license "${boost_license}")
set(PELMORA_BOOST_LICENSE ${CMAKE_BINARY_DIR}/serve-deps/boost-license.txt)
file(CONFIGURE OUTPUT ${PELMORA_BOOST_LICENSE} CONTENT "${boost_license}" @ONLY)

set(page ${CMAKE_CURRENT_SOURCE_DIR}/serve/page)
set(assets
    "/|${page}/index.html|text/html"
    "/assets/page.js|${page}/page.js|text/javascript"
    "/assets/page.css|${page}/page.css|text/css"
    "/assets/uPlot.iife.min.js|${PELMORA_UPLOT_DIR}/dist/uPlot.iife.min.js|text/javascript"
    "/assets/uPlot.min.css|${PELMORA_UPLOT_DIR}/dist/uPlot.min.css|text/css"
    "/assets/licenses/uPlot.txt|${PELMORA_UPLOT_DIR}/LICENSE|text/plain"
    "/assets/licenses/boost.txt|${PELMORA_BOOST_LICENSE}|text/plain"
    "/assets/licenses/rapidjson.txt|${PELMORA_RAPIDJSON_COPYRIGHT}|text/plain")
set(asset_files "")
foreach(asset IN LISTS assets)
  string(REPLACE "|" ";" fields "${asset}")
  list(GET fields 1 file)
  list(APPEND asset_files ${file})
endforeach()
set(page_assets ${PELMORA_TOOL_GENERATED_DIR}/page_assets.cpp)
set(asset_list ${PELMORA_TOOL_GENERATED_DIR}/page_assets.txt)
string(REPLACE ";" "\n" asset_lines "${assets}")
file(CONFIGURE OUTPUT ${asset_list} CONTENT "${asset_lines}\n" @ONLY)
add_custom_command(OUTPUT ${page_assets}
                   COMMAND ${CMAKE_COMMAND} -DOUTPUT=${page_assets} -DASSETS=${asset_list}
                           -P ${CMAKE_CURRENT_SOURCE_DIR}/serve/bundle.cmake
                   DEPENDS ${asset_files} ${asset_list} ${CMAKE_CURRENT_SOURCE_DIR}/serve/bundle.cmake
                   COMMENT "Bundling serve's page" VERBATIM)

target_sources(pelmora_tool PRIVATE commands/record.cpp commands/serve.cpp serve/sampler.cpp serve/sampling.cpp
                                    serve/server.cpp ${page_assets})
target_include_directories(pelmora_tool SYSTEM PRIVATE ${PELMORA_SERVE_LINK_DIR})
# Asio for Windows 7 and later, its deprecated names off, waiting on the
# sockets with select rather than a completion port (server.cpp says why).
target_compile_definitions(pelmora_tool PRIVATE _WIN32_WINNT=0x0601 BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_IOCP)
target_link_libraries(pelmora_tool PRIVATE ws2_32 mswsock winmm)
