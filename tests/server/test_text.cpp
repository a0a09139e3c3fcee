// The text helpers on the tables' fixed fields: copies that cut at UTF-8 boundaries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/text.h"

TEST(CopyToFixed, CutsAtUtf8Boundaries) {
    const std::string e = "\xC3\xA9";       // é, two bytes
    const std::string euro = "\xE2\x82\xAC";  // €, three bytes
    const std::string emoji = "\xF0\x9F\x98\x80";
    struct Case {
        std::string text;
        size_t capacity;
        std::string stored;
    } cases[] = {
        {std::string(40, 'a'), 32, std::string(31, 'a')},
        {std::string(30, 'a') + e, 32, std::string(30, 'a')},
        {std::string(29, 'a') + e, 32, std::string(29, 'a') + e},
        {std::string(29, 'a') + euro, 32, std::string(29, 'a')},
        {std::string(28, 'a') + euro, 32, std::string(28, 'a') + euro},
        {std::string(28, 'a') + emoji, 32, std::string(28, 'a')},
        {std::string(27, 'a') + emoji, 32, std::string(27, 'a') + emoji},
        {std::string("ab\0cd", 5), 32, "ab"},
        {"", 16, ""},
        {"\xFF\xFE", 16, "\xFF\xFE"},           // fits: stored unchanged even if invalid
        {"\x80\x80\x80\x80", 3, "\x80\x80"},    // only continuation bytes: left as cut
    };
    for (const Case& c : cases) {
        char buffer[64];
        memset(buffer, 'Z', sizeof buffer);
        copyToFixed(buffer, c.capacity, c.text);
        EXPECT_EQ(std::string(buffer), c.stored) << c.text.size() << " bytes into " << c.capacity;
        EXPECT_LT(strlen(buffer), c.capacity);
    }
}
