// The line protocol over real sockets: framing, decoding, the envelope, hello and ping.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

// Replies are compared as whole strings, so this text must match byte for byte, keys in
// alphabetical order included. It holds only while the shared server has no room and no relay in
// use.
const char* const WELCOME_HOST =
    R"({"logs":true,"proto":1,"pw":true,"relay":{"max":10,"used":0},"rooms":[],"t":"welcome","you":"host"})";
const char* const PONG = R"({"t":"pong"})";
const char* const NOT_OBJECT = R"({"msg":"that line is not a JSON object","t":"error"})";

// The name goes in as it stands, so a caller passes it already escaped for JSON, as the name table
// does with its quote and backslash case.
std::string welcomeFor(const std::string& you) {
    return R"({"logs":true,"proto":1,"pw":true,"relay":{"max":10,"used":0},"rooms":[],"t":"welcome","you":")" +
           you + R"("})";
}

// One server serves the whole suite, so its console and its rooms are shared state. A test that
// left a room behind would break the empty room lists expected in the welcome and in the list
// reply, and a console text that must be tied to one test needs a name of its own or a count taken
// beforehand.
class Protocol : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new qt::Server(); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    static qt::Server* server;
};
qt::Server* Protocol::server = nullptr;

}  // namespace

TEST_F(Protocol, WelcomeOfAFreshServerAndTheHelloLine) {
    qt::Client client(server->port);
    EXPECT_EQ(client.hello("host", 2000), WELCOME_HOST);
    EXPECT_TRUE(server->waitConsole("peer 'host' (127.0.0.1) said hello, would listen on 2000"));
}

// The refused ping does not cost the connection: hello goes out on the same socket and the next
// ping is answered. The extra member shows that unknown keys are passed over.
TEST_F(Protocol, PingBeforeAndAfterHello) {
    qt::Client client(server->port);
    client.send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(client.line(), R"({"msg":"send hello first","t":"error"})");
    client.hello();
    client.send("{\"t\":\"ping\",\"extra\":[1]}\n");
    EXPECT_EQ(client.line(), PONG);
}

// Each case opens its own connection, because a second hello on one connection is refused. A port
// that is missing, a string, a fraction, 0, negative or 65536 falls back to 27600. The wrapping
// case is 4294967296 + 2000, so its low 32 bits leave 2000. A name that is missing, empty or not a
// string becomes "player", and 40 letters are cut to 31.
TEST_F(Protocol, HelloNamesAndPorts) {
    struct Case {
        std::string line;
        // The name as it appears inside the reply's JSON, escapes included.
        std::string you;
        std::string port;
    } cases[] = {
        {R"({"t":"hello"})", "player", "27600"},
        {R"({"t":"hello","name":""})", "player", "27600"},
        {R"({"t":"hello","name":12,"port":0})", "player", "27600"},
        {R"({"t":"hello","name":"p65536","port":65536})", "p65536", "27600"},
        {R"({"t":"hello","name":"pstr","port":"2000"})", "pstr", "27600"},
        {R"({"t":"hello","name":"pfrac","port":2000.5})", "pfrac", "27600"},
        {R"({"t":"hello","name":"pwrap","port":4294969296})", "pwrap", "2000"},  // low 32 bits
        {R"({"t":"hello","name":"pneg","port":-1})", "pneg", "27600"},
        {R"({"t":"hello","name":"pmax","port":65535})", "pmax", "65535"},
        {R"({"t":"hello","name":")" + std::string(40, 'n') + R"("})", std::string(31, 'n'), "27600"},
        {R"({"t":"hello","name":"q\"b\\s"})", R"(q\"b\\s)", "27600"},
        {R"({"t":"hello","name":"Иван"})", "Иван", "27600"},
        {R"({"t":"hello","name":"\u00e9t\u00e9"})", "été", "27600"},
    };
    for (const Case& c : cases) {
        qt::Client client(server->port);
        client.send(c.line + "\n");
        EXPECT_EQ(client.line(), welcomeFor(c.you)) << c.line;
        EXPECT_TRUE(server->waitConsole("would listen on " + c.port)) << c.line;
    }
}

