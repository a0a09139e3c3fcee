// The console's masking of control bytes: in the formatting itself, and in what a
// peer's text can do to the real server's console.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/console.h"
#include "server/slots.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

using json = nlohmann::json;
using rt::lineOf;

// Turns a variable argument list into the va_list that formatConsoleText takes, so the cases can
// be written like printf calls. Each call starts from an empty string.
std::string formatted(const char* format, ...) {
    std::string out;
    va_list args;
    va_start(args, format);
    formatConsoleText(out, format, args);
    va_end(args);
    return out;
}

}  // namespace

TEST(ConsoleText, ControlBytesAreShownAsQuestionMarks) {
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"x\n[06:00:00] room ZZZZ destroyed", "x?[06:00:00] room ZZZZ destroyed"},
        {"\x1b[2J", "?[2J"},
        {"a\rb\tc\x7f", "a?b?c?"},
        {std::string("\x01\x1f\x20\x7e", 4), "?? ~"},
        {"Bj\xc3\xb6rn \xe2\x82\xac", "Bj\xc3\xb6rn \xe2\x82\xac"},  // UTF-8 is left alone
        {"\x80\xff", "\x80\xff"},
    };
    // Each masked byte becomes exactly one question mark, so the text keeps its length. Space and
    // ~ are the ends of the printable ASCII range and stay; bytes from 0x80 up stay even where
    // they are not valid UTF-8.
    for (const auto& c : cases) EXPECT_EQ(formatted("peer '%s' (%s)", c.text.c_str(), "1.2.3.4"),
                                          "peer '" + c.shown + "' (1.2.3.4)") << c.text;
    // Longer than the first reservation, and a short line after it in the same text.
    std::string longText(1000, 'L');
    // A control byte deep inside the long text, to show that masking covers all of it and not just
    // its beginning.
    longText[500] = '\n';
    std::string out;
    std::string expected = longText;
    expected[500] = '?';
    EXPECT_EQ(formatted("%s", longText.c_str()), expected);
    EXPECT_EQ(formatted("%d %s", 7, "ok"), "7 ok");
}

TEST(ConsoleText, PeerTextCannotForgeALineOrReachTheTerminal) {
    qt::Server server;
    const struct {
        std::string name;
        std::string shown;
    } names[] = {
        {"x\n[06:00:00] room ZZZZ gone", "x?[06:00:00] room ZZZZ gone"},
        {"\x1b[2J\x1b]0;owned\x07", "?[2J?]0;owned?"},
        {"tab\tcr\rdel\x7f", "tab?cr?del?"},
    };
    for (const auto& n : names) {
        qt::Client peer(server.port);
        std::string welcome = peer.hello(n.name);
        // The wire keeps the name as it was sent.
        EXPECT_EQ(json::parse(welcome).value("you", ""), n.name);
        EXPECT_TRUE(server.waitConsole("peer '" + n.shown + "' (127.0.0.1) said hello")) << n.shown;
        // The room's name carries the same bytes, so the line about its creation has to mask two
        // peer texts at once.
        peer.sendLine({{"t", "create"}, {"name", "room " + n.name}});
        EXPECT_NE(lineOf(peer).find("\"t\":\"joined\""), std::string::npos);
        EXPECT_TRUE(server.waitConsole("'room " + n.shown + "' created by '" + n.shown + "'")) << n.shown;
    }
    std::string console = server.console();
    // The forged words themselves are on the console, after a question mark. Only a newline right
    // before them would make them a line of their own, so the search includes it.
    EXPECT_EQ(console.find("\n[06:00:00] room ZZZZ"), std::string::npos);
    for (char c : console) {
        // Where char is signed, a byte from 0x80 up would be negative and fail the test for 32 and
        // above.
        unsigned char byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte == '\n' || (byte >= 32 && byte != 127)) << int(byte);
    }
}
