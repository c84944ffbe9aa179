# record and serve, in pelmora.exe: the HTTP server is cpp-httplib, from
# Debian's source package of it (scripts/setup.sh unpacks its single header
# into .deps/, since Debian's binary package holds the host's compiled half
# only); JSON is nlohmann-json from Debian; the page bundles uPlot from npm
# (scripts/setup.sh installs it beside the page). Like CLI11, each header
# gets a folder of its own in the build tree.
set(PELMORA_HTTPLIB_HEADER ${PROJECT_SOURCE_DIR}/.deps/cpp-httplib/httplib.h)
set(PELMORA_UPLOT_DIR ${CMAKE_CURRENT_SOURCE_DIR}/serve/page/node_modules/uplot)
find_path(PELMORA_JSON_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
foreach(needed ${PELMORA_HTTPLIB_HEADER} ${PELMORA_UPLOT_DIR}/dist/uPlot.iife.min.js
               ${PELMORA_JSON_INCLUDE_DIR} /usr/share/doc/nlohmann-json3-dev/copyright)
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "${needed} is missing: run scripts/setup.sh")
  endif()
endforeach()
set(PELMORA_SERVE_LINK_DIR ${CMAKE_BINARY_DIR}/serve-deps/include)
file(MAKE_DIRECTORY ${PELMORA_SERVE_LINK_DIR})
file(CREATE_LINK ${PELMORA_HTTPLIB_HEADER} ${PELMORA_SERVE_LINK_DIR}/httplib.h SYMBOLIC)
file(CREATE_LINK ${PELMORA_JSON_INCLUDE_DIR}/nlohmann ${PELMORA_SERVE_LINK_DIR}/nlohmann SYMBOLIC)

set(page ${CMAKE_CURRENT_SOURCE_DIR}/serve/page)
set(assets
    "/|${page}/index.html|text/html"
    "/assets/page.js|${page}/page.js|text/javascript"
    "/assets/page.css|${page}/page.css|text/css"
    "/assets/uPlot.iife.min.js|${PELMORA_UPLOT_DIR}/dist/uPlot.iife.min.js|text/javascript"
    "/assets/uPlot.min.css|${PELMORA_UPLOT_DIR}/dist/uPlot.min.css|text/css"
    "/assets/licenses/uPlot.txt|${PELMORA_UPLOT_DIR}/LICENSE|text/plain"
    "/assets/licenses/cpp-httplib.txt|${PROJECT_SOURCE_DIR}/.deps/cpp-httplib/LICENSE|text/plain"
    "/assets/licenses/nlohmann-json.txt|/usr/share/doc/nlohmann-json3-dev/copyright|text/plain")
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

target_sources(pelmora_tool PRIVATE commands/record.cpp commands/serve.cpp serve/sampling.cpp
                                    serve/server.cpp ${page_assets})
target_include_directories(pelmora_tool SYSTEM PRIVATE ${PELMORA_SERVE_LINK_DIR})
target_link_libraries(pelmora_tool PRIVATE ws2_32)
