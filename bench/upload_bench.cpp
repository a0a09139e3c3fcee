// Upload throughput: a 16 MiB file in 2600-byte chunks through the real server, and
// the same lines taken by a sink that only reads and splits them, for scale. Then the
// "disk" figure: a bystander's ping while 8 uploads of 32 MB finish at once, on the
// machine's disk and with a stand-in sync that sleeps (QORN_TEST_SYNC_DELAY_MS).
//
//   upload_bench [disk rounds, default 1; 0 skips them]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "tests/support/harness.h"

namespace {

constexpr size_t FILE_SIZE = 16u << 20;
constexpr size_t CHUNK = 2600;
constexpr int ROUNDS = 3;  // the server saves 3 uploads an hour from one address

double seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Every logchunk line of the file, then logend.
std::string uploadLines(size_t& lineCount, bool withEnd = true) {
    std::string bytes(FILE_SIZE, '\0');
    uint32_t x = 12345;
    for (char& c : bytes) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    std::string lines;
    lineCount = 0;
    for (size_t at = 0; at < bytes.size(); at += CHUNK) {
        qt::json chunk = {{"t", "logchunk"},
                          {"d", qt::base64Encode(std::string_view(bytes).substr(at, CHUNK))}};
        lines += chunk.dump() + "\n";
        ++lineCount;
    }
    if (withEnd) {
        lines += R"({"t":"logend"})" "\n";
        ++lineCount;
    }
    return lines;
}

// Seconds for the server to take the lines and answer logsaved, or -1.
double serverRound(qt::Server& server, const std::string& lines) {
    qt::Client client(server.port);
    client.hello("bench");
    qt::json begin = {{"t", "logbegin"}, {"files", {{{"name", "big.log"}, {"size", FILE_SIZE}}}}};
    client.sendLine(begin);
    if (client.line(5000).value_or("") != R"({"t":"logready"})") return -1;
    double start = seconds();
    if (!client.send(lines)) return -1;
    std::string reply = client.line(120000).value_or("");
    double elapsed = seconds() - start;
    if (reply.find("logsaved") == std::string::npos) {
        fprintf(stderr, "unexpected reply: %s\n", reply.c_str());
        return -1;
    }
    return elapsed;
}

// Seconds for a loopback sink reading `readSize` bytes at a time and splitting lines.
double sinkRound(const std::string& lines, size_t lineCount, size_t readSize) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0) return -1;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
    std::thread sink([&] {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        timeval timeout{60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::vector<char> buffer(readSize);
        std::string tail;
        size_t seen = 0, longest = 0;
        while (seen < lineCount) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            const char* p = buffer.data();
            const char* end = p + n;
            while (const char* nl = static_cast<const char*>(memchr(p, '\n', size_t(end - p)))) {
                longest = std::max(longest, tail.size() + size_t(nl - p));
                tail.clear();
                ++seen;
                p = nl + 1;
            }
            tail.append(p, size_t(end - p));
        }
        ::send(fd, "done\n", 5, MSG_NOSIGNAL);
        close(fd);
        if (longest == 0) fprintf(stderr, "sink saw no lines\n");
    });
    qt::Client client(ntohs(addr.sin_port));
    double start = seconds();
    bool sent = client.send(lines);
    std::string reply = client.line(60000).value_or("");
    double elapsed = seconds() - start;
    sink.join();
    close(listener);
    return sent && reply == "done" ? elapsed : -1;
}

double best(const std::vector<double>& times) {
    double b = -1;
    for (double t : times) {
        if (t > 0 && (b < 0 || t < b)) b = t;
    }
    return b;
}

constexpr int DISK_UPLOADS = 8;

struct Spread {
    double p50 = -1, p99 = -1, max = -1;  // milliseconds
};

Spread spreadOf(std::vector<double> ms) {
    Spread s;
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    s.p50 = ms[ms.size() / 2];
    s.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    s.max = ms.back();
    return s;
}

