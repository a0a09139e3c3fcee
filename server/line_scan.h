// The strict reader of one received line: decides in one pass, without building a
// document, whether the line is one JSON object exactly as the JSON library would
// decode it, and finds the two members the common messages need ("t" and "d").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// A top-level member's string value as it stands in the line, between its quotes.
struct MemberText {
    const char* at = nullptr;  // nullptr when the member is missing or not a string
    uint32_t length = 0;       // bytes between the quotes
    bool escaped = false;      // holds a backslash escape, so differs from its value
};

struct LineScan {
    MemberText type;  // "t"
    MemberText data;  // "d"
};

// True when `text` is one JSON object (white space around it and a leading UTF-8
// byte order mark allowed): valid UTF-8 in strings, no lone surrogates, numbers that
// stay finite, no NUL byte anywhere. Of a key given twice the last one counts, as in
// the library's document. Lines longer than MAX_LINE bytes are refused.
bool scanLine(std::string_view text, LineScan& out);

// The member's value with its escapes resolved, written to `out`. Returns its length,
// or capacity + 1 when it does not fit (nothing useful is then in `out`).
size_t memberValue(const MemberText& member, char* out, size_t capacity);