TEST_F(Protocol, SecondHelloIsRefusedAndTheFirstNameStays) {
    qt::Client client(server->port);
    client.hello("first");
    client.sendLine({{"t", "hello"}, {"name", "second"}});
    EXPECT_EQ(client.line(), R"({"msg":"hello was already sent","t":"error"})");
    // The silence shows that the refusal is the whole answer, with no second welcome behind it.
    EXPECT_TRUE(client.quietFor(100));
}

TEST_F(Protocol, TypesOutsideTheCatalogue) {
    qt::Client client(server->port);
    // Before hello the type makes no difference: a missing one, a number and the valid "list" all
    // get the same answer.
    for (const char* line : {R"({"x":1})", R"({"t":5})", R"({"t":"list"})"}) {
        client.send(std::string(line) + "\n");
        EXPECT_EQ(client.line(), R"({"msg":"send hello first","t":"error"})") << line;
    }
    client.hello();
    // After hello a missing type, a number, a wrong capital and an unknown word all count as
    // unknown. They share one connection, so none of them may drop the peer.
    for (const char* line : {R"({"x":1})", R"({"t":5})", R"({"t":"Ping"})", R"({"t":"nope"})"}) {
        client.send(std::string(line) + "\n");
        EXPECT_EQ(client.line(), R"({"msg":"unknown message type","t":"error"})") << line;
    }
}

// What a monitor asks besides the welcome: whether uploads can be written now.
TEST_F(Protocol, HealthAfterHello) {
    qt::Client client(server->port);
    client.send("{\"t\":\"health\"}\n");
    EXPECT_EQ(client.line(), R"({"msg":"send hello first","t":"error"})");
    client.hello();
    client.send("{\"t\":\"health\",\"extra\":1}\n");
    EXPECT_EQ(client.line(), R"({"store":"writable","t":"health"})");
}

TEST_F(Protocol, ListAnswersWithRoomsAndRelayFigures) {
    qt::Client client(server->port);
    client.hello();
    client.send("{\"t\":\"list\"}\n");
    // The same relay and room figures as in the welcome, so a client can refresh them without
    // connecting again.
    EXPECT_EQ(client.line(), R"({"relay":{"max":10,"used":0},"rooms":[],"t":"rooms"})");
}

TEST_F(Protocol, LinesThatAreNotObjects) {
    qt::Client client(server->port);
    client.hello();
    // Valid JSON of another kind, text after a complete object, a cut-off object, a comment and a
    // byte that is not UTF-8 are all refused alike. The lone tab is answered too, whereas the
    // framing test shows that a line of spaces is passed over.
    for (const char* line : {"[1,2]", "\"hello\"", "42", "null", "{\"t\":\"ping\"} x", "\t", "{",
                             "{\"t\":\"ping\"} // comment", "{\"name\":\"a\xff\"}"}) {
        client.send(std::string(line) + "\n");
        EXPECT_EQ(client.line(), NOT_OBJECT) << line;
    }
    // A ping at the end proves that the connection survived and that each bad line drew exactly
    // one answer.
    client.send("{\"t\":\"ping\"}\n");
    EXPECT_EQ(client.line(), PONG);
}

TEST_F(Protocol, FramingOfSplitJoinedAndPaddedLines) {
    qt::Client client(server->port);
    client.hello();
    // One byte per send, with a pause after each, makes the server put a line together from many
    // receives.
    for (char c : std::string("{\"t\":\"ping\"}\n")) {
        client.send(std::string(1, c));
        usleep(2000);
    }
    EXPECT_EQ(client.line(), PONG);
    client.send("{\"t\":\"ping\"}\n{\"t\":\"ping\"}\n");
    EXPECT_EQ(client.line(), PONG);
    EXPECT_EQ(client.line(), PONG);
    // Two pings and three blank lines: carriage returns and spaces at the end of a line are
    // dropped, and a line left empty gets no answer. Hence two pongs and then silence.
    client.send("{\"t\":\"ping\"}\r\n{\"t\":\"ping\"}  \r \n    \n\n\r\n");
    EXPECT_EQ(client.line(), PONG);
    EXPECT_EQ(client.line(), PONG);
    EXPECT_TRUE(client.quietFor(150));
}

