// safeNamePart makes the file and folder names of the log store from what peers send.
// First byte: the maximum length (0 to 80); the rest: the text. A safe name is never
// empty, holds only letters, digits, "-", "." and "_", so never a "/", never begins
// with ".", is at most the maximum length (or "x" when that is 0), and keeps every
// letter, digit, "-" and "." of the text's first bytes in place.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "uploads/upload.h"

namespace {

bool kept(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

[[noreturn]] void fail(const char* what, const std::string& name) {
    fprintf(stderr, "safeNamePart: %s: '%.100s'\n", what, name.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t maxLength = data[0] % 81;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string name = safeNamePart(text, maxLength);

    if (name.empty()) fail("empty", name);
    if (name.find('/') != std::string::npos) fail("holds a slash", name);
    if (name[0] == '.') fail("begins with a dot", name);
    for (char c : name) {
        if (!kept(c) && c != '_') fail("holds a byte outside the safe set", name);
    }
    if (name.size() > (maxLength > 0 ? maxLength : 1)) fail("longer than the maximum", name);

    // The reference: map the first maxLength bytes, then drop the leading dots.
    std::string expected;
    for (size_t i = 0; i < text.size() && expected.size() < maxLength; ++i) expected += kept(text[i]) ? text[i] : '_';
    size_t dots = expected.find_first_not_of('.');
    expected.erase(0, dots == std::string::npos ? expected.size() : dots);
    if (expected.empty()) expected = "x";
    if (name != expected) fail("differs from the reference", name);
    return 0;
}
