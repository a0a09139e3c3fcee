// The log store and the drain against players who try to fill, hold or keep them:
//   fill      252 addresses x 12 uploads of 1 byte: how many are saved, how fast, and
//             what the rest are told; the hours the 3000 places take by the rule
//   advances  --logs-max-mb 64, 8 addresses x 8 uploads declaring 2 x 16 MiB that send
//             3 bytes each, then a real 2 MiB upload from another address
//   halfway   1 MiB quota with 700,000 bytes stored, an upload of 700,000: where it is
//             refused, and the bytes sent before
//   room      the operator deletes the stored folder: how soon an upload of 700,000 is
//             saved again
//   link      the log folder moved away and a link to another folder put in its place
//             between two uploads: where the second one is written
//   slow      (not with --quick) a 32 MB upload fed 64 KiB every 55 s, and a 64 KiB one
//             fed 1 byte every 50 s: how long each lives
//   drain     (not with --quick) a drain with an idle relay room, and with an upload of
//             64 KiB begun before it fed 1 byte every 20 s: how long the server stays, its
//             status; and a new upload during the drain
// Every wait is bounded; all traffic goes to 127.0.0.0/8.
//
//   store_bench [--quick | --slow-only]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "tests/support/base64.h"
#include "tests/support/rooms.h"

namespace {

// Compared with whole reply lines, so a reply with an extra field or other spacing counts as not
// ready.
const std::string READY = R"({"t":"logready"})";

// Steady clock, so a change of the system time can't bend a measurement; only differences between
// two calls mean anything.
double seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The sizes are what the upload declares, and nothing here ties them to the bytes sent later.
// advances() depends on that: it declares 32 MiB and sends 3 bytes.
qt::json beginOf(std::vector<std::pair<std::string, int64_t>> files) {
    qt::json list = qt::json::array();
    for (auto& [name, size] : files) list.push_back({{"name", name}, {"size", size}});
    return {{"t", "logbegin"}, {"files", list}};
}

// Base64 grows the data by a third: a full piece of 2600 bytes becomes 3468 characters on the
// line.
qt::json chunkOf(const std::string& bytes) { return {{"t", "logchunk"}, {"d", qt::base64Encode(bytes)}}; }

// The message text of an error line, or the line itself.
std::string textOf(const std::string& line) {
    // With false as the third argument a bad line gives a discarded value instead of an exception,
    // so the "<nothing>" placeholder fails is_object() and comes back unchanged.
    qt::json reply = qt::json::parse(line, nullptr, false);
    if (reply.is_object() && reply.contains("msg")) return reply.value("msg", "");
    return line;
}

// Sends all the bytes in chunks of 2600, then logend; the reply to logend.
std::string sendAll(qt::Client& client, size_t size, char fill) {
    // The last chunk is cut to what is left: 2 MiB goes out as 806 full pieces and one of 1552
    // bytes, and 3 bytes as a single chunk. Nothing is read in between, so a refusal of a chunk
    // would be the line returned here.
    const std::string piece(2600, fill);
    for (size_t at = 0; at < size; at += 2600) client.sendLine(chunkOf(piece.substr(0, std::min<size_t>(2600, size - at))));
    client.sendLine({{"t", "logend"}});
    return client.line(30000).value_or("<nothing>");
}

// Twelve threads share the addresses by stride, 21 each, for 3024 uploads in all, a little over
// the 3000 places. Every upload ends up either in saved or in refusals, keyed by its text.
void fill() {
    qt::Server server(benchServer({"--quiet"}));
    const int ADDRESSES = 252, EACH = 12, THREADS = 12;
    std::atomic<int> saved{0};
    std::mutex lock;
    std::map<std::string, int> refusals;
    // lastSave begins at start, so a run with no saves prints 0.00 s.
    double start = seconds(), lastSave = start;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int a = t; a < ADDRESSES; a += THREADS) {
                // 200 hosts per third number, counted from 1: a = 199 gives 0 and 200 as the last
                // two parts, a = 200 gives 1 and 1.
                std::string source = "127.2." + std::to_string(a / 200) + "." + std::to_string(1 + a % 200);
                qt::Client client(server.port, source.c_str());
                client.hello("filler");
                for (int k = 0; k < EACH; ++k) {
                    client.sendLine(beginOf({{"a.log", 1}}));
                    std::string answer = client.line(10000).value_or("<nothing>");
                    // A refused logbegin skips the chunk and logend, and its own reply is what
                    // gets counted below.
                    if (answer == READY) {
                        client.sendLine(chunkOf("x"));
                        client.sendLine({{"t", "logend"}});
                        answer = client.line(10000).value_or("<nothing>");
                    }
                    // Taken after the network waits, so threads queue for the bookkeeping and not
                    // for each other's uploads. It guards lastSave and refusals, which are plain
                    // variables.
                    std::lock_guard<std::mutex> held(lock);
                    if (answer.find("logsaved") != std::string::npos) {
                        ++saved;
                        lastSave = seconds();
                    } else {
                        ++refusals[textOf(answer)];
                    }
                }
            }
        });
    }
    // After the joins no thread writes any more, so the totals are read without the lock.
    for (std::thread& thread : threads) thread.join();
    double elapsed = seconds() - start;
    printf("fill: %d addresses x %d uploads of 1 byte: %d saved (the last %.2f s in), %.2f s in all\n", ADDRESSES,
           EACH, saved.load(), lastSave - start, elapsed);
    for (auto& [text, count] : refusals) printf("fill:   %d refused \"%s\"\n", count, text.c_str());
    // Worked out, not measured: (3000 - 120) x 36 / 3600 = 28.8 hours.
    printf("fill: by the rule, 3000 places from empty take %.1f hours however many addresses send "
           "(120 at once, then one every 36 s); one address saves at most 3 an hour\n",
           (3000.0 - 120.0) * 36.0 / 3600.0);
}

