# Writes a C++ source that holds serve's page and its assets as byte
# arrays, so that the tool serves them from memory and never from disk.
# Every asset is text, served as UTF-8.
# Run as cmake -DOUTPUT=file.cpp -DASSETS=list.txt -P bundle.cmake, the list
# holding one asset a line: PATH|FILE|CONTENT-TYPE.
file(STRINGS "${ASSETS}" assets)
set(body "")
set(rows "")
set(index 0)
foreach(asset IN LISTS assets)
  string(REPLACE "|" ";" fields "${asset}")
  list(GET fields 0 path)
  list(GET fields 1 file)
  list(GET fields 2 type)
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)"
         "\\1\n" bytes "${bytes}")
  string(APPEND body "const unsigned char kAsset${index}[] = {\n${bytes}0};\n")
  string(APPEND rows "    {\"${path}\", \"${type}; charset=utf-8\", kAsset${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp"
     "// Generated from serve's page at build time. Do not edit.\n"
     "#include \"serve/server.h\"\n\nnamespace pelmora::tool {\n\nnamespace {\n${body}}  // namespace\n\n"
     "const PageAsset kPageAssets[] = {\n${rows}};\n"
     "const unsigned kPageAssetCount = ${index};\n\n}  // namespace pelmora::tool\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
