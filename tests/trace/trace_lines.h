// Reading the call trace in the tests: lines split, fields parsed, quoted
// values unescaped.
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

// One line of the trace: its time, thread and function, and its key=value
// fields, quoted values unescaped.
struct TraceLine {
    std::string time;
    std::string function;
    // Holds "tid" too, without its prefix. A key that occurs twice keeps the later value.
    std::map<std::string, std::string> fields;
    std::vector<std::string> flags;  // words without a value
    bool whole = false;              // ended in CR LF and parsed to the end
};

inline TraceLine Parse(const std::string &text)
{
    TraceLine line;
    size_t i = 0;
    // Takes the text up to the next space or CR and steps over one space. It stops on a CR without
    // consuming it, which the test for whole at the end relies on.
    auto word = [&] {
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\r')
            ++i;
        std::string w = text.substr(start, i - start);
        if (i < text.size() && text[i] == ' ')
            ++i;
        return w;
    };
    line.time = word();
    std::string tid = word();
    line.function = word();
    // Without a tid as second word the rest is not parsed: fields stay empty and whole stays
    // false.
    if (tid.rfind("tid=", 0) != 0)
        return line;
    line.fields["tid"] = tid.substr(4);
    while (i < text.size() && text[i] != '\r') {
        size_t eq = text.find('=', i);
        size_t space = text.find(' ', i);
        // A space before the next '=' means the word has no value: in "a b=1" the space is at 1
        // and the '=' at 3, so "a" becomes a flag.
        if (eq == std::string::npos || (space != std::string::npos && space < eq)) {
            line.flags.push_back(word());
            continue;
        }
        std::string key = text.substr(i, eq - i);
        i = eq + 1;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // A backslash makes the next character literal, so \" does not end the value; \x41
                // becomes the one byte 'A'.
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                    if (text[i] == 'x' && i + 2 < text.size()) {
                        value += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                        // Moves to the second hex digit; the loop's own ++i then passes it.
                        i += 2;
                        continue;
                    }
                }
                value += text[i];
            }
            // If the quote never came, i ends beyond the text's size, so whole stays false.
            ++i;  // the closing quote
            if (i < text.size() && text[i] == ' ')
                ++i;
        } else {
            value = word();
        }
        line.fields[key] = value;
    }
    // The size test comes first because size() - 2 would wrap around on a shorter text.
    line.whole = text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0 &&
                 i == text.size() - 2;
    return line;
}

inline std::string ReadBytes(const std::string &path)
{
    // Binary mode keeps the CR of each line end. A file that cannot be opened reads as empty.
    std::ifstream file(path, std::ios::binary);
    std::stringstream all;
    all << file.rdbuf();
    return all.str();
}

inline std::vector<TraceLine> Lines(const std::string &text)
{
    std::vector<TraceLine> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        // The LF stays with its line; a tail without one becomes a last line that is not whole.
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(Parse(text.substr(start, end - start)));
        start = end;
    }
    return lines;
}

inline std::vector<TraceLine> ReadTrace(const std::string &path) { return Lines(ReadBytes(path)); }
