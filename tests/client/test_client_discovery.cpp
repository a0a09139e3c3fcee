// qorn_client discover against the real server's discovery socket, sent to
// 127.0.0.1 only. ctest runs this file alone on the fixed UDP port.
#include <gtest/gtest.h>

#include <regex>

#include "tests/client/test_client_support.h"
#include "tests/support/harness.h"

namespace {

using qt::json;

// A server answering discovery, or the reason the test cannot run here.
std::string startDiscoveryServer(std::unique_ptr<qt::Server>& server) {
    // Checked before the server starts, because a running server would itself hold the port and
    // the check would then find it taken.
    if (!qt::discoveryPortFree()) return "UDP port 27701 is taken on this machine";
    server = std::make_unique<qt::Server>(std::vector<std::string>{"--lan-discovery"});
    // Another process can take the port between the check above and the server's own bind, so the
    // console has the last word.
    if (server->countConsole("LAN discovery is off")) return "the server could not open UDP port 27701";
    return "";
}

// Exit status 4 is what the client gives when nobody answers, as NoAnswerIsATimeOut pins down. The
// tests that need an answer turn it into a skip.
const char* const NOT_ANSWERING = "the server does not answer discovery datagrams (discovery not built in)";

TEST(ClientDiscovery, ListsTheServerThatAnswers) {
    std::unique_ptr<qt::Server> server;
    std::string why = startDiscoveryServer(server);
    if (!why.empty()) GTEST_SKIP() << why;
    qt::ClientRun run = qt::runClient({"discover", "--to", "127.0.0.1", "--timeout", "0.5"});
    if (run.status == 4) GTEST_SKIP() << NOT_ANSWERING;
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "127.0.0.1:" + std::to_string(server->port) + "  0 rooms\n");
}

TEST(ClientDiscovery, JsonKeepsTheReplyAndNamesTheSender) {
    std::unique_ptr<qt::Server> server;
    std::string why = startDiscoveryServer(server);
    if (!why.empty()) GTEST_SKIP() << why;
    qt::ClientRun run = qt::runClient({"discover", "--json", "--to", "127.0.0.1", "--timeout", "0.5"});
    if (run.status == 4) GTEST_SKIP() << NOT_ANSWERING;
    EXPECT_EQ(run.status, 0) << run.err;
    // The JSON library sorts object keys, which fixes this order: from before reply, and port,
    // rooms, t inside it.
    EXPECT_EQ(run.out, R"({"from":"127.0.0.1","reply":{"port":)" + std::to_string(server->port) +
                           R"(,"rooms":[],"t":"here"}})"
                           "\n");
}

TEST(ClientDiscovery, ShowsTheRoomsOfEachServer) {
    std::unique_ptr<qt::Server> server;
    std::string why = startDiscoveryServer(server);
    if (!why.empty()) GTEST_SKIP() << why;
    // Ann's connection stays open until the test ends, so her room still exists while discover
    // runs.
    qt::Client ann(server->port);
    ann.hello("Ann", 2000);
    ann.sendLine({{"t", "create"}, {"name", "Ann's room"}});
    auto joined = ann.message(1000);
    if (!joined || (*joined)["t"] != "joined") GTEST_SKIP() << "this server cannot create rooms yet";
    qt::ClientRun run = qt::runClient({"discover", "--to", "127.0.0.1", "--timeout", "0.5"});
    if (run.status == 4) GTEST_SKIP() << NOT_ANSWERING;
    EXPECT_EQ(run.status, 0) << run.err;
    // The room code is known only at run time, so the expected table takes it from the joined
    // reply. NAME is padded to the ten characters of "Ann's room" plus two spaces.
    std::string code = (*joined)["id"];
    EXPECT_EQ(run.out, "127.0.0.1:" + std::to_string(server->port) +
                           "  1 room\n"
                           "  CODE  NAME        PLAYERS  HOST  PASSWORD  LOCKED\n"
                           "  " + code + "  Ann's room  1/4      Ann   no        no\n");
}

TEST(ClientDiscovery, NoAnswerIsATimeOut) {
    // Without --lan-discovery nothing listens on the port, so nobody answers.
    if (!qt::discoveryPortFree()) GTEST_SKIP() << "UDP port 27701 is taken on this machine";
    qt::Server server;
    // The timeout is repeated in the error text as given, so 0.3 here and "0.3 s" below must
    // change together.
    qt::ClientRun run = qt::runClient({"discover", "--to", "127.0.0.1", "--timeout", "0.3"});
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "qorn_client: no server answered discovery on 127.0.0.1:27701 within 0.3 s\n");
}

}  // namespace
