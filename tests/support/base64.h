// Standard base64 with "=" padding, for building upload chunks in the tests, the
// benchmarks, the soak and the fuzz harnesses. Header-only, so that programs which do
// not link the test support can use it too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qt {

inline constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

inline std::string base64Encode(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        uint32_t bits = uint32_t(uint8_t(bytes[i])) << 16;
        if (n > 1) bits |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (n > 2) bits |= uint32_t(uint8_t(bytes[i + 2]));
        text.push_back(BASE64_ALPHABET[bits >> 18 & 63]);
        text.push_back(BASE64_ALPHABET[bits >> 12 & 63]);
        text.push_back(n > 1 ? BASE64_ALPHABET[bits >> 6 & 63] : '=');
        text.push_back(n > 2 ? BASE64_ALPHABET[bits & 63] : '=');
    }
    return text;
}

}  // namespace qt