// Uploads are begun and never ended, so 64 of them declare 2048 MiB against a 64 MB quota while at
// most 192 bytes are sent. The 2 MiB upload then shows whether declared sizes alone keep others
// out.
void advances() {
    qt::Server server(benchServer({"--quiet", "--logs-max-mb", "64"}));
    // Owns the clients so their connections stay open during the honest upload; dropping one
    // inside the loop would end what it holds. Declared after server, so it is destroyed first.
    std::vector<std::unique_ptr<qt::Client>> hostile;
    int ready = 0, limit = 0, other = 0;
    for (int a = 0; a < 8; ++a) {
        std::string source = "127.3.0." + std::to_string(1 + a);
        for (int k = 0; k < 8; ++k) {
            hostile.push_back(std::make_unique<qt::Client>(server.port, source.c_str()));
            qt::Client& client = *hostile.back();
            client.hello("holder");
            client.sendLine(beginOf({{"a.log", 16777216}, {"b.log", 16777216}}));
            std::string answer = client.line(5000).value_or("<nothing>");
            if (answer == READY) {
                ++ready;
                client.sendLine(chunkOf("abc"));
            } else if (answer.find("\"limit\"") != std::string::npos) {
                // Looks for the quoted word in the raw line, not in the message text that textOf()
                // would pick out.
                ++limit;
            } else {
                ++other;
            }
        }
    }
    // A separate address, so limits counted per address for the holders don't decide this result.
    qt::Client honest(server.port, "127.3.1.1");
    honest.hello("honest");
    honest.sendLine(beginOf({{"c.log", 2 * 1048576}}));
    std::string answer = honest.line(5000).value_or("<nothing>");
    // When logbegin is refused, that reply stands as the result and no data is sent.
    std::string result = answer == READY ? sendAll(honest, 2 * 1048576, 'y') : answer;
    printf("advances: 8 addresses x 8 uploads declaring 2 x 16 MiB, 3 bytes sent: %d logready, %d refused "
           "\"limit\", %d other; the real 2 MiB upload: %s\n",
           ready, limit, other, result.find("logsaved") != std::string::npos ? "saved" : textOf(result).c_str());
}