TEST_F(Protocol, EightThousandOneHundredNinetyTwoBytesAreHeldOneMoreDrops) {
    qt::Client client(server->port);
    client.hello("long");
    // The opening brace keeps the text from being a blank line. Four chunks of 2048 make exactly
    // 8192 bytes without a newline, which the server holds in silence; the closing brace is byte
    // 8193 and brings the error and the close.
    std::string held(8192, ' ');
    held[0] = '{';
    for (size_t sent = 0; sent < held.size(); sent += 2048) {
        client.send(held.substr(sent, 2048));
        usleep(20000);  // one receive per chunk, so the limit is tested on the tail alone
    }
    EXPECT_TRUE(client.quietFor(200));
    client.send("}");
    std::vector<std::string> lines;
    EXPECT_TRUE(client.closedWithin(3000, &lines));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"msg":"a line longer than 8192 bytes -- dropping the peer","t":"error"})");
    EXPECT_TRUE(server->waitConsole("  !! a line longer than 8192 bytes -- dropping the peer"));
    EXPECT_TRUE(server->waitConsole("peer 'long' (127.0.0.1) disconnected"));
}

TEST_F(Protocol, LongestLineThatIsNeverRefused) {
    qt::Client client(server->port);
    client.hello();
    // The text around the padding takes 22 bytes, 19 before it and 3 after it with the newline, so
    // 6122 letters make a line of 6144 bytes. A change to the keys must change the 22 as well,
    // which the size check below enforces.
    std::string line = "{\"t\":\"ping\",\"pad\":\"" + std::string(8192 - 2048 - 22, 'x') + "\"}\n";
    ASSERT_EQ(line.size(), 8192u - 2048u);
    client.send(line);
    EXPECT_EQ(client.line(), PONG);
}

TEST_F(Protocol, PipeAfterHelloClosesTheConnection) {
    qt::Client client(server->port);
    client.hello("piper");
    // Both lines go out in one send, so the ping can already be waiting at the server when the
    // pipe is refused.
    client.send("{\"t\":\"pipe\",\"tok\":\"0123456789abcdef\"}\n{\"t\":\"ping\"}\n");
    std::vector<std::string> lines;
    EXPECT_TRUE(client.closedWithin(3000, &lines));
    ASSERT_EQ(lines.size(), 1u);  // the ping after it is never answered
    EXPECT_EQ(lines[0], R"({"msg":"not allowed here","t":"error"})");
}

TEST_F(Protocol, PeerThatLeavesBeforeHelloIsShownWithoutAName) {
    // The console belongs to the whole suite, so the test counts from what is already there
    // instead of looking for the text alone.
    size_t before = server->countConsole("peer '?' (127.0.0.1) disconnected");
    {
        // The inner block ends the client's life, and with it the connection, before the wait
        // below begins.
        qt::Client client(server->port);
        ASSERT_TRUE(client.connected());
        EXPECT_TRUE(server->waitConsole("connection from 127.0.0.1 (slot"));
    }
    // The server notices the close a little later, so the count is polled for up to 3 s. The check
    // after the loop then asks for exactly one more line, which also catches a disconnect reported
    // twice.
    uint64_t deadline = qt::nowMs() + 3000;
    while (server->countConsole("peer '?' (127.0.0.1) disconnected") == before && qt::nowMs() < deadline)
        usleep(10000);
    EXPECT_EQ(server->countConsole("peer '?' (127.0.0.1) disconnected"), before + 1);
}
