// The base64 decoder of upload chunks. Whatever it accepts must be base64 in the
// strict form (groups of four, "=" only as the tail of the last group), and the
// decoded bytes must encode back to the input. The one freedom left is the unused low
// bits of a padded last group, which an encoder always writes as zeros; an input with
// other bits there decodes to the same bytes as its zeroed form and is compared so.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/support/base64.h"
#include "uploads/upload.h"

namespace {

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict form: non-empty, groups of four, one or two "=" only at the very end.
bool strictForm(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return false;
    size_t pads = 0;
    while (pads < 2 && text[text.size() - 1 - pads] == '=') ++pads;
    for (size_t i = 0; i < text.size() - pads; ++i) {
        if (sextet(text[i]) < 0) return false;
    }
    return true;
}

// The input with the unused bits of a padded last group set to zero.
std::string zeroUnusedBits(std::string_view text) {
    std::string out(text);
    size_t pads = out.size() >= 2 && out[out.size() - 1] == '=' ? (out[out.size() - 2] == '=' ? 2 : 1) : 0;
    if (pads == 0) return out;
    size_t last = out.size() - 1 - pads;  // the last character that carries bits
    int keep = pads == 2 ? 0x30 : 0x3C;   // 2 of 6 bits used after two pads, 4 after one
    out[last] = qt::BASE64_ALPHABET[sextet(out[last]) & keep];
    return out;
}

[[noreturn]] void fail(const char* what, std::string_view text) {
    fprintf(stderr, "decodeChunkData: %s: '%.*s'\n", what, int(text.size() > 200 ? 200 : text.size()), text.data());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> decoded = decodeChunkData(text);
    bool strict = strictForm(text);
    if (decoded.has_value() != strict) fail(strict ? "strict base64 refused" : "accepted what is not strict base64", text);
    if (!decoded) return 0;
    if (decoded->size() != text.size() / 4 * 3 - (text.size() - text.find_last_not_of('=') - 1))
        fail("decoded length does not match the input", text);
    if (qt::base64Encode(*decoded) != zeroUnusedBits(text)) fail("decoded bytes do not encode back to the input", text);
    return 0;
}
