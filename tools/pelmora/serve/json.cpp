#include "serve/json.h"

#include <cmath>
#include <vector>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace pelmora::tool {

std::string ValidUtf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            out += char(lead);
            ++i;
            continue;
        }
        // The sequence's length and the range its second byte must be in
        // (which refuses overlong forms, surrogates and code points past
        // U+10FFFF).
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        bool whole = length != 0 && i + length <= size;
        for (std::size_t k = 1; whole && k < length; ++k) {
            const unsigned char c = bytes[i + k];
            whole = k == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xBF;
        }
        if (whole) {
            out.append(text.data() + i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

void WriteString(JsonWriter &writer, std::string_view text)
{
    const std::string valid = ValidUtf8(text);
    writer.String(valid.data(), static_cast<rapidjson::SizeType>(valid.size()));
}

void WriteNumber(JsonWriter &writer, double number)
{
    if (std::isfinite(number))
        writer.Double(number);
    else
        writer.Null();
}

void WriteRawNumber(JsonWriter &writer, std::string_view text)
{
    writer.RawValue(text.data(), text.size(), rapidjson::kNumberType);
}

std::string ErrorJson(std::string_view error)
{
    rapidjson::StringBuffer buffer;
    JsonWriter writer(buffer);
    writer.StartObject();
    writer.Key("error");
    WriteString(writer, error);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

namespace {

// The reader's events for a flat object: members at the first level kept,
// anything nested only counted through.
class FlatObject : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, FlatObject> {
public:
    explicit FlatObject(std::map<std::string, JsonMember> *members) : members_(members) {}

    std::string error;

    bool Default() { return Other(); }
    bool RawNumber(const char *text, rapidjson::SizeType length, bool)
    {
        return Member(false, std::string(text, length));
    }
    bool String(const char *text, rapidjson::SizeType length, bool)
    {
        return Member(true, std::string(text, length));
    }
    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        if (depth_ == 1) {
            key_.assign(text, length);
            if (members_->count(key_) != 0) {
                error = "member " + key_ + " is given twice";
                return false;
            }
        }
        return true;
    }
    bool StartObject()
    {
        if (depth_ == 0) {
            ++depth_;
            return true;
        }
        if (depth_ == 1 && !Other())
            return false;
        ++depth_;
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        --depth_;
        return true;
    }
    bool StartArray()
    {
        if (depth_ == 0)
            return false;
        if (depth_ == 1 && !Other())
            return false;
        ++depth_;
        return true;
    }
    bool EndArray(rapidjson::SizeType)
    {
        --depth_;
        return true;
    }

private:
    bool Member(bool isString, std::string text)
    {
        if (depth_ == 0)
            return false;  // not an object
        if (depth_ > 1)
            return true;
        JsonMember &member = (*members_)[key_];
        member.isString = isString;
        member.text = std::move(text);
        return true;
    }
    bool Other()
    {
        if (depth_ == 0)
            return false;
        if (depth_ == 1)
            (*members_)[key_].other = true;
        return true;
    }

    std::map<std::string, JsonMember> *members_;
    std::string key_;
    int depth_ = 0;
};

}  // namespace

std::string ParseFlatObject(std::string_view body, std::map<std::string, JsonMember> *members)
{
    members->clear();
    FlatObject handler(members);
    rapidjson::Reader reader;
    // Iterative, so that a deeply nested body needs no deep stack; strings
    // must be UTF-8; numbers come as their text.
    rapidjson::MemoryStream stream(body.data(), body.size());
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseNumbersAsStringsFlag;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, handler);
    if (!result)
        return handler.error.empty() ? "the body is not a JSON object" : handler.error;
    return {};
}

}  // namespace pelmora::tool
