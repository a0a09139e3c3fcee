// The line reader that decides what a received line is: its verdict against the JSON
// library's on a table of lines, the members it finds, and over the wire the replies
// of the paths that build no document.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/framing.h"
#include "server/line_scan.h"
#include "tests/support/harness.h"

namespace {

using json = nlohmann::json;

using namespace std::string_literals;

// Tests the path of a received line from the bottom up. splitLines cuts chunks into lines,
// scanLine judges a line and notes where its top-level "t" and "d" strings lie, memberValue turns
// such a string into its unescaped bytes, and pruneDeepValues replaces deep nesting with null. One
// table of lines serves two tests, the first against verdicts written by hand and the second
// against the JSON library. The LineDecoding tests then send lines to one running server that they
// share and compare its replies.
struct Line {
    std::string text;
    bool object;
};

// Every rule the reader shares with the library, with a case on each side of it.
const std::vector<Line> LINES = {
    {R"({"t":"ping"})", true},
    {R"(  {"t":"ping"}  )", true},
    {"\t{}\t", true},
    {"{}\f", false},                          // form feed is not white space
    {"\xEF\xBB\xBF{\"t\":1}", true},          // a leading byte order mark is skipped
    {"\xEF\xBB\xBF \t{}", true},
    {" \xEF\xBB\xBF{}", false},               // only at the very start
    {"\xEF\xBB\xBF\xEF\xBB\xBF{}", false},
    {"\xEF\xBB{}", false},
    {"[1,2]", false},
    {"\"hello\"", false},
    {"42", false},
    {"null", false},
    {"{\"t\":\"ping\"} x", false},
    {"{\"t\":\"ping\"}{}", false},
    {"{\"t\":\"ping\",}", false},
    {"{\"t\":}", false},
    {"{\"t\" \"ping\"}", false},
    {"{t:1}", false},
    {"{\"a\":[1,2,]}", false},
    {"{\"a\":[,]}", false},
    {"{\"a\":[[[[]]]],\"b\":{\"c\":{}}}", true},
    {"{\"a\":[[[[]]]}", false},
    {"{\"a\":[}", false},
    {"{\"a\":{]}", false},
    {"{\"a\":[[{}]]}", true},
    {"{\"a\":[[{]]}", false},
    {"{\"a\":[[[]]]]}", false},
    {"{\"a\":[{\"b\":[]}]}}", false},
    {"{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}", true},
    {"{\"a\":" + std::string(100, '[') + std::string(99, ']') + "}", false},
    {"{\"a\":" + std::string(70, '[') + "{\"b\":" + std::string(70, '[') + std::string(70, ']') + "}" +
         std::string(70, ']') + "}", true},
    {"{\"a\":" + std::string(70, '[') + "{\"b\":" + std::string(70, '[') + std::string(71, ']') + "}" +
         std::string(69, ']') + "}", false},
    {"{\"a\":[[ ] ,[]] }", true},
    {"{\"a\":true,\"b\":false,\"c\":null}", true},
    {"{\"a\":tru}", false},
    {"{\"a\":nul}", false},
    {"{\"a\":True}", false},
    {"{\"n\":-0}", true},
    {"{\"n\":01}", false},
    {"{\"n\":-}", false},
    {"{\"n\":1.}", false},
    {"{\"n\":.5}", false},
    {"{\"n\":1e}", false},
    {"{\"n\":1e+}", false},
    {"{\"n\":+1}", false},
    {"{\"n\":2.5E-3}", true},
    {"{\"n\":1e308}", true},
    {"{\"n\":1e309}", false},                 // a double that overflows refuses the line
    {"{\"n\":-1e400}", false},
    {"{\"n\":1e-400}", true},                 // underflow is only zero
    {"{\"n\":18446744073709551616}", true},   // past 64 bits: read as a double
    {"{\"n\":1" + std::string(308, '0') + "}", true},
    {"{\"n\":1" + std::string(309, '0') + "}", false},
    {"{\"n\":1.7976931348623157e308}", true},
    {"{\"n\":1.8e308}", false},
    {"{\"n\":0." + std::string(400, '0') + "1e400}", true},
    {"{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}", true},
    {"{\"s\":\"\\x\"}", false},
    {"{\"s\":\"\\u00e9\\u0000\"}", true},
    {"{\"s\":\"\\u00g9\"}", false},
    {"{\"s\":\"\\ud83d\\ude00\"}", true},
    {"{\"s\":\"\\ud800\"}", false},           // lone high surrogate
    {"{\"s\":\"\\ud800x\"}", false},
    {"{\"s\":\"\\ud800\\u0041\"}", false},
    {"{\"s\":\"\\udc00\"}", false},           // lone low surrogate
    {"{\"s\":\"\t\"}", false},                // raw control character
    {"{\"s\":\"\x7f\"}", true},
    {"{\"s\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}", true},
    {"{\"s\":\"\xC0\x80\"}", false},          // overlong
    {"{\"s\":\"\xE0\x80\xAF\"}", false},
    {"{\"s\":\"\xED\xA0\x80\"}", false},      // an encoded surrogate
    {"{\"s\":\"\xF4\x90\x80\x80\"}", false},  // past U+10FFFF
    {"{\"s\":\"\xC3\"}", false},              // cut sequence
    {"{\"s\":\"\xFF\"}", false},
    {"{\"s\xC3\xA9\":1}", true},
    {"{\"s\":1}\xC3\xA9", false},
    {"{\"t\":\"ping\"}\0x"s, false},          // a NUL after the object
    {"{\"t\":\"ping\"}  \0"s, false},
    {"{\"t\":\"pi\0ng\"}"s, false},
    {"\0{}"s, false},
};

// ---- splitting bytes into lines, however they arrive --------------------------------

struct SplitCase {
    std::vector<std::string> chunks;  // the receives, in order
    // The line feed does not count: with a limit of 4, "abcd\n" is handed over and "abcde\n" is
    // refused.
    size_t limit;                     // longest line
    std::vector<std::string> lines;   // lines handed over
    SplitResult last;                 // the last chunk's result
    // A chunk that makes the line too long leaves the tail as it was: after "abc", the chunk "de"
    // would give 5 bytes against a limit of 4, so 3 stay held.
    uint32_t held;                    // tail left over
};

// The context is the address of the result vector, passed as an integer. The view is copied into a
// string because it owns no bytes, and returning true asks for the next line.
bool collect(std::string_view line, intptr_t context) {
    reinterpret_cast<std::vector<std::string>*>(context)->emplace_back(line);
    return true;
}

TEST(LineSplit, LinesWhateverTheReceivesAndTheLimitIsEachLines) {
    const SplitCase cases[] = {
        {{"a\nbb\n"}, 4, {"a", "bb"}, SPLIT_DONE, 0},
        {{"ab", "cd\ne"}, 4, {"abcd"}, SPLIT_DONE, 1},
        {{"abcd\nefgh\nij"}, 4, {"abcd", "efgh"}, SPLIT_DONE, 2},  // many full lines in one receive
        {{"ab", "c", "d", "\n"}, 4, {"abcd"}, SPLIT_DONE, 0},
        {{"abcde\n"}, 4, {}, SPLIT_TOO_LONG, 0},
        {{"abc", "de"}, 4, {}, SPLIT_TOO_LONG, 3},
        {{"\n\n"}, 4, {"", ""}, SPLIT_DONE, 0},
    };
    for (const SplitCase& c : cases) {
        char tail[8];
        // The tail and its length must outlive each call, since a line can span several chunks:
        // "ab" leaves 2 bytes held, then "cd\ne" completes "abcd" and leaves 1.
        uint32_t held = 0;
        std::vector<std::string> lines;
        SplitResult last = SPLIT_DONE;
        for (const std::string& chunk : c.chunks)
            last = splitLines(chunk.data(), chunk.size(), tail, held, c.limit, collect, intptr_t(&lines));
        EXPECT_EQ(lines, c.lines) << c.chunks.front();
        EXPECT_EQ(last, c.last) << c.chunks.front();
        EXPECT_EQ(held, c.held) << c.chunks.front();
    }
}

TEST(LineSplit, AHandlerThatStopsEndsTheSplit) {
    char tail[8];
    uint32_t held = 0;
    int seen = 0;
    // The count is raised before the comparison, so the first call returns 1 < 1, which is false,
    // and stops at "a". Had the split gone on to "b", seen would be 2.
    auto once = [](std::string_view, intptr_t context) { return ++*reinterpret_cast<int*>(context) < 1; };
    EXPECT_EQ(splitLines("a\nb\nc", 5, tail, held, 4, once, intptr_t(&seen)), SPLIT_STOPPED);
    EXPECT_EQ(seen, 1);
}

TEST(LineScan, VerdictOnEveryRule) {
    for (const Line& line : LINES) {
        LineScan scan;
        // The failure text is dumped as ASCII with invalid bytes replaced, because some table
        // lines are not valid UTF-8 and the default dump would throw on them.
        EXPECT_EQ(scanLine(line.text, scan), line.object) << json(line.text).dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

TEST(LineScan, AgreesWithTheLibraryWhereNoNulIsInvolved) {
    for (const Line& line : LINES) {
        // The library takes a NUL between tokens as the end of its input, so it would accept an
        // object followed by a NUL and more text, which the scan must refuse.
        if (line.text.find('\0') != std::string::npos) continue;
        // With exceptions turned off, a syntax error gives a discarded value. Valid documents such
        // as 42 or [1,2] still parse, hence the separate object check below.
        json document = json::parse(line.text, nullptr, false, false);
        LineScan scan;
        EXPECT_EQ(scanLine(line.text, scan), !document.is_discarded() && document.is_object())
            << json(line.text).dump(-1, ' ', true, json::error_handler_t::replace);
    }
}

std::string value(const MemberText& member) {
    char buffer[64];
    size_t length = memberValue(member, buffer, sizeof buffer);
    // A length above the buffer's size means the value did not fit, so the buffer must not be read
    // by that length. Exactly 64 bytes still fit, as no terminator is needed.
    return length > sizeof buffer ? "<too long>" : std::string(buffer, length);
}

TEST(LineScan, MembersAsTheDocumentHasThem) {
    struct Case {
        std::string text;
        const char* type;  // nullptr when "t" is missing or not a string
        const char* data;
    };
    const Case cases[] = {
        {R"({"t":"ping"})", "ping", nullptr},
        {R"({"d":"QUJD","t":"logchunk"})", "logchunk", "QUJD"},
        {R"({"t":"ping","t":5})", nullptr, nullptr},                 // the last of a key counts
        {R"({"t":5,"t":"ping"})", "ping", nullptr},
        {R"({"t":"a","t":{"t":"b"}})", nullptr, nullptr},
        {R"({"\u0074":"p\u0069ng"})", "ping", nullptr},             // escaped key and value
        {R"({"x":{"t":"ping","d":"QQ=="}})", nullptr, nullptr},     // only top-level members
        {R"({"t":"\ud83d\ude00 \u00e9\n\/"})", "\xF0\x9F\x98\x80 \xC3\xA9\n/", nullptr},
        {R"({"t":"","d":"Q\u0055JD"})", "", "QUJD"},
        {R"({"tt":"ping","":"x"})", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        LineScan scan;
        ASSERT_TRUE(scanLine(c.text, scan)) << c.text;
        // A null pointer marks absence, not a zero length: "t":"" is present with an empty value.
        EXPECT_EQ(scan.type.at != nullptr, c.type != nullptr) << c.text;
        EXPECT_EQ(scan.data.at != nullptr, c.data != nullptr) << c.text;
        if (c.type) {
            EXPECT_EQ(value(scan.type), c.type) << c.text;
        }
        if (c.data) {
            EXPECT_EQ(value(scan.data), c.data) << c.text;
        }
    }
    LineScan scan;
    ASSERT_TRUE(scanLine(R"({"t":"\u00e9xyz"})", scan));
    char small[4];
    // The escape becomes two UTF-8 bytes and "xyz" adds three. A result above the capacity is the
    // caller's only sign that the value was not delivered whole.
    EXPECT_EQ(memberValue(scan.type, small, sizeof small), sizeof small + 1);  // 5 bytes do not fit
}

// With a limit of 3, an array or object that would open at level 4 becomes null, whatever it
// holds. In the "files" case the outer object is level 1, the array 2 and its element 3, so ["x"]
// is replaced. Brackets inside strings do not count as levels.
TEST(LineScan, DeepValuesArePrunedToNull) {
    struct Case {
        std::string text;
        // Counts the outermost object as 1, so 3000 nested arrays inside it give 3001.
        uint32_t depth;
        std::string pruned;
    };
    const Case cases[] = {
        {R"({"t":"lock","on":true})", 1, R"({"t":"lock","on":true})"},
        {R"({"files":[{"name":"a","size":1}]})", 3, R"({"files":[{"name":"a","size":1}]})"},
        {R"({"files":[{"name":["x"],"size":{"a":[1]}}]})", 5, R"({"files":[{"name":null,"size":null}]})"},
        {R"({"a":[[["]]]","{"],{}]],"b":"[[[["})", 4, R"({"a":[[null,null]],"b":"[[[["})"},
        {"{\"n\":" + std::string(3000, '[') + std::string(3000, ']') + "}", 3001, R"({"n":[[null]]})"},
        {"\xEF\xBB\xBF {\"s\":\"\\\"[\",\"x\":[[[1]]] }", 4, "\xEF\xBB\xBF {\"s\":\"\\\"[\",\"x\":[[null]] }"},
    };
    // Shared by the cases and not cleared between them, so only the returned length says which
    // bytes belong to the current result.
    static char out[2 * 8192 + 8];
    for (const Case& c : cases) {
        LineScan scan;
        ASSERT_TRUE(scanLine(c.text, scan)) << c.text;
        EXPECT_EQ(scan.depth, c.depth) << c.text;
        EXPECT_EQ(std::string(out, pruneDeepValues(c.text, 3, out)), c.pruned) << c.text;
    }
}

// Starts one server for the whole suite rather than one per test. Each test opens its own client,
// so hello and upload state do not carry over between connections.
class LineDecoding : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new qt::Server(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static qt::Server* server;
};
// A static data member that is not inline needs this definition outside the class.
qt::Server* LineDecoding::server = nullptr;

// Compared byte for byte, so the key order matters: "msg" comes before "t".
const char* const NOT_OBJECT = R"({"msg":"that line is not a JSON object","t":"error"})";

TEST_F(LineDecoding, NulInsideALineIsNotAnObject) {
    qt::Client client(server->port);
    client.hello("nul");
    // The s suffix keeps the bytes after each NUL; a plain literal converted to a string would end
    // there and send only the valid ping. In the third line a second ping follows the NUL and must
    // not be answered with a pong.
    const std::vector<std::string> lines = {
        "{\"t\":\"ping\"}\0x\n"s,
        "{\"t\":\"ping\"}\0\n"s,
        "{\"t\":\"ping\"}  \0{\"t\":\"ping\"}\n"s,
    };
    for (const std::string& line : lines) {
        ASSERT_TRUE(client.send(line));
        EXPECT_EQ(client.line(), NOT_OBJECT);
    }
    ASSERT_TRUE(client.send("{\"t\":\"ping\"}\n"));
    EXPECT_EQ(client.line(), R"({"t":"pong"})");  // the connection stays
}

// The replies that are written without a document, byte for byte, in order.
TEST_F(LineDecoding, RepliesOfThePathsWithoutADocument) {
    qt::Client client(server->port);
    // This is one conversation, not a set of independent cases: the first two lines need a
    // connection without hello, the later ones need it done, and "pipe" comes last because the
    // connection closes after it.
    const std::vector<std::pair<std::string, std::string>> exchanges = {
        {R"({"t":"ping"})", R"({"msg":"send hello first","t":"error"})"},
        {R"({"t":"logchunk","d":"QUJD"})", R"({"msg":"send hello first","t":"error"})"},
        {R"({"t":"hello","name":"n"})", ""},
        {R"({"t":"ping","x":[[[{"t":"hello"}]]]})", R"({"t":"pong"})"},
        {R"({"t":"p\u0069ng"})", R"({"t":"pong"})"},
        {R"({"t":"hello"})", R"({"msg":"hello was already sent","t":"error"})"},
        {R"({"t":"Ping"})", R"({"msg":"unknown message type","t":"error"})"},
        {R"({"t":"pingpingpingpingping"})", R"({"msg":"unknown message type","t":"error"})"},
        {R"({"t":"ping","t":1})", R"({"msg":"unknown message type","t":"error"})"},
        {R"({"t":"logchunk","d":"QUJD"})", R"({"msg":"no upload in progress","t":"error"})"},
        {R"({"t":"pipe","tok":"0123456789abcdef"})", R"({"msg":"not allowed here","t":"error"})"},
    };
    for (const auto& [line, reply] : exchanges) {
        ASSERT_TRUE(client.send(line + "\n"));
        if (reply.empty()) {
            // An empty reply stands for the welcome message, which is only searched for its type.
            // A missing line becomes an empty string and fails the check.
            EXPECT_NE(client.line().value_or("").find("\"t\":\"welcome\""), std::string::npos);
        } else {
            EXPECT_EQ(client.line(), reply) << line;
        }
    }
    EXPECT_TRUE(client.closedWithin());
}

// An upload whose chunks are written with escapes stores the bytes of their values;
// of two "d" members the last one counts.
TEST_F(LineDecoding, EscapedChunkTextIsDecodedAsItsValue) {
    qt::Client client(server->port, "127.0.0.9");
    client.hello("escaper");
    // The declared size is the decoded total: 3 bytes for "ABC", 3 for "DEF" and 1 for "/".
    client.sendLine(json{{"t", "logbegin"}, {"files", {{{"name", "e.log"}, {"size", 7}}}}});
    ASSERT_EQ(client.line(), R"({"t":"logready"})");
    ASSERT_TRUE(client.send("{\"t\":\"logchunk\",\"d\":\"Q\\u0055JD\"}\n"));          // "ABC"
    ASSERT_TRUE(client.send("{\"t\":\"logchunk\",\"d\":\"x\",\"d\":\"R\\u0045VG\"}\n"));  // "DEF"
    ASSERT_TRUE(client.send("{\"t\":\"logchunk\",\"d\":\"Lw\\u003d\\u003d\"}\n"));   // "/"
    ASSERT_TRUE(client.send("{\"t\":\"logend\"}\n"));
    // No reply is read after the chunks, so an error caused by one of them would arrive here in
    // place of "logsaved" and be printed by the check below.
    auto saved = client.message(5000);
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->value("t", ""), "logsaved") << saved->dump();
    // The stored file must hold the three decoded chunks joined in the order they were sent.
    EXPECT_EQ(qt::readFile(server->logDir + "/" + saved->value("id", "") + "/f0_e.log"), "ABCDEF/");
}

}  // namespace
