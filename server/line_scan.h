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
    MemberText type;     // "t"
    MemberText data;     // "d"
    uint32_t depth = 0;  // deepest nesting of arrays and objects, the line's object being 1
};

// True when `text` is one JSON object (white space around it and a leading UTF-8
// byte order mark allowed): valid UTF-8 in strings, no lone surrogates, numbers that
// stay finite, no NUL byte anywhere. Of a key given twice the last one counts, as in
// the library's document. Lines longer than MAX_LINE bytes are refused.
bool scanLine(std::string_view text, LineScan& out);

// Copies a line that scanLine has passed into `out` with every array and object
// nested deeper than `keepLevels` written as null; returns the length. `out` must
// hold twice the line and a little ("[]" becomes "null"). No handler reads a member
// below the third level, and below it only ever tests a value for being a string or
// a number, which neither a container nor null is: the document of the pruned line
// reads the same, and a line nested thousands deep costs no more than a flat one.
size_t pruneDeepValues(std::string_view text, uint32_t keepLevels, char* out);

// The member's value with its escapes resolved, written to `out`. Returns its length,
// or capacity + 1 when it does not fit (nothing useful is then in `out`).
size_t memberValue(const MemberText& member, char* out, size_t capacity);
