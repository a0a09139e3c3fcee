// The relay carrier against the real server: handshake, carrying, refusals,
// numbering, the joiner's-end limit, the host-answer time-out and the tear-down.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/harness.h"
#include "tests/support/rooms.h"

namespace {

using namespace rt;

// These refusals are compared as whole serialized lines, so the alphabetical key order, the
// spacing and the message text are all part of what is checked.
const char* const BAD_TOKEN = R"x({"code":"pipe","msg":"the relay token is not valid (any more)","t":"error"})x";
const char* const NOBODY_WAITING =
    R"x({"code":"pipe","msg":"no joiner is waiting for that pipe (it may have given up)","t":"error"})x";
const char* const DISCONNECTED = "peer '?' (127.0.0.1) disconnected";
// This must stay equal to the server's own limit. The ninth-end test below does not use it: it
// reaches the same eight as three linked plus five waiting joiner's ends.
constexpr size_t MAX_PIPES_PER_ROOM = 8;

// The only line the connection gets before it is closed.
void expectRefusedWith(qt::Client& client, const std::string& error) {
    // Collecting what was read up to the close and comparing it with a one-element vector makes a
    // missing error, a second line or a different text fail, not just a connection left open.
    std::vector<std::string> lines;
    EXPECT_TRUE(client.closedWithin(3000, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{error});
}

// Declaration order matters here: the server must run before its port is used, createRelayRoom
// fills code before joinRoom reads it, and the joiner's set-up is handed the existing host.
// Destruction runs backwards, so both members go before the server does. Each test gets a fresh
// fixture, and therefore a fresh server whose pipe numbers and console start anew.
struct RelayRoomFixture : ::testing::Test {
    qt::Server server{std::vector<std::string>{}};
    std::string code;
    Member host = createRelayRoom(server.port, "hostess", code);
    Member joiner = joinRoom(server.port, "joiner", code, {&host});

    // The room already exists when this runs. A fatal failure here keeps the test body from
    // running with unusable tokens; the 15 and 17 character cases further down also depend on the
    // length being exactly 16.
    void SetUp() override {
        ASSERT_EQ(host.token.size(), 16u);
        ASSERT_EQ(joiner.token.size(), 16u);
        ASSERT_NE(host.token, joiner.token);
    }
};

TEST_F(RelayRoomFixture, HandshakeThenMegabytesBothWaysAtOnceByteForByte) {
    Pipe pipe;
    // askForPipe gives the number the host was sent, and the other tests treat 0 as failure.
    // Exactly 1 can be expected because this is the first pipe of a fresh server.
    ASSERT_EQ(askForPipe(server.port, host, joiner, pipe), 1u);
    EXPECT_TRUE(server.waitConsole("room " + code + ": 'joiner' asks for pipe 1"));
    EXPECT_TRUE(pipe.joinerEnd->quietFor(200));  // nothing is sent to a waiting end

    // The host's end is dialled by hand rather than through openPipe, so that the joiner's silence
    // before this point and the "piped" line on each end can be checked separately.
    pipe.hostEnd = std::make_unique<qt::Client>(server.port);
    pipe.hostEnd->sendLine({{"t", "pipe"}, {"tok", host.token}, {"id", 1}});
    EXPECT_EQ(pipe.joinerEnd->line(), R"({"t":"piped"})");
    EXPECT_EQ(pipe.hostEnd->line(), R"({"t":"piped"})");
    EXPECT_TRUE(server.waitConsole("room " + code + ": pipe 1 up ('joiner' <-> host)"));

    // The payloads are 1572871 and 1048579 bytes. Neither is a multiple of a round block size, so
    // a lost tail shows, and the differing lengths expose swapped directions.
    const std::string up = randomBytes(1536 * 1024 + 7, 1);
    const std::string down = randomBytes(1024 * 1024 + 3, 2);
    std::string atHost, atJoiner;
    ASSERT_TRUE(exchange(*pipe.joinerEnd, *pipe.hostEnd, up, down, atJoiner, atHost, 30000));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of random bytes, which
    // EXPECT_EQ would try to do.
    EXPECT_TRUE(atHost == up) << "the host's end received different bytes";
    EXPECT_TRUE(atJoiner == down) << "the joiner's end received different bytes";
    // Nothing extra: no line of the protocol ever leaks into a linked pipe.
    EXPECT_TRUE(pipe.hostEnd->quietFor(200));
    EXPECT_TRUE(pipe.joinerEnd->quietFor(200));
}

TEST_F(RelayRoomFixture, EveryRefusedPipeGetsItsErrorAndIsClosed) {
    // This produces a number that was valid once. The wait for the disconnect line is needed
    // because the close travels on its own connection: without it, a later request could reach the
    // server while the end still counts as waiting.
    Pipe closedPipe;
    ASSERT_NE(askForPipe(server.port, host, joiner, closedPipe), 0u);
    closedPipe.joinerEnd->close();
    ASSERT_TRUE(server.waitCount(DISCONNECTED, 1));

    struct Case {
        const char* what;
        std::function<json()> message;
        std::string error;
    };
    // The lambdas capture these two by reference, so they have to outlive the case table and the
    // loop that calls it.
    const std::string hostToken = host.token;
    const uint32_t gone = closedPipe.id;
    // The token is judged before the id: a bad token gives BAD_TOKEN even when the id is missing
    // too, while the host's valid token with an unusable id gives NOBODY_WAITING. The numeric
    // token has 16 digits, so its type is wrong and not its length. 2^32 + 99 is computed in 64
    // bits and reduces to 99, a number no pipe has here.
    const Case cases[] = {
        {"no token", [] { return json{{"t", "pipe"}}; }, BAD_TOKEN},
        {"token not a string", [] { return json{{"t", "pipe"}, {"tok", 1234567890123456}}; }, BAD_TOKEN},
        {"15 characters", [&] { return json{{"t", "pipe"}, {"tok", hostToken.substr(0, 15)}}; }, BAD_TOKEN},
        {"17 characters", [&] { return json{{"t", "pipe"}, {"tok", hostToken + "0"}}; }, BAD_TOKEN},
        {"nobody's token", [] { return json{{"t", "pipe"}, {"tok", "0123456789abcdef"}}; }, BAD_TOKEN},
        {"id 0", [&] { return json{{"t", "pipe"}, {"tok", hostToken}, {"id", 0}}; }, NOBODY_WAITING},
        {"no id", [&] { return json{{"t", "pipe"}, {"tok", hostToken}}; }, NOBODY_WAITING},
        {"negative id", [&] { return json{{"t", "pipe"}, {"tok", hostToken}, {"id", -1}}; }, NOBODY_WAITING},
        {"id as text", [&] { return json{{"t", "pipe"}, {"tok", hostToken}, {"id", "1"}}; }, NOBODY_WAITING},
        {"fractional id", [&] { return json{{"t", "pipe"}, {"tok", hostToken}, {"id", 1.0}}; }, NOBODY_WAITING},
        {"id 2^32 + pipe", [&] { return json{{"t", "pipe"}, {"tok", hostToken}, {"id", 4294967296u + 99}}; },
         NOBODY_WAITING},
        {"closed joiner's end",
         [&] { return json{{"t", "pipe"}, {"tok", hostToken}, {"id", gone}}; }, NOBODY_WAITING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The server is shared by the cases, so each one measures from its own baseline. Waiting
        // for the message first lets the console catch up; the count then proves that exactly one
        // error was printed.
        size_t errorsBefore = server.countConsole("  !! ");
        qt::Client connection(server.port);
        connection.sendLine(c.message());
        expectRefusedWith(connection, c.error);
        json error = json::parse(c.error);
        EXPECT_TRUE(server.waitConsole("  !! " + error["msg"].get<std::string>()));
        EXPECT_EQ(server.countConsole("  !! "), errorsBefore + 1);
    }
    // None of it reached the host.
    EXPECT_TRUE(host.signaling->quietFor(200));
}

// The token is valid, so the refusal comes from the earlier "hello" on the same connection. This
// error has no "code" key, unlike the pipe errors, and no request may have been logged for the
// room.
TEST_F(RelayRoomFixture, PipeAfterHelloIsNotAllowedHere) {
    qt::Client greeted(server.port);
    greeted.hello("late", 27600);
    greeted.sendLine({{"t", "pipe"}, {"tok", joiner.token}});
    expectRefusedWith(greeted, R"({"msg":"not allowed here","t":"error"})");
    EXPECT_TRUE(server.waitConsole("  !! not allowed here"));
    EXPECT_EQ(server.countConsole("asks for pipe"), 0u);
}

TEST_F(RelayRoomFixture, SecondPipeLineInTheSameReadIsNotAllowedHere) {
    // It arrives in the same read, when the connection already waits as a joiner's end:
    // still framed as a line, and a pipe end may not send "pipe".
    qt::Client twice(server.port);
    // Both lines go out in one send so that they can arrive in one receive. The first is accepted,
    // which the host's "pipe" request proves; the second meets a connection that is already a
    // waiting end. One "asks for pipe" in the console shows that the repeat opened nothing.
    std::string line = json{{"t", "pipe"}, {"tok", joiner.token}}.dump() + "\n";
    twice.send(line + line);
    ASSERT_TRUE(awaitType(*host.signaling, "pipe"));
    expectRefusedWith(twice, R"({"msg":"not allowed here","t":"error"})");
    EXPECT_EQ(server.countConsole("asks for pipe"), 1u);
}

// The "rooms" answer is awaited because the token is then presented on a different connection,
// which could otherwise overtake the "leave". The test still holds the old token string, but the
// server no longer accepts it.
TEST_F(RelayRoomFixture, TokenOfAPeerThatLeftItsRoomIsNotValid) {
    joiner.signaling->sendLine({{"t", "leave"}});
    ASSERT_TRUE(awaitType(*joiner.signaling, "rooms"));
    qt::Client connection(server.port);
    connection.sendLine({{"t", "pipe"}, {"tok", joiner.token}});
    expectRefusedWith(connection, BAD_TOKEN);
}

// The joiner is a room member again when the old token is tried, so being in some room is not
// enough: the new room is "direct", and the token from the relay room stays invalid. Awaiting
// "joined" makes sure the new membership is in place before the attempt.
TEST_F(RelayRoomFixture, OldTokenOpensNothingFromARoomOfAnotherTransport) {
    joiner.signaling->sendLine({{"t", "leave"}});
    ASSERT_TRUE(awaitType(*joiner.signaling, "rooms"));
    std::string directCode;
    Member other = greeted(server.port, "direct host");
    other.signaling->sendLine({{"t", "create"}, {"tr", "direct"}});
    auto joined = awaitType(*other.signaling, "joined");
    ASSERT_TRUE(joined);
    awaitType(*other.signaling, "room");
    joiner.signaling->sendLine({{"t", "join"}, {"room", joined->value("id", "")}});
    ASSERT_TRUE(awaitType(*joiner.signaling, "joined"));

    qt::Client connection(server.port);
    connection.sendLine({{"t", "pipe"}, {"tok", joiner.token}});
    expectRefusedWith(connection, BAD_TOKEN);
    EXPECT_EQ(server.countConsole("asks for pipe"), 0u);
}

// 4294967296 + 1 leaves 1 modulo 2^32, the number of the waiting pipe, so the link succeeds. The
// refusal table holds the counterpart, where the remainder matches nobody.
TEST_F(RelayRoomFixture, HostsIdIsTakenModulo2To32) {
    Pipe pipe;
    ASSERT_EQ(askForPipe(server.port, host, joiner, pipe), 1u);
    pipe.hostEnd = std::make_unique<qt::Client>(server.port);
    pipe.hostEnd->sendLine({{"t", "pipe"}, {"tok", host.token}, {"id", 4294967296u + 1}});
    EXPECT_EQ(pipe.hostEnd->line(), R"({"t":"piped"})");
    EXPECT_EQ(pipe.joinerEnd->line(), R"({"t":"piped"})");
}

// The counter belongs to the server and not to the room: room A gets 1, room B gets 2, and A
// continues with 3. The order of the three askForPipe calls is what fixes these numbers.
TEST(Relay, PipeNumbersCountFromOneAcrossRooms) {
    qt::Server server{std::vector<std::string>{}};
    std::string codeA, codeB;
    Member hostA = createRelayRoom(server.port, "ann", codeA);
    Member joinerA = joinRoom(server.port, "al", codeA, {&hostA});
    Member hostB = createRelayRoom(server.port, "bea", codeB);
    Member joinerB = joinRoom(server.port, "bo", codeB, {&hostB});
    Pipe p1, p2, p3;
    EXPECT_EQ(askForPipe(server.port, hostA, joinerA, p1), 1u);
    EXPECT_EQ(askForPipe(server.port, hostB, joinerB, p2), 2u);
    EXPECT_EQ(askForPipe(server.port, hostA, joinerA, p3), 3u);
    EXPECT_TRUE(server.waitConsole("room " + codeA + ": 'al' asks for pipe 1"));
    EXPECT_TRUE(server.waitConsole("room " + codeB + ": 'bo' asks for pipe 2"));
    EXPECT_TRUE(server.waitConsole("room " + codeA + ": 'al' asks for pipe 3"));
}

// The limit is per room and counts joiner's ends, waiting or linked. With three host's ends there
// are eleven pipe connections in the room before the ninth joiner's end is tried, and only eight
// of them count.
TEST_F(RelayRoomFixture, NinthJoinersEndIsRefusedAndHostsEndsDoNotCount) {
    Member second = joinRoom(server.port, "second", code, {&host, &joiner});
    std::vector<Pipe> pipes;
    for (int i = 0; i < 3; ++i) {  // three linked: three host's ends besides the joiner's
        pipes.push_back(openPipe(server.port, host, i == 0 ? second : joiner));
        ASSERT_TRUE(pipes.back().linked);
    }
    // The waiting ends alternate between the members: joiner, second, joiner, second, joiner. With
    // the linked ones, second holds three and joiner five, so the ninth, sent with second's token,
    // is refused for the room's total and not for its owner's share.
    for (int i = 0; i < 5; ++i) {  // five waiting: eight joiner's ends in the room
        pipes.emplace_back();
        ASSERT_NE(askForPipe(server.port, host, i % 2 ? second : joiner, pipes.back()), 0u);
    }
    qt::Client ninth(server.port);
    ninth.sendLine({{"t", "pipe"}, {"tok", second.token}});
    expectRefusedWith(ninth, R"({"code":"pipe","msg":"too many pipes for this room","t":"error"})");
    EXPECT_TRUE(host.signaling->quietFor(200));  // the host was not asked

    ASSERT_TRUE(server.waitCount(DISCONNECTED, 1));  // the refused ninth
    // The refused ninth has to be logged before this baseline is taken. Otherwise its late line
    // could be mistaken for the waiting end closed next, and the new request might come before
    // that place is free.
    size_t gone = server.countConsole(DISCONNECTED);
    pipes.back().joinerEnd->close();  // one waiting end gives up: room for another
    ASSERT_TRUE(server.waitCount(DISCONNECTED, gone + 1));
    Pipe again;
    EXPECT_NE(askForPipe(server.port, host, joiner, again), 0u);
}

// Silence for 14500 ms and a close within the next 2500 ms put the time-out between about 14.5 and
// 17 seconds after the request. The host's late answer must then be refused, which shows that the
// number died with the waiting end.
TEST_F(RelayRoomFixture, HostThatNeverAnswersTimesTheJoinersEndOut) {
    Pipe pipe;
    ASSERT_NE(askForPipe(server.port, host, joiner, pipe), 0u);
    EXPECT_TRUE(pipe.joinerEnd->quietFor(14500));
    std::vector<std::string> lines;
    EXPECT_TRUE(pipe.joinerEnd->closedWithin(2500, &lines));
    EXPECT_EQ(lines, std::vector<std::string>{
                         R"({"code":"pipe","msg":"the host did not answer in time","t":"error"})"});
    EXPECT_TRUE(server.waitConsole("  !! the host did not answer in time"));

    qt::Client late(server.port);
    late.sendLine({{"t", "pipe"}, {"tok", host.token}, {"id", pipe.id}});
    expectRefusedWith(late, NOBODY_WAITING);
}

TEST_F(RelayRoomFixture, ClosingEitherEndClosesTheOtherPartnersLineFirst) {
    const std::string joinersLine = "peer '?' (127.0.0.2) disconnected";
    const std::string hostsLine = "peer '?' (127.0.0.1) disconnected";
    for (bool closeJoinersEnd : {true, false}) {
        SCOPED_TRACE(closeJoinersEnd ? "joiner's end closed" : "host's end closed");
        Pipe pipe;
        pipe.joinerEnd = std::make_unique<qt::Client>(server.port, "127.0.0.2");
        ASSERT_TRUE(pipe.joinerEnd->connected());
        pipe.joinerEnd->sendLine({{"t", "pipe"}, {"tok", joiner.token}});
        auto request = awaitType(*host.signaling, "pipe");
        ASSERT_TRUE(request);
        pipe.hostEnd = std::make_unique<qt::Client>(server.port);
        pipe.hostEnd->sendLine({{"t", "pipe"}, {"tok", host.token}, {"id", (*request)["id"]}});
        ASSERT_EQ(pipe.joinerEnd->line(), R"({"t":"piped"})");
        ASSERT_EQ(pipe.hostEnd->line(), R"({"t":"piped"})");

        // The console is shared by both rounds, so its length is noted before the close and only
        // the text after it is examined.
        size_t before = server.console().size();
        qt::Client& closed = closeJoinersEnd ? *pipe.joinerEnd : *pipe.hostEnd;
        qt::Client& other = closeJoinersEnd ? *pipe.hostEnd : *pipe.joinerEnd;
        closed.close();
        EXPECT_TRUE(other.closedWithin(3000));
        // The closed end's own line is expected last, so once it has appeared its partner's line
        // should already be in the text copied below.
        ASSERT_TRUE(server.waitConsole(closeJoinersEnd ? joinersLine : hostsLine));
        EXPECT_TRUE(host.signaling->quietFor(100));
        std::string lines = server.console().substr(before);
        const std::string& first = closeJoinersEnd ? hostsLine : joinersLine;
        const std::string& second = closeJoinersEnd ? joinersLine : hostsLine;
        size_t at = lines.find(first);
        EXPECT_NE(at, std::string::npos) << lines;
        EXPECT_NE(lines.find(second, at), std::string::npos) << lines;
        // Exactly two disconnects are allowed, whatever their address or name, so a doubled line
        // or a member dropped along with the pipe fails too.
        size_t count = 0;
        for (size_t p = lines.find("disconnected"); p != std::string::npos; p = lines.find("disconnected", p + 1))
            ++count;
        EXPECT_EQ(count, 2u) << lines;
        server.waitConsole("\x01", 50);  // the next case starts from a settled console
    }
    // The members themselves are untouched.
    host.signaling->sendLine({{"t", "ping"}});
    EXPECT_EQ(host.signaling->line(), R"({"t":"pong"})");
}

// Both ways of leaving run in the same room, so each round must clear away what it added. The
// joiners other than the fixture's own are gone by the end of a round, which is why the second
// round greets only host and joiner again.
TEST_F(RelayRoomFixture, JoinerLeavingClosesItsOwnPipesOnly) {
    for (bool byLeave : {true, false}) {
        SCOPED_TRACE(byLeave ? "leave" : "disconnect");
        Member other = joinRoom(server.port, byLeave ? "stayer" : "stayer2", code, {&host, &joiner});
        Member leaving = joinRoom(server.port, "leaver", code, {&host, &joiner, &other});
        Pipe kept = openPipe(server.port, host, other);
        Pipe a = openPipe(server.port, host, leaving);
        Pipe b = openPipe(server.port, host, leaving);
        Pipe waiting;
        ASSERT_TRUE(kept.linked && a.linked && b.linked);
        ASSERT_NE(askForPipe(server.port, host, leaving, waiting), 0u);

        if (byLeave) {
            leaving.signaling->sendLine({{"t", "leave"}});
        } else {
            leaving.signaling->close();
        }
        // These are two linked pipes with two ends each, plus one waiting end without a partner:
        // five connections that must close although their games did nothing.
        for (qt::Client* end : {a.joinerEnd.get(), a.hostEnd.get(), b.joinerEnd.get(), b.hostEnd.get(),
                                waiting.joinerEnd.get()})
            EXPECT_TRUE(end->closedWithin(3000));
        std::string x = randomBytes(5000, 3), y = randomBytes(7000, 4), gotX, gotY;
        EXPECT_TRUE(exchange(*kept.joinerEnd, *kept.hostEnd, x, y, gotY, gotX, 5000));
        EXPECT_TRUE(gotX == x && gotY == y);
        // The "relayed" total is printed when a room ends, so its absence shows that the room
        // outlived the joiner who left.
        EXPECT_FALSE(server.console().find("relayed") != std::string::npos);  // the room goes on

        // Only the relay lines of this test: the other joiner and its pipe go now.
        other.signaling->sendLine({{"t", "leave"}});
        EXPECT_TRUE(kept.joinerEnd->closedWithin(3000));
        EXPECT_TRUE(kept.hostEnd->closedWithin(3000));
    }
}

TEST_F(RelayRoomFixture, HostLeavingClosesEveryPipeOfTheRoomAndPrintsTheTotal) {
    Member second = joinRoom(server.port, "second", code, {&host, &joiner});
    Pipe p1 = openPipe(server.port, host, joiner);
    Pipe p2 = openPipe(server.port, host, second);
    Pipe waiting;
    ASSERT_TRUE(p1.linked && p2.linked);
    ASSERT_NE(askForPipe(server.port, host, second, waiting), 0u);
    std::string got1, got2, got3, got4;
    // The total is the sum over both pipes and both directions: 40960 + 10240 + 1024 + 0 = 52224
    // bytes, which is exactly 51 * 1024. The expected "51 KB" therefore does not depend on
    // rounding.
    ASSERT_TRUE(exchange(*p1.joinerEnd, *p1.hostEnd, randomBytes(40960, 5), randomBytes(10240, 6), got1, got2, 5000));
    ASSERT_TRUE(exchange(*p2.joinerEnd, *p2.hostEnd, randomBytes(1024, 7), "", got3, got4, 5000));

    host.signaling->sendLine({{"t", "leave"}});
    for (qt::Client* end : {p1.joinerEnd.get(), p1.hostEnd.get(), p2.joinerEnd.get(), p2.hostEnd.get(),
                            waiting.joinerEnd.get()})
        EXPECT_TRUE(end->closedWithin(3000));
    EXPECT_EQ(awaitType(*joiner.signaling, "closed").value_or(json()).dump(),
              R"({"msg":"the host left the room","t":"closed"})");
    // "destroyed" is the last line of the tear-down, so waiting for it first means the lines
    // compared by position below have been printed. The order required is five disconnects, then
    // the total, then the destruction.
    ASSERT_TRUE(server.waitConsole("destroyed -- host 'hostess' left"));
    const std::string& console = server.console();
    size_t total = console.find("room " + code + ": relayed 51 KB in total");
    size_t destroyed = console.find("room " + code + " destroyed -- host 'hostess' left");
    ASSERT_NE(total, std::string::npos) << console;
    EXPECT_LT(total, destroyed);
    EXPECT_EQ(server.countConsole(DISCONNECTED), 5u);  // all before the room's lines
    EXPECT_LT(console.rfind(DISCONNECTED), total);
}

// With a rate of 0 nothing is refilled and the room lives on its initial budget of 3145728 bytes,
// which is 3 MiB. The 4 MiB offered here exceed it by 1 MiB, so exchange has to run into its time
// limit and return false.
TEST(Relay, WithoutRefillARoomCarriesItsBurstThenStalls) {
    qt::Server server{std::vector<std::string>{"--relay-kbps", "0"}};
    std::string code;
    Member host = createRelayRoom(server.port, "host", code);
    Member joiner = joinRoom(server.port, "joiner", code, {&host});
    Pipe pipe = openPipe(server.port, host, joiner);
    ASSERT_TRUE(pipe.linked);
    std::string up = randomBytes(4 * 1024 * 1024, 8), atHost, atJoiner;
    // Cannot complete: it stops when the budget is spent.
    EXPECT_FALSE(exchange(*pipe.joinerEnd, *pipe.hostEnd, up, "", atJoiner, atHost, 2500));
    // A read is never cut short, so the last one may overdraw by less than one read.
    EXPECT_GE(atHost.size(), 3145728u);
    // This allows an overdraft of at most 16383 bytes. The comparison after it checks that what
    // did arrive is an unbroken prefix of what was sent.
    EXPECT_LT(atHost.size(), 3145728u + 16384u);
    EXPECT_TRUE(up.compare(0, atHost.size(), atHost) == 0);
}

// An end that is not read (its room's budget is spent) is still watched for its
// hang-up: when its game closes it, both ends go, and their descriptors and the
// pipe's place among the room's eight are free again before the room ends.
TEST(Relay, AThrottledEndThatClosesFreesItsDescriptorAndItsPlace) {
    qt::Server server{std::vector<std::string>{"--relay-kbps", "0"}};
    std::string code;
    Member host = createRelayRoom(server.port, "host", code);
    Member joiner = joinRoom(server.port, "joiner", code, {&host});
    // The baseline is taken once both members are connected and before the pipe exists, so any
    // difference later comes from the pipe's two sockets.
    int before = qt::openDescriptors(server.pid);
    Pipe pipe = openPipe(server.port, host, joiner);
    ASSERT_TRUE(pipe.linked);
    // The host's game spends the budget, so both ends are throttled. (The joiner's end
    // sends nothing: a close behind unsent bytes would wait at a zero window.)
    std::string down = randomBytes(4 * 1024 * 1024, 10), atHost, atJoiner;
    // The last two arguments are the byte counts to wait for at the joiner's and at the host's
    // end. Without them the call would wait for all 4 MiB, which cannot arrive; here it succeeds
    // once the 3 MiB budget has come through.
    ASSERT_TRUE(exchange(*pipe.joinerEnd, *pipe.hostEnd, "", down, atJoiner, atHost, 10000, 3145728, 0));
    usleep(200000);  // the last read's overdraft settles; nothing more is carried
    EXPECT_EQ(qt::openDescriptors(server.pid), before + 2);

    // One close must produce two disconnect lines, because the partner goes with it. The
    // descriptor count is compared after that, when both sockets should have been released.
    size_t gone = server.countConsole(DISCONNECTED);
    pipe.joinerEnd->close();
    EXPECT_TRUE(server.waitCount(DISCONNECTED, gone + 2));
    EXPECT_TRUE(pipe.hostEnd->closedWithin(3000));
    EXPECT_EQ(qt::openDescriptors(server.pid), before);

    // All eight places are free while the room goes on.
    std::vector<Pipe> more(MAX_PIPES_PER_ROOM);
    // If the dead pipe still held a place, the eighth of these requests would be refused.
    for (Pipe& next : more) EXPECT_NE(askForPipe(server.port, host, joiner, next), 0u);
    EXPECT_EQ(server.countConsole("too many pipes for this room"), 0u);
}

// The very high rate rules out the budget as the cause of a stall, so what stops the sender can
// only be the host's end not being read.
TEST(Relay, ReceiverThatStopsReadingLosesNothing) {
    qt::Server server{std::vector<std::string>{"--relay-kbps", "2000000000"}};
    std::string code;
    Member host = createRelayRoom(server.port, "host", code);
    Member joiner = joinRoom(server.port, "joiner", code, {&host});
    Pipe pipe = openPipe(server.port, host, joiner);
    ASSERT_TRUE(pipe.linked);
    // Fill until the sender's socket will take no more: the server has stopped
    // reading the joiner's end because the host's end does not drain.
    const std::string up = randomBytes(16 * 1024 * 1024, 9);
    int fd = pipe.joinerEnd->fd;
    // A blocking send would hang here once the buffers are full. Non-blocking mode turns that into
    // a failed call, which the loop can time.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t sent = 0;
    uint64_t deadline = qt::nowMs() + 5000;
    // The loop ends after 500 ms without progress, or after 5 seconds at the latest. Each accepted
    // piece restarts the 500 ms, so a short pause while the server moves data on is not taken for
    // the final stall.
    for (uint64_t quietSince = qt::nowMs(); qt::nowMs() < deadline && qt::nowMs() - quietSince < 500;) {
        ssize_t n = ::send(fd, up.data() + sent, up.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += size_t(n);
            quietSince = qt::nowMs();
        } else {
            usleep(10000);
        }
    }
    EXPECT_LT(sent, up.size()) << "back-pressure never reached the sender";
    std::string atHost, atJoiner;
    // Only the unsent rest is handed over, but the host's end must receive up.size() bytes: those
    // already accepted by send are still in socket or server buffers and come first. Comparing the
    // whole stream shows that nothing was lost or reordered at the stall.
    ASSERT_TRUE(exchange(*pipe.joinerEnd, *pipe.hostEnd, up.substr(sent), "", atJoiner, atHost, 20000, 0, up.size()));
    EXPECT_TRUE(atHost == up);
}

}  // namespace

namespace {

// With a limit of 3 and one relay room open, the greeting and the answer to "list" must both
// report the same pair. The match covers the whole "relay" object, so its key order counts as
// well.
TEST(Relay, WelcomeAndListCountTheRelayRoomsInUse) {
    qt::Server server{std::vector<std::string>{"--relay-rooms", "3"}};
    std::string code;
    rt::Member host = rt::createRelayRoom(server.port, "host", code);
    ASSERT_FALSE(code.empty());
    qt::Client newcomer(server.port);
    std::string welcome = newcomer.hello("newcomer", 27600);
    EXPECT_NE(welcome.find(R"("relay":{"max":3,"used":1})"), std::string::npos) << welcome;
    newcomer.sendLine({{"t", "list"}});
    std::string list = newcomer.line().value_or("");
    EXPECT_NE(list.find(R"("relay":{"max":3,"used":1})"), std::string::npos) << list;
}

}  // namespace

namespace {

// Lines that arrive in the same receive as a "pipe" line are never dispatched: the
// first one that is not blank gets "not allowed here" (written only to an end that
// is not linked yet) and the end is closed. Nothing of them reaches a room or the
// partner's stream.
TEST_F(RelayRoomFixture, LinesSentWithThePipeLineCloseTheEndAndAreNeverDispatched) {
    struct Case {
        const char* name;
        bool hostEnd;       // the lines follow the host's end's "pipe"
        std::string after;  // what follows the "pipe" line in the same send
        bool closed;        // the end is closed for it
    };
    const std::string hello = R"({"t":"hello","name":"smuggler"})";
    const std::string create = R"({"t":"create","name":"smuggled","tr":"relay"})";
    // The blank-line case is the exception: lines of spaces or a bare line end are skipped and the
    // end stays usable. Where two lines follow, the first already closes the end, so "create"
    // after "hello" adds no second error.
    const Case cases[] = {
        {"joiner's end, hello", false, hello + "\n", true},
        {"joiner's end, create", false, hello + "\n" + create + "\n", true},
        {"joiner's end, not JSON", false, "not json\n", true},
        {"joiner's end, blank lines", false, "\r\n  \n", false},
        {"host's end, hello", true, hello + "\n", true},
        {"host's end, create", true, create + "\n", true},
    };
    const std::string refused = R"({"msg":"not allowed here","t":"error"})";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Refusals pile up on the shared server, for example to three before the first host's-end
        // case starts, so each case counts from its own baseline.
        size_t refusals = server.countConsole("  !! not allowed here");
        Pipe pipe;
        pipe.joinerEnd = std::make_unique<qt::Client>(server.port);
        std::string joinerLine = json{{"t", "pipe"}, {"tok", joiner.token}}.dump() + "\n";
        // One send keeps the extra lines together with the "pipe" line. The host still gets its
        // request in the refused cases, because the "pipe" line is handled before what follows it.
        pipe.joinerEnd->send(joinerLine + (c.hostEnd ? "" : c.after));
        auto request = awaitType(*host.signaling, "pipe");
        ASSERT_TRUE(request);
        if (!c.hostEnd) {
            if (c.closed) {
                expectRefusedWith(*pipe.joinerEnd, refused);
                EXPECT_TRUE(server.waitCount("  !! not allowed here", refusals + 1));
                // The host's late answer finds nobody waiting.
                qt::Client late(server.port);
                late.sendLine({{"t", "pipe"}, {"tok", host.token}, {"id", (*request)["id"]}});
                expectRefusedWith(late, NOBODY_WAITING);
            } else {
                EXPECT_TRUE(pipe.joinerEnd->quietFor(200));
                pipe.hostEnd = std::make_unique<qt::Client>(server.port);
                pipe.hostEnd->sendLine({{"t", "pipe"}, {"tok", host.token}, {"id", (*request)["id"]}});
                EXPECT_EQ(pipe.joinerEnd->line(), R"({"t":"piped"})");
                EXPECT_EQ(pipe.hostEnd->line(), R"({"t":"piped"})");
                std::string atHost, atJoiner;
                // Besides showing that the link works, this checks that the skipped blank lines
                // were not kept and forwarded: the host's end must receive exactly "up", with
                // nothing in front of it.
                EXPECT_TRUE(exchange(*pipe.joinerEnd, *pipe.hostEnd, "up", "down", atJoiner, atHost, 3000));
                EXPECT_EQ(atHost, "up");
                EXPECT_EQ(atJoiner, "down");
            }
        } else {
            pipe.hostEnd = std::make_unique<qt::Client>(server.port);
            pipe.hostEnd->send(json{{"t", "pipe"}, {"tok", host.token}, {"id", (*request)["id"]}}.dump() + "\n" +
                               c.after);
            // Both ends were linked and told so; then the host's end is closed, and its
            // partner with it. No error line runs into either stream.
            std::vector<std::string> atHost, atJoiner;
            // Each end must have read "piped" and nothing else before the close. Once linked, an
            // end carries the game's bytes, so the refusal appears in the console and not on the
            // connection.
            EXPECT_TRUE(pipe.hostEnd->closedWithin(3000, &atHost));
            EXPECT_TRUE(pipe.joinerEnd->closedWithin(3000, &atJoiner));
            EXPECT_EQ(atHost, std::vector<std::string>{R"({"t":"piped"})"});
            EXPECT_EQ(atJoiner, std::vector<std::string>{R"({"t":"piped"})"});
            EXPECT_TRUE(server.waitCount("  !! not allowed here", refusals + 1));
        }
        // Nothing was dispatched: no hello, no room, and the relay allowance unchanged.
        EXPECT_EQ(server.countConsole("'smuggler'"), 0u);
        EXPECT_EQ(server.countConsole("'smuggled'"), 0u);
        // The answer to "list" shows the server's state after the case: still one room and one
        // relay place in use, both belonging to the fixture. A dispatched "create" would have
        // raised them to two.
        host.signaling->sendLine({{"t", "list"}});
        auto rooms = awaitType(*host.signaling, "rooms");
        ASSERT_TRUE(rooms);
        EXPECT_EQ((*rooms)["rooms"].size(), 1u);
        EXPECT_EQ((*rooms)["relay"]["used"], 1);
    }
}

}  // namespace
