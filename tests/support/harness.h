// Test support: start the real server binary on a free loopback port with a
// temporary log folder, and talk to it over real sockets. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/base64.h"

namespace qt {

using json = nlohmann::json;

uint16_t freePort();              // a TCP port on 127.0.0.1 that was free just now
int bindLoopback(uint16_t& port); // TCP socket bound to 127.0.0.1 and a free port
std::string makeTempDir();        // fresh folder under /tmp
void removeTree(const std::string& path);
std::vector<std::string> listDir(const std::string& path);  // names, sorted, no . and ..
std::string readFile(const std::string& path);
uint64_t nowMs();                 // monotonic

struct ServerOptions {
    std::vector<std::string> args;          // extra arguments
    bool withPort = true;                   // add --port <free port>
    bool withLogDir = true;                 // add --logdir <temp folder>
    std::string logDir;                     // use this folder instead of a fresh one
    bool waitReady = true;                  // wait for the banner (or for the port)
    std::function<void()> beforeExec;       // runs in the child, e.g. setrlimit
    std::string binary;                     // run this file instead of the built server
    std::vector<std::string> launcher;      // run the binary through this, e.g. ip netns exec
};

class Server {
public:
    explicit Server(ServerOptions options = {});
    explicit Server(std::vector<std::string> args);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port = 0;
    std::string logDir;
    pid_t pid = -1;

    std::string console();  // everything printed so far
    bool waitConsole(std::string_view needle, int timeoutMs = 3000);
    size_t countConsole(std::string_view needle);
    // Waits until the console holds the text at least `count` times.
    bool waitCount(std::string_view needle, size_t count, int timeoutMs = 3000);
    // Sends the signal and waits; returns the exit status, or -1 on a time-out or a
    // death by signal.
    int stop(int signal = 15, int timeoutMs = 10000);
    bool alive();

private:
    void start(ServerOptions options);
    void drain(int timeoutMs);
    void stopReader();
    bool takeOutput();  // reads what the pipe holds; false at its end
    int outFd = -1;
    // A thread keeps reading the console, so that a server that prints a lot never
    // blocks on a full pipe while the test is busy elsewhere.
    std::thread reader;
    std::atomic<bool> readerStop{false};
    std::mutex outputLock;
    std::string output;
    bool ownsLogDir = false;
    int exitStatus = -2;
    int deathSignal = 0;     // signal that ended the process, 0 when it exited
    bool signalled = false;  // a stop() sent it a signal
};

struct AdoptSocket {
    int fd;  // a connected socket, e.g. one opened inside a network namespace
};

// A blocking TCP connection to 127.0.0.1:port with TCP_NODELAY, or -1. A receive
// buffer and a segment size above 0 are set before connecting: a peer with a small
// window takes little of what the server writes, so the rest waits in its queue.
// A source address (e.g. 127.0.0.2) makes the server see another peer address.
int connectLoopback(uint16_t port, int receiveBuffer = 0, int maxSegment = 0, const char* sourceAddress = nullptr);

// A blocking connection to the Unix socket at `path` (an admin socket), or -1. A
// listener that is not accepting still completes it into its backlog.
int connectUnix(const std::string& path);

class Client {
public:
    explicit Client(uint16_t port, int receiveBuffer = 0);
    // Connects to 127.0.0.1 from another loopback source address (e.g. 127.0.0.2), so
    // that the server sees a peer of its own address.
    Client(uint16_t port, const char* sourceAddress);
    explicit Client(AdoptSocket socket);  // takes the socket over
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& other) noexcept;

    bool connected() const { return fd >= 0; }
    bool send(std::string_view bytes);
    bool sendLine(const json& message);  // compact JSON and a line feed
    // The next line without its line feed, or nothing after timeoutMs.
    std::optional<std::string> line(int timeoutMs = 3000);
    std::optional<json> message(int timeoutMs = 3000);
    // True when the server closes the connection within the time; lines that come
    // first are kept in `skipped`.
    bool closedWithin(int timeoutMs = 3000, std::vector<std::string>* skipped = nullptr);
    // Reads nothing for the time: true when no line arrived.
    bool quietFor(int ms);
    // Sends hello and returns the welcome line.
    std::string hello(const std::string& name = "player", int gamePort = 27600);
    void close();
    std::string pending() const { return buffer; }

    int fd = -1;

private:
    void open(uint16_t port, int receiveBuffer, const char* sourceAddress);
    std::string buffer;
};

struct RunResult {
    int status = -1;     // exit status, -1 when it did not end in time
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Runs a program to completion with these arguments, keeping both output streams.
RunResult runProgram(const std::string& binary, const std::vector<std::string>& args, int timeoutMs);

// Runs the server binary to completion with exactly these arguments.
RunResult runServer(const std::vector<std::string>& args, int timeoutMs = 5000);

// A UDP socket bound to the fixed discovery port on every address, or -1 when
// something else holds the port; discoveryPortFree() binds and closes it at once.
int bindDiscoveryPort();
bool discoveryPortFree();

// Servers that did not end cleanly: a stop by SIGTERM or SIGINT that did not end in
// exit status 0, or a server found dead by a signal that no stop() sent. A sanitizer
// finding in the server (leak at exit, bad access, undefined behaviour) ends it that
// way, so the test programs fail on any entry here (tests/support/clean_exit_check.cpp).
const std::vector<std::string>& uncleanExits();

// Figures of a running process read from /proc, for benchmarks and the soak.
long statusKib(pid_t pid, const char* field);  // e.g. "VmRSS", "VmHWM"; -1 when unknown
double cpuSeconds(pid_t pid);                  // utime + stime; -1 when unknown
int openDescriptors(pid_t pid);                // entries of /proc/<pid>/fd; -1 when unknown

}  // namespace qt