// The folder must exist already. A file that can't be opened is skipped without a message.
void writeBytes(const std::string& path, size_t size) {
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return;
    std::string bytes(size, 'x');
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

// Both parts use one server and one connection. 700,000 stored bytes leave 348,576 of the
// 1,048,576 allowed, so a second 700,000 can't fit until the stored folder is gone.
void halfwayAndRoom() {
    std::string root = qt::makeTempDir();
    std::string old = root + "/20240101-000000_Old_127.0.0.1";
    mkdir(old.c_str(), 0750);
    // Written before the server starts, so the bytes are already there when it opens the log
    // folder.
    writeBytes(old + "/f0_a.log", 700000);
    qt::ServerOptions options = benchServer({"--quiet", "--logs-max-mb", "1"});
    options.logDir = root;
    {
        // The inner scope ends the client and then the server before removeTree(root) deletes the
        // folder they work with.
        qt::Server server(options);
        qt::Client client(server.port, "127.4.0.1");
        client.hello("player");
        client.sendLine(beginOf({{"a.log", 700000}}));
        std::string answer = client.line(5000).value_or("<nothing>");
        size_t sentBefore = 0;
        if (answer == READY) {
            // Sent until refused, as the measured case did.
            const std::string piece(2600, 'z');
            std::string refusal;
            while (sentBefore < 700000 && refusal.empty()) {
                client.sendLine(chunkOf(piece));
                // Counted before the reply is read, so the total includes the chunk that drew the
                // refusal.
                sentBefore += 2600;
                // An accepted chunk is taken to have no reply of its own. The ping forces one, so
                // each step ends at once: a pong means go on, another line is the refusal.
                client.sendLine({{"t", "ping"}});
                std::string line = client.line(5000).value_or("<nothing>");
                if (line != R"({"t":"pong"})") refusal = line;
            }
            answer = refusal.empty() ? "saved" : refusal;
        }
        printf("halfway: 1 MiB quota, 700,000 bytes stored, an upload of 700,000: at %s \"%s\", %zu bytes sent "
               "before\n",
               sentBefore == 0 ? "logbegin" : "a chunk", textOf(answer).c_str(), sentBefore);

        // Whole uploads, until one is saved.
        auto tryUpload = [&client]() {
            client.sendLine(beginOf({{"a.log", 700000}}));
            std::string answer = client.line(5000).value_or("");
            if (answer != READY) return false;
            const std::string piece(2600, 'r');
            for (size_t at = 0; at < 700000; at += 2600)
                client.sendLine(chunkOf(piece.substr(0, std::min<size_t>(2600, 700000 - at))));
            // A ping after the chunks: whatever refused them comes before its pong.
            client.sendLine({{"t", "ping"}});
            bool refused = false;
            // 700,000 bytes make 270 chunks, so even one refusal per chunk stays well under 1000
            // lines. Reading on to the pong keeps old refusals from being taken for replies to the
            // next attempt.
            for (int i = 0; i < 1000; ++i) {
                std::optional<std::string> line = client.line(10000);
                if (!line || *line == R"({"t":"pong"})") break;
                refused = true;
            }
            if (refused) return false;
            client.sendLine({{"t", "logend"}});
            bool saved = client.line(10000).value_or("").find("logsaved") != std::string::npos;
            return saved;
        };
        // Removed directly on disk while the server runs; it gets no message about it from here.
        qt::removeTree(old);
        double start = seconds();
        bool saved = false;
        int attempts = 0;
        while (!saved && seconds() - start < 90) {
            // Pauses before every attempt but the first. The 90 s are checked between attempts, so
            // one already under way may finish later.
            if (attempts++ > 0) usleep(100000);
            saved = tryUpload();
        }
        printf("room: the stored folder deleted by hand; an upload of 700,000 saved %.2f s later (%d attempts, "
               "0.1 s apart)%s\n",
               seconds() - start, attempts, saved ? "" : " -- NOT saved within 90 s");
    }
    qt::removeTree(root);
}

// The same connection uploads before and after the swap, and the two folders are then counted.
void link() {
    std::string root = qt::makeTempDir();
    const std::string logs = root + "/logs", moved = root + "/moved", other = root + "/other";
    mkdir(logs.c_str(), 0750);
    mkdir(other.c_str(), 0750);
    qt::ServerOptions options = benchServer({"--quiet"});
    options.logDir = logs;
    {
        qt::Server server(options);
        qt::Client client(server.port, "127.4.1.1");
        client.hello("player");
        auto upload = [&client] {
            client.sendLine(beginOf({{"a.log", 3}}));
            if (client.line(5000).value_or("") != READY) return false;
            return sendAll(client, 3, 'l').find("logsaved") != std::string::npos;
        };
        bool first = upload();
        // The rename must come first, since symlink() fails while the name is taken; if the rename
        // fails, no link is tried.
        bool swapped = rename(logs.c_str(), moved.c_str()) == 0 && symlink(other.c_str(), logs.c_str()) == 0;
        bool second = swapped && upload();
        // moved is the original folder under its new name. If each save adds one entry, 2 and 0
        // mean the second upload stayed in the folder opened at the start, 1 and 1 that it
        // followed the link.
        if (!swapped) printf("link: the folder could not be swapped here -- skipped\n");
        else printf("link: the log folder swapped for a link between two uploads: first %s, second %s; the folder "
               "opened at the start holds %zu, the link's target %zu\n",
               first ? "saved" : "refused", second ? "saved" : "refused", qt::listDir(moved).size(),
               qt::listDir(other).size());
    }
    qt::removeTree(root);
}

// Feeds `bytesPerStep` every `stepSeconds` until the server drops it; how long it lived.
double feed(uint16_t port, const char* source, int64_t size, size_t bytesPerStep, double stepSeconds,
            double limitSeconds) {
    // Returns -2 when logbegin is refused, -1 when still connected at the limit, otherwise the
    // seconds lived. A size above 16 MiB is split over two files, so 33554432 is the largest that
    // keeps both within bounds.
    qt::Client client(port, source);
    client.hello("slow");
    // Files of at most 16 MiB each.
    client.sendLine(size > 16777216 ? beginOf({{"a.log", 16777216}, {"b.log", size - 16777216}}) : beginOf({{"a.log", size}}));
    if (client.line(5000).value_or("") != READY) return -2;
    double start = seconds();
    const std::string piece(2600, 's');
    // Checked between steps only: with steps of 55 s and a limit of 400 s the last burst goes at
    // 385 s, and -1 is returned at about 440 s.
    while (seconds() - start < limitSeconds) {
        // 65536 bytes go as 25 full pieces and one of 536; a step of 1 byte is a single chunk.
        for (size_t sent = 0; sent < bytesPerStep; sent += 2600)
            client.sendLine(chunkOf(piece.substr(0, std::min<size_t>(2600, bytesPerStep - sent))));
        double next = seconds() + stepSeconds;
        while (seconds() < next) {
            // Waiting for a line doubles as the pause between steps, so a drop is noticed when it
            // happens. The added millisecond keeps the wait from rounding down to zero.
            std::optional<std::string> line = client.line(int((next - seconds()) * 1000) + 1);
            if (line && line->find("stalled") != std::string::npos) return seconds() - start;
            // No line can mean a timeout or a closed connection, and this tells them apart. Lines
            // without "stalled" are ignored.
            if (!line && client.closedWithin(1)) return seconds() - start;
        }
    }
    return -1;
}

void slow() {
    // Both feeds run at once on one server from separate addresses, so the test lasts as long as
    // the slower one. Each thread writes its own double, read after the joins.
    qt::Server server(benchServer({"--quiet"}));
    double burst = 0, trickle = 0;
    std::thread a([&] { burst = feed(server.port, "127.5.0.1", 33554432, 65536, 55, 400); });
    std::thread b([&] { trickle = feed(server.port, "127.5.0.2", 65536, 1, 50, 400); });
    a.join();
    b.join();
    auto said = [](double t) {
        // Tested before the sign, because -2 is negative too and would read as still alive.
        if (t == -2) return std::string("refused at logbegin");
        return t < 0 ? std::string("still alive after 400 s") : "dropped after " + std::to_string(int(t + 0.5)) + " s";
    };
    printf("slow: a 32 MB upload fed 64 KiB every 55 s: %s\n", said(burst).c_str());
    printf("slow: a 64 KiB upload fed 1 byte every 50 s: %s\n", said(trickle).c_str());
}

// Reports through its references. If the pipe can't be linked, stayed is -1 and status keeps the
// caller's value.
void drainIdleRoom(double& stayed, int& status, std::string& newUpload) {
    qt::Server server(benchServer({"--quiet"}));
    std::string code;
    rt::Member host = rt::createRelayRoom(server.port, "host", code);
    rt::Member joiner = rt::joinRoom(server.port, "joiner", code, {&host});
    rt::Pipe pipe = rt::openPipe(server.port, host, joiner);
    // Connected before the drain begins, so what is measured is a new upload on an existing
    // connection, not a new connection.
    qt::Client lobby(server.port, "127.6.1.1");
    lobby.hello("lobby");
    if (!pipe.linked) {
        stayed = -1;
        return;
    }
    pipe.joinerEnd->send("a few bytes, then nothing");
    // Gives the bytes time to pass through the room before the signal, so the pipe is idle during
    // the drain.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    double start = seconds();
    kill(server.pid, SIGUSR1);
    // Makes sure the drain has begun before the new upload is sent; otherwise the reply could come
    // from normal service.
    server.waitConsole("draining", 3000);
    lobby.sendLine(beginOf({{"a.log", 10}}));
    newUpload = textOf(lobby.line(3000).value_or("<nothing>"));
    status = server.stop(0, 700000);
    // Counted from just before the signal, so it includes the console wait and the lobby's
    // exchange.
    stayed = seconds() - start;
}

void drainSlowUpload(double& stayed, int& status) {
    qt::Server server(benchServer({"--quiet"}));
    qt::Client client(server.port, "127.6.0.1");
    client.hello("slow");
    // 64 KiB: small enough that a minute's 64 KiB is not asked of it.
    client.sendLine(beginOf({{"a.log", 65536}}));
    if (client.line(5000).value_or("") != READY) {
        stayed = -1;
        return;
    }
    double start = seconds();
    kill(server.pid, SIGUSR1);
    std::atomic<bool> done{false};
    // Needs its own thread because stop() blocks below. At a byte every 20 s, 700 s carry about 35
    // of the 65536 bytes, so the upload can't complete.
    std::thread feeder([&] {
        while (!done && seconds() - start < 700) {
            client.sendLine(chunkOf("x"));
            // 200 naps of 100 ms make the 20 s, and done is noticed within about a tenth of a
            // second.
            for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    status = server.stop(0, 700000);
    stayed = seconds() - start;
    done = true;
    // The feeder holds client, done and start by reference, so it must end before they go out of
    // scope.
    feeder.join();
}

}  // namespace

// Only the first argument is looked at; with none, or an unknown one, everything runs.
int main(int argc, char** argv) {
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    bool slowOnly = argc > 1 && strcmp(argv[1], "--slow-only") == 0;
    if (!slowOnly) {
        fill();
        advances();
        halfwayAndRoom();
        link();
    }
    if (quick) return 0;
    double idleStayed = 0, slowStayed = 0;
    // -9 is what gets printed when a drain test returns before its server was stopped.
    int idleStatus = -9, slowStatus = -9;
    std::string newUpload;
    // Each drain test has its own server, so both can run beside slow() and the total time is that
    // of the longest, not the sum.
    std::thread idle([&] { drainIdleRoom(idleStayed, idleStatus, newUpload); });
    std::thread uploading([&] { drainSlowUpload(slowStayed, slowStatus); });
    slow();
    // The results are plain variables filled by the threads, so both joins must come before the
    // printing.
    idle.join();
    uploading.join();
    printf("drain: an idle relay room (a few bytes, then none): the server stopped %.1f s after the drain began, "
           "status %d\n",
           idleStayed, idleStatus);
    printf("drain: a new upload during the drain: \"%s\"\n", newUpload.c_str());
    printf("drain: an upload of 64 KiB begun before the drain, fed 1 byte every 20 s: the server stopped %.1f s after the "
           "drain began, status %d\n",
           slowStayed, slowStatus);
    return 0;
}
