// The writer's serialisation and the typed member readers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/envelope.h"

// Compares the JSON text that serialize writes with hand-written strings, and checks what the
// typed readers return when a member is missing, has another type or does not fit.
TEST(Envelope, SerialisationIsCompactSortedAndRawUtf8) {
    json error = {{"t", "error"}, {"msg", "wrong password"}, {"code", "password"}};
    EXPECT_EQ(serialize(error), R"({"code":"password","msg":"wrong password","t":"error"})");
    EXPECT_EQ(serialize(json{{"t", "x"}, {"name", "Иван \"q\" \\"}}),
              "{\"name\":\"Иван \\\"q\\\" \\\\\",\"t\":\"x\"}");
    // Byte 0xFF never occurs in UTF-8 and 0xC3 lacks its continuation byte, so each becomes U+FFFD
    // (EF BF BD) instead of a dump error.
    EXPECT_EQ(serialize(json{{"n", std::string("a\xff" "b\xc3")}}), "{\"n\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}");
    EXPECT_EQ(serialize(json{{"c", std::string("\x01\x1f")}}), R"({"c":"\u0001\u001f"})");
}

TEST(Envelope, MembersOfTheWrongTypeReadAsAbsent) {
    json m = json::parse(R"({"s":"text","n":5,"neg":-3,"big":18446744073709551615,"f":2.0,
                             "e":1e3,"b":true,"bf":false,"sn":"5","arr":[1]})");
    EXPECT_EQ(stringMember(m, "s"), "text");
    EXPECT_EQ(stringMember(m, "n"), "");
    EXPECT_EQ(stringMember(m, "missing"), "");
    EXPECT_EQ(stringMember(json::array({1}), "s"), "");

    EXPECT_EQ(integerMember(m, "n"), 5);
    EXPECT_EQ(integerMember(m, "neg"), -3);
    EXPECT_EQ(integerMember(m, "big"), -1);  // low 64 bits
    // The spelling decides, not the value: 2.0 and 1e3 are whole, but the library parses both as
    // floating point.
    EXPECT_EQ(integerMember(m, "f"), std::nullopt);
    EXPECT_EQ(integerMember(m, "e"), std::nullopt);
    EXPECT_EQ(integerMember(m, "sn"), std::nullopt);
    EXPECT_EQ(integerMember(m, "b"), std::nullopt);

    EXPECT_EQ(unsignedMember(m, "big"), UINT64_MAX);
    EXPECT_EQ(unsignedMember(m, "neg"), std::nullopt);
    EXPECT_EQ(unsignedMember(m, "n"), 5u);

    EXPECT_TRUE(booleanMember(m, "b"));
    EXPECT_FALSE(booleanMember(m, "bf"));
    // There is no absent result here: a number and a missing member both read as false.
    EXPECT_FALSE(booleanMember(m, "n"));
    EXPECT_FALSE(booleanMember(m, "missing"));
}
