// The upgrade's handover under load: 150 connections (10 relay rooms, each with its
// host, its joiner and a linked pipe whose two ends carry data both ways, 1 pinging
// bystander and lobby players for the rest) are handed to the same binary several
// times. Per round: the time from the request to "taken" (the new process's console
// line), the admin reply's arrival, the longest gap any relayed game saw, the
// bystander's longest round trip, and the connections cut. Asserts nothing on time.
//
// usage: handover_bench [rounds, default 3]
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "tests/support/admin_client.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"
#include "tests/support/upgrade.h"

namespace {

// The total is fixed and the lobby takes what the rooms leave: 10 rooms of 4 are 40, the bystander
// makes 41, so 109 lobby players connect. From 38 rooms on, the remainder is negative (150 - 152 -
// 1), no lobby player is made and the total passes 150.
constexpr int CONNECTIONS = 150;
constexpr int RELAY_ROOMS = 10;  // 2 signaling connections and 2 pipe ends each
// Ten pipes, two ways, 8 MiB each: 160 MiB cross the relay per round. With HELD_AT at 2 MiB, 6 MiB
// each way are left to flow once the streams resume.
constexpr size_t STREAMED = size_t(8) << 20;  // each way per pipe and round
constexpr size_t HELD_AT = size_t(2) << 20;   // streamed before the request
const std::string PONG = R"({"t":"pong"})";

// Held through a unique_ptr, so that references into a game stay good while the vector of games
// grows.
struct Game {
    rt::Member host, joiner;
    rt::Pipe pipe;
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;
    signal(SIGPIPE, SIG_IGN);
    // Without this, the server left by round 1 would not be our child, and waitExit could not
    // collect its exit status in round 2.
    prctl(PR_SET_CHILD_SUBREAPER, 1);  // each new server is reparented to us
    std::string folder = qt::makeTempDir();
    std::string adminPath = folder + "/admin.sock";
    qt::ServerOptions options = benchServer({"--admin-socket", adminPath, "--relay-kbps", "2000000000",
                                             "--relay-rooms", std::to_string(RELAY_ROOMS), "--max-per-address", "0"});
    qt::Server server(options);

    std::vector<std::unique_ptr<Game>> games;
    for (int i = 0; i < RELAY_ROOMS; ++i) {
        auto game = std::make_unique<Game>();
        std::string code;
        game->host = rt::createRelayRoom(server.port, rt::numbered("H", i), code);
        game->joiner = rt::joinRoom(server.port, rt::numbered("J", i), code, {&game->host});
        game->pipe = rt::openPipe(server.port, game->host, game->joiner);
        if (!game->pipe.linked) {
            fprintf(stderr, "[handover_bench] pipe %d did not link\n", i);
            return 1;
        }
        games.push_back(std::move(game));
    }
    qt::Client bystander(server.port);
    bystander.hello("bystander");
    std::vector<std::unique_ptr<qt::Client>> lobby;
    for (int i = 0; i < CONNECTIONS - RELAY_ROOMS * 4 - 1; ++i) {
        lobby.push_back(std::make_unique<qt::Client>(server.port));
        lobby.back()->hello(rt::numbered("P", i));
    }
    qt::Admin admin(adminPath);
    std::vector<std::string> streamed[2];
    // Every room and direction gets its own number, 100 to 109 and 200 to 209, so that bytes
    // landing in the wrong pipe show up as a mismatch. The same data serves every round.
    for (int i = 0; i < RELAY_ROOMS; ++i) {
        streamed[0].push_back(rt::randomBytes(STREAMED, 100 + i));
        streamed[1].push_back(rt::randomBytes(STREAMED, 200 + i));
    }