// 8 uploads of two 16 MiB files each from 127.0.0.2.. are sent but for their last
// chunk, then all finish at once while a bystander pings; the pings from the first
// last chunk to the last logsaved.
bool diskRound(const std::string& fileLines, const char* syncDelayMs, Spread& spread, double& finishSeconds,
               size_t& pings) {
    qt::ServerOptions options = benchServer({"--quiet"});
    std::string delay = syncDelayMs;
    options.beforeExec = [delay] {
        if (!delay.empty()) setenv("QORN_TEST_SYNC_DELAY_MS", delay.c_str(), 1);
    };
    qt::Server server(options);
    const size_t lastChunkAt = fileLines.rfind('\n', fileLines.size() - 2) + 1;
    const std::string finish = fileLines.substr(lastChunkAt) + R"({"t":"logend"})" "\n";
    std::vector<std::unique_ptr<qt::Client>> uploaders;
    for (int k = 0; k < DISK_UPLOADS; ++k) {
        std::string source = "127.0.0." + std::to_string(2 + k);
        uploaders.push_back(std::make_unique<qt::Client>(server.port, source.c_str()));
        qt::Client& client = *uploaders.back();
        client.hello("disk" + std::to_string(k));
        qt::json begin = {{"t", "logbegin"},
                          {"files", {{{"name", "a.log"}, {"size", FILE_SIZE}}, {{"name", "b.log"}, {"size", FILE_SIZE}}}}};
        client.sendLine(begin);
        if (client.line(5000).value_or("") != R"({"t":"logready"})") return false;
        // The last chunk is held back: finishing is the last chunk and logend, where a
        // server that syncs as each file completes does so too.
        if (!client.send(fileLines) || !client.send(std::string_view(fileLines).substr(0, lastChunkAt))) return false;
        client.sendLine({{"t", "ping"}});
        if (client.line(120000).value_or("") != R"({"t":"pong"})") return false;  // every chunk taken
    }
    qt::Client bystander(server.port, "127.0.0.20");
    bystander.hello("bystander");
    std::atomic<bool> done{false};
    std::vector<double> times;
    std::thread pinger([&] {
        const double deadline = seconds() + 120;
        while (!done && seconds() < deadline) {
            double start = seconds();
            bystander.sendLine({{"t", "ping"}});
            if (!bystander.line(10000)) break;
            times.push_back((seconds() - start) * 1000);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pinger is going
    double start = seconds();
    for (auto& client : uploaders) client->send(finish);
    bool ok = true;
    for (auto& client : uploaders) {
        if (client->line(120000).value_or("").find("logsaved") == std::string::npos) ok = false;
    }
    finishSeconds = seconds() - start;
    done = true;
    pinger.join();
    spread = spreadOf(times);
    pings = times.size();
    return ok;
}

// The same bystander's pings for `duration` seconds with nothing else going on: what
// this machine's scheduling alone costs, for scale.
Spread quietPings(double duration, size_t& pings) {
    qt::Server server(benchServer({"--quiet"}));
    qt::Client bystander(server.port, "127.0.0.20");
    bystander.hello("bystander");
    std::vector<double> times;
    const double end = seconds() + duration;
    while (seconds() < end) {
        double start = seconds();
        bystander.sendLine({{"t", "ping"}});
        if (!bystander.line(10000)) break;
        times.push_back((seconds() - start) * 1000);
    }
    pings = times.size();
    return spreadOf(times);
}

}  // namespace

int main(int argc, char** argv) {
    const int diskRounds = argc > 1 ? std::max(0, atoi(argv[1])) : 1;  // 0: throughput only
    size_t lineCount = 0;
    std::string lines = uploadLines(lineCount);
    const double payloadMB = double(FILE_SIZE) / 1e6;
    const double lineMB = double(lines.size()) / 1e6;
    printf("upload of %zu bytes in %zu-byte chunks: %zu lines, %.1f MB on the wire\n", FILE_SIZE, CHUNK,
           lineCount, lineMB);

    std::vector<double> serverTimes, sinkSmall, sinkLarge;
    {
        qt::Server server(benchServer({"--quiet"}));
        for (int round = 0; round < ROUNDS; ++round) serverTimes.push_back(serverRound(server, lines));
    }
    for (int round = 0; round < ROUNDS; ++round) {
        sinkSmall.push_back(sinkRound(lines, lineCount, 2048));  // the server's read size
        sinkLarge.push_back(sinkRound(lines, lineCount, 65536));
    }
    double server = best(serverTimes), small = best(sinkSmall), large = best(sinkLarge);
    if (server < 0 || small < 0 || large < 0) {
        fprintf(stderr, "a round failed\n");
        return 1;
    }
    printf("server (decode + write + store): %7.1f MB/s payload (%6.1f MB/s of lines), %.3f s, best of %d\n",
           payloadMB / server, lineMB / server, server, ROUNDS);
    printf("sink, 2048-byte reads:           %7.1f MB/s payload (%6.1f MB/s of lines), %.3f s\n",
           payloadMB / small, lineMB / small, small);
    printf("sink, 65536-byte reads:          %7.1f MB/s payload (%6.1f MB/s of lines), %.3f s\n",
           payloadMB / large, lineMB / large, large);
    printf("server / sink ratio: %.2f (2048-byte sink), %.2f (65536-byte sink)\n", small / server,
           large / server);

    // The disk figure: rounds on the machine's disk, then with each sync also sleeping.
    if (diskRounds == 0) return 0;
    size_t fileLineCount = 0;
    std::string fileLines = uploadLines(fileLineCount, false);
    printf("disk: a bystander's ping while %d uploads of %zu MiB finish at once\n", DISK_UPLOADS,
           2 * FILE_SIZE >> 20);
    {
        size_t pings = 0;
        Spread quiet = quietPings(4.0, pings);
        printf("disk (reference, no uploads, 4 s): ping p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu pings\n",
               quiet.p50, quiet.p99, quiet.max, pings);
    }
    for (const char* delay : {"", "20", "100"}) {
        for (int round = 0; round < diskRounds; ++round) {
            Spread spread;
            double finish = 0;
            size_t pings = 0;
            bool ok = diskRound(fileLines, delay, spread, finish, pings);
            printf("disk (%s): ping p50 %.2f ms, p99 %.2f ms, max %.2f ms over %zu pings; all saved in %.2f s%s\n",
                   *delay ? (std::string("sync + ") + delay + " ms sleep").c_str() : "this machine's disk",
                   spread.p50, spread.p99, spread.max, pings, finish, ok ? "" : " (a round FAILED)");
            if (!ok) return 1;
        }
    }
    return 0;
}
