// serve's JSON: every answer written through RapidJSON's writer, which
// checks that each string is UTF-8, with texts that are not UTF-8 (a device
// name in another code page, bytes a client sent) made so first; and a
// write's body read by RapidJSON's reader into its members.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace pelmora::tool {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                     rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

// The text as UTF-8: each byte that does not begin or continue a
// well-formed sequence (an overlong form, a surrogate, a code point past
// U+10FFFF among them) is replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

void WriteString(JsonWriter &writer, std::string_view text);
// A finite number in the shortest text that reads back as the same double;
// null for a NaN or an infinity, which JSON has no numbers for.
void WriteNumber(JsonWriter &writer, double number);
// A number given as text that is already a JSON number.
void WriteRawNumber(JsonWriter &writer, std::string_view text);

// {"error":"..."} and a line end.
std::string ErrorJson(std::string_view error);

// A write's body: a JSON object whose members are strings or numbers, each
// number kept as its text (so that -0 stays -0 and 1e-400 is refused as the
// command line refuses it). A member of another kind (true, an array...) is
// kept with isString false and 'other' true.
struct JsonMember {
    bool isString = false;
    bool other = false;
    std::string text;  // the string decoded, or the number's text
};
// The error, or empty when the body is one such object with no name twice.
std::string ParseFlatObject(std::string_view body, std::map<std::string, JsonMember> *members);

}  // namespace pelmora::tool