    printf("[handover_bench] %d connections (%d relay pipe ends carrying data, 1 pinging bystander), %d rounds, "
           "load average %s\n",
           CONNECTIONS, RELAY_ROOMS * 2, rounds, qt::readFile("/proc/loadavg").substr(0, 14).c_str());
    printf("  goal: taken < 100 ms, longest gap < 150 ms, 0 connections cut "
           "(before: a restart cut all %d, a drain refused newcomers until its games ended)\n",
           CONNECTIONS);
    int failures = 0;
    // Each round upgrades the process the previous one left running, over the same connections;
    // only the streams are new.
    for (int round = 1; round <= rounds; ++round) {
        std::vector<std::unique_ptr<up::Stream>> streams;
        for (int i = 0; i < RELAY_ROOMS; ++i) {
            streams.push_back(std::make_unique<up::Stream>(*games[i]->pipe.joinerEnd, *games[i]->pipe.hostEnd,
                                                           streamed[0][i], streamed[1][i], HELD_AT));
            streams.back()->start();
        }
        for (auto& stream : streams) stream->waitPaused(20000);
        // The bystander pings, one in flight, until the round is over.
        std::atomic<bool> stop{false};
        // Only the pinger thread writes these, so a separate load and store is enough for the
        // maximum. The main thread reads them after the join.
        std::atomic<int> longestPingMs{0}, lostPings{0};
        // The bystander's client belongs to this thread until the join; the main thread must not
        // use it before then.
        std::thread pinger([&] {
            uint64_t deadline = qt::nowMs() + 30000;
            for (int i = 0; i < 100000 && !stop && qt::nowMs() < deadline; ++i) {
                uint64_t sent = qt::nowMs();
                bystander.sendLine({{"t", "ping"}});
                // A timeout yields an empty optional, which never equals PONG, so silence and a
                // wrong line both count as lost.
                if (bystander.line(5000) != PONG) ++lostPings;
                longestPingMs = std::max(longestPingMs.load(), int(qt::nowMs() - sent));
                usleep(1000);
            }
        });
        usleep(50000);
        const pid_t oldPid = server.pid;
        // The console keeps earlier rounds' lines; searching from this offset keeps round 2 from
        // reading round 1's figures.
        size_t consoleBefore = server.console().size();
        uint64_t asked = qt::nowMs();
        admin.send("{\"t\":\"upgrade\"}\n");
        // Resumed before the reply is read, so that data is moving while the server hands over.
        for (auto& stream : streams) stream->resume();
        std::string reply = admin.line(10000);
        uint64_t replied = qt::nowMs();
        int status = -1;
        bool exited = up::waitExit(oldPid, status, 10000);
        std::smatch found;
        std::string console = server.console().substr(consoleBefore);
        std::regex taken(R"(upgraded from [^:]*: ([^\n]*) taken in (\d+) ms)");
        std::regex upgrading(R"(upgrading to [^ ]+ \(pid (\d+)\))");
        server.waitConsole("taken in ", 5000);
        console = server.console().substr(consoleBefore);
        std::string takenMs = std::regex_search(console, found, taken) ? found[2].str() : "?";
        // Taken before the next search overwrites found. A failed search leaves found empty, which
        // gives "?".
        std::string counts = found.size() > 1 ? found[1].str() : "?";
        // The next round's oldPid and the final stop() need the new process. If the line is absent
        // the pid stays the same, and the round fails on that.
        if (std::regex_search(console, found, upgrading)) server.pid = pid_t(atol(found[1].str().c_str()));
        int longestGap = 0, broken = 0;
        for (auto& stream : streams) {
            bool whole = stream->finish(30000);
            longestGap = std::max(longestGap, stream->longestGapMs.load());
            // A pipe counts once even if both directions went wrong; cut then adds 2 for it, one
            // per end.
            if (!whole || stream->aReceived != stream->bSends || stream->bReceived != stream->aSends) ++broken;
        }
        // Stopped only after the streams finish, so the pings span the whole transfer.
        stop = true;
        pinger.join();
        // Every connection still answers: the signaling ones a ping, the pipes above.
        int cut = broken * 2;
        auto answers = [](qt::Client& client) {
            client.sendLine({{"t", "ping"}});
            // Other messages may be queued ahead of the pong, so up to 8 lines are read; a 3 s
            // silence fails at once.
            for (int i = 0; i < 8; ++i) {
                auto line = client.line(3000);
                if (!line) return false;
                if (*line == PONG) return true;
            }
            return false;
        };
        for (auto& game : games) cut += !answers(*game->host.signaling) + !answers(*game->joiner.signaling);
        for (auto& player : lobby) cut += !answers(*player);
        cut += !answers(bystander);
        bool ok = exited && WIFEXITED(status) && WEXITSTATUS(status) == 0 && server.pid != oldPid && cut == 0 &&
                  lostPings == 0 && reply.find("\"t\":\"error\"") == std::string::npos;
        // With exceptions off, a reply that is not JSON parses to a discarded value, which is no
        // object, and the time prints as -1.
        nlohmann::json answer = nlohmann::json::parse(reply, nullptr, false);
        long replyMs = answer.is_object() ? answer.value("ms", -1L) : -1L;
        printf("  round %d: taken in %s ms (console; the reply says %ld ms and came %d ms after the request), longest "
               "relay gap %d ms, bystander's longest ping %d ms (%d lost), %d connections cut, old pid %d exited %d%s\n",
               round, takenMs.c_str(), replyMs, int(replied - asked), longestGap, longestPingMs.load(), lostPings.load(), cut,
               int(oldPid), exited && WIFEXITED(status) ? WEXITSTATUS(status) : -1, ok ? "" : "  ** FAILED");
        if (round == 1) printf("    handed over: %s\n", counts.c_str());
        if (!ok) {
            printf("    reply: %s\n", reply.c_str());
            ++failures;
            break;
        }
    }
    // The admin socket's path lies in this folder, so the server stops before the folder goes.
    server.stop();
    qt::removeTree(folder);
    return failures == 0 ? 0 : 1;
}
