/*
 * Runs the server as a child process, captures its standard output through a pipe, and talks to it
 * over loopback or Unix sockets. Server::start() picks a port, forks and waits until the server is
 * ready; from then on a reader thread and console() both move pipe data into output under
 * outputLock. alive() is the one place where a Server's child is reaped, and stop() and the
 * destructor build on the status it stores. Bad endings collect in a list shared by the whole
 * process. Client keeps received bytes in a buffer and hands them out line by line, and the
 * remaining helpers run programs once or read figures from /proc.
 */
#include "tests/support/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "server/config.h"

namespace qt {

// The monotonic clock does not jump when the wall clock is set, so deadlines built on it hold.
// Fractions of a millisecond are dropped: 12 s and 345678901 ns give 12345.
uint64_t nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

int bindLoopback(uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then tells which port it chose. The socket is
    // bound but not listening, and the caller must close it.
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Ports handed out lie below the kernel's ephemeral range: a port taken from that
// range and closed again can be given to another test's outgoing connection before
// the server binds it. The server's own defaults (27700 and up) are left alone.
uint16_t freePort() {
    thread_local std::mt19937 pick(std::random_device{}());
    unsigned low = 32768;
    if (FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(range, "%u", &low) != 1) low = 32768;
        fclose(range);
    }
    // With a low end of 32768 the draw covers 10000 to 32767. If the ephemeral range starts at
    // 12000 or below, too little room is left under it and the kernel's own choice further down is
    // used.
    if (low > 12000) {
        std::uniform_int_distribution<unsigned> spread(10000, low - 1);
        for (int attempt = 0; attempt < 64; ++attempt) {
            unsigned port = spread(pick);
            if (port >= 27000 && port < 29000) continue;
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            // Lets the trial bind succeed on a port that only has old connections in TIME_WAIT,
            // while a port with a listener is still refused.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_ANY);  // as the server binds
            addr.sin_port = htons(uint16_t(port));
            bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            if (bound) return uint16_t(port);
        }
    }
    // Reached when no drawn port could be bound or the range starts too low. This port may come
    // from the ephemeral range, so it is only the last resort.
    uint16_t port = 0;
    ::close(bindLoopback(port));
    return port;
}

std::string makeTempDir() {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qorn_test_XXXXXX";
    char* made = mkdtemp(pattern);
    if (!made) throw std::runtime_error("mkdtemp failed");
    return made;
}

void removeTree(const std::string& path) {
    if (path.empty() || path == "/") return;
    std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
}

// A folder that cannot be opened gives an empty list, just like an empty folder. Sorting is needed
// because readdir returns entries in no fixed order.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Reads to the end of the stream without asking for the size first, which matters for /proc files
// because they report size 0. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- Server ----------------------------------------------------------------

Server::Server(ServerOptions options) { start(std::move(options)); }

Server::Server(std::vector<std::string> args) {
    ServerOptions options;
    options.args = std::move(args);
    start(std::move(options));
}

// Launches the child and returns once it is ready, or at once when waitReady is off. The log
// folder is settled before the loop, so all attempts share it, and only a folder made here is
// marked for removal by the destructor.
void Server::start(ServerOptions options) {
    if (options.withLogDir) {
        if (options.logDir.empty()) {
            logDir = makeTempDir();
            ownsLogDir = true;
        } else {
            logDir = options.logDir;
        }
    }
    // Another process can take the port between freePort() and the server's own bind. A child that
    // ends before it is ready is therefore started again on a new port, up to eight times in all.
    for (int attempt = 0; attempt < 8; ++attempt) {
        port = options.withPort ? freePort() : 0;
        // The launcher's words come first, so argv[0] is the launcher when there is one. execv
        // does not search PATH, so that first word has to be a path.
        std::vector<std::string> args = options.launcher;
        args.push_back(options.binary.empty() ? QORN_SERVER_PATH : options.binary);
        if (options.withPort) {
            args.push_back("--port");
            args.push_back(std::to_string(port));
        }
        if (options.withLogDir) {
            args.push_back("--logdir");
            args.push_back(logDir);
        }
        for (auto& a : options.args) args.push_back(a);

        std::vector<char*> argv;  // built before fork: the child must not allocate
        // These pointers lead into the strings of args, so args must not change between here and
        // execv.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int pipeFds[2];
        // Close-on-exec keeps the pipe's own descriptors out of the server and of other children;
        // the copy that dup2 puts on descriptor 1 does not carry the flag. The parent has to close
        // its write end too, or the reader would never see the end of the pipe.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid = fork();
        if (pid == 0) {
            dup2(pipeFds[1], 1);
            int devnull = open("/dev/null", O_RDONLY);
            dup2(devnull, 0);
            if (options.beforeExec) options.beforeExec();
            execv(argv[0], argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and the stdio buffers
            // copied from the test process, which would otherwise run or be written twice.
            _exit(127);
        }
        ::close(pipeFds[1]);
        outFd = pipeFds[0];
        {
            std::lock_guard<std::mutex> hold(outputLock);
            output.clear();
        }
        // -2 means not reaped yet; alive() replaces it with the exit status, or with -1 after a
        // death by signal.
        exitStatus = -2;
        readerStop = false;
        // takeOutput() reads until the pipe is empty and would hang there on a blocking
        // descriptor. console() can also empty the pipe between the reader's poll and its read.
        fcntl(outFd, F_SETFL, fcntl(outFd, F_GETFL) | O_NONBLOCK);
        reader = std::thread([this] {
            while (!readerStop) {
                pollfd p{outFd, POLLIN, 0};
                // The short time-out is what lets the thread notice readerStop while the server
                // prints nothing. The poll runs without the lock, so console() is not held up by
                // it.
                if (poll(&p, 1, 50) <= 0) continue;
                std::lock_guard<std::mutex> hold(outputLock);
                if (!takeOutput()) break;
            }
        });
        if (!options.waitReady) return;

        // The loop below looks for the banner in the console; with --quiet it tries to connect
        // instead, so such a server sees a brief connection that closes at once.
        bool quiet = std::find(options.args.begin(), options.args.end(), "--quiet") !=
                     options.args.end();
        uint64_t deadline = nowMs() + 10000;
        bool ready = false;
        while (nowMs() < deadline && alive()) {
            if (quiet) {
                Client probe(port);
                if (probe.connected()) { ready = true; break; }
                usleep(20000);
            } else {
                drain(20);
                if (console().find("stop with Ctrl+C") != std::string::npos) { ready = true; break; }
            }
        }
        if (ready) return;
        // Only an ended child that was given a port is retried. One that is still running after 10
        // s is killed, and that case, like a child without a port, throws with what it printed.
        bool bindFailed = !alive() && options.withPort;
        if (alive()) stop(9, 2000);
        std::string printed = console();
        // The old thread must be joined before the next attempt assigns a new one to reader,
        // because assigning over a joinable std::thread ends the program.
        stopReader();
        if (!bindFailed) throw std::runtime_error("server did not start: " + printed);
    }
    throw std::runtime_error("server could not find a free port");
}

namespace {
std::vector<std::string> uncleanExitList;

// Prints the entry at once, so it appears near the output of the test that caused it, and keeps it
// for uncleanExits().
void noteUncleanExit(pid_t pid, const std::string& what) {
    std::string entry = "server " + std::to_string(pid) + " " + what;
    fprintf(stderr, "%s\n", entry.c_str());
    uncleanExitList.push_back(entry);
}
}  // namespace

const std::vector<std::string>& uncleanExits() { return uncleanExitList; }

// A living server gets SIGTERM and, if that yields -1, SIGKILL; when it already died by a signal
// the second stop() finds it gone and sends nothing. A server found dead by a signal that no
// stop() preceded is recorded. The log folder goes last, when the process no longer writes to it.
Server::~Server() {
    if (pid > 0 && alive()) {
        if (stop(15, 10000) == -1) stop(9, 2000);
    } else if (pid > 0 && !signalled && deathSignal != 0) {
        noteUncleanExit(pid, "died by signal " + std::to_string(deathSignal));
    }
    stopReader();
    if (ownsLogDir) removeTree(logDir);
}

// The thread polls outFd, so it has to be joined before the descriptor is closed; otherwise the
// number could be reused under it. Calling this again does nothing.
void Server::stopReader() {
    readerStop = true;
    if (reader.joinable()) reader.join();
    if (outFd >= 0) ::close(outFd);
    outFd = -1;
}

void Server::drain(int timeoutMs) {
    // The reader thread does the reading; waiting here just gives it time.
    if (timeoutMs > 0) usleep(useconds_t(timeoutMs) * 1000);
}

// The caller must hold outputLock. EAGAIN means the pipe is empty for now and gives true; end of
// file or another error gives false, which ends the reader thread.
bool Server::takeOutput() {
    char chunk[65536];
    for (;;) {
        ssize_t n = read(outFd, chunk, sizeof chunk);
        if (n > 0) {
            output.append(chunk, size_t(n));
            continue;
        }
        return n < 0 && errno == EAGAIN;  // false at the end of the pipe
    }
}

std::string Server::console() {
    // Takes what is in the pipe now as well, so a line printed before a reply that the
    // test has just read is always there.
    std::lock_guard<std::mutex> hold(outputLock);
    // Once the reader has been joined, output is final and the pipe is left alone.
    if (outFd >= 0 && reader.joinable()) takeOutput();
    return output;
}

bool Server::waitConsole(std::string_view needle, int timeoutMs) {
    uint64_t deadline = nowMs() + uint64_t(timeoutMs);
    for (;;) {
        // The text is looked for before the clock, so a time-out of 0 still checks once.
        if (console().find(needle) != std::string::npos) return true;
        if (nowMs() >= deadline) return false;
        drain(10);
    }
}

size_t Server::countConsole(std::string_view needle) {
    std::string output = console();
    size_t count = 0;
    // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t at = output.find(needle); at != std::string::npos; at = output.find(needle, at + 1))
        ++count;
    return count;
}

// Counts from the start of the server, not from this call. To wait for one more occurrence, pass
// the earlier count plus one.
bool Server::waitCount(std::string_view needle, size_t count, int timeoutMs) {
    uint64_t deadline = nowMs() + uint64_t(timeoutMs);
    while (countConsole(needle) < count) {
        if (nowMs() >= deadline) return false;
        drain(10);
    }
    return true;
}

// waitpid can report a child's end only once, so the result is stored and later calls return false
// from it. Do not call this while holding outputLock: it joins the reader, which needs that lock
// to finish.
bool Server::alive() {
    if (pid <= 0 || exitStatus != -2) return false;
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) return true;
    exitStatus = (r == pid && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    deathSignal = (r == pid && WIFSIGNALED(status)) ? WTERMSIG(status) : 0;
    // The process is gone, so the reader meets the end of the pipe: let it take the
    // last lines before anyone looks at the console.
    if (reader.joinable()) reader.join();
    return false;
}

int Server::stop(int signal, int timeoutMs) {
    bool wasAlive = alive();
    if (wasAlive) {
        // The child has not been reaped at this point, so its pid cannot have passed to another
        // process even if it has just exited.
        kill(pid, signal);
        signalled = true;
    }
    uint64_t deadline = nowMs() + uint64_t(timeoutMs);
    while (alive() && nowMs() < deadline) drain(10);
    drain(0);
    // -1 stands for a time-out as well as a death by signal; deathSignal tells them apart below.
    // After a time-out the process is still running and the caller may send a stronger signal.
    int result = alive() ? -1 : exitStatus;
    // Only SIGTERM and SIGINT ask for an orderly end, so a SIGKILL is not recorded. After SIGTERM,
    // exit status 3 gives "stopped with status 3", and an abort gives "was killed by signal 6
    // while stopping".
    if (wasAlive && (signal == SIGTERM || signal == SIGINT) && result != 0) {
        noteUncleanExit(pid, result == -1 && deathSignal == 0
                                 ? "did not stop within " + std::to_string(timeoutMs) + " ms"
                             : deathSignal != 0 ? "was killed by signal " + std::to_string(deathSignal) +
                                                      " while stopping"
                                                : "stopped with status " + std::to_string(result));
    }
    return result;
}

// ---- Client ----------------------------------------------------------------

Client::Client(uint16_t port, int receiveBuffer) { open(port, receiveBuffer, nullptr); }

Client::Client(uint16_t port, const char* sourceAddress) { open(port, 0, sourceAddress); }

Client::Client(AdoptSocket socket) : fd(socket.fd) {}

int connectLoopback(uint16_t port, int receiveBuffer, int maxSegment, const char* sourceAddress) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    // Window scaling and segment size are settled in the TCP handshake, so these options have to
    // be set before connect.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (maxSegment > 0) setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &maxSegment, sizeof maxSegment);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    bool bound = true;
    if (sourceAddress) {
        inet_pton(AF_INET, sourceAddress, &addr.sin_addr);
        // The port in addr is still 0 here, so the kernel picks the source port. The same
        // structure is then refilled with the destination.
        bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (!bound || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    // Small messages leave at once instead of waiting for earlier data to be acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

int connectUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    // snprintf keeps the path inside the fixed field and ends it with a null byte.
    snprintf(to.sun_path, sizeof to.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void Client::open(uint16_t port, int receiveBuffer, const char* sourceAddress) {
    fd = connectLoopback(port, receiveBuffer, 0, sourceAddress);
}

Client::Client(Client&& other) noexcept : fd(other.fd), buffer(std::move(other.buffer)) {
    // Without this both objects would close the same descriptor. The moved-from client reports
    // that it is not connected.
    other.fd = -1;
}

Client::~Client() { close(); }

// Leaves buffer alone, so lines that were already received can still be read with line()
// afterwards.
void Client::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool Client::send(std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // One call may accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed peer into an error return instead of a SIGPIPE that would end the test
        // program.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool Client::sendLine(const json& message) { return send(message.dump() + "\n"); }

// Buffered text is served first, even after close(). An unfinished line stays in buffer: "ab"
// followed by "c\nd" gives "abc" and keeps "d". Nothing is returned for a time-out and for a
// closed connection alike; closedWithin() tells them apart.
std::optional<std::string> Client::line(int timeoutMs) {
    uint64_t deadline = nowMs() + uint64_t(timeoutMs);
    for (;;) {
        size_t at = buffer.find('\n');
        if (at != std::string::npos) {
            std::string text = buffer.substr(0, at);
            buffer.erase(0, at + 1);
            return text;
        }
        if (fd < 0) return std::nullopt;
        uint64_t now = nowMs();
        if (now >= deadline) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        // A time-out or an interrupted poll goes round again, and the deadline check above ends
        // the wait. That check also keeps the unsigned difference from wrapping.
        if (poll(&p, 1, int(deadline - now)) <= 0) continue;
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        buffer.append(chunk, size_t(n));
    }
}

std::optional<json> Client::message(int timeoutMs) {
    auto text = line(timeoutMs);
    if (!text) return std::nullopt;
    // Exceptions are off, so a line that is not JSON yields nothing, as a time-out does. The line
    // has been consumed by then.
    json value = json::parse(*text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A reset counts as closed, just like an orderly end. Lines move to skipped only once the close is
// seen; after a time-out, or when skipped is null, they stay in buffer for line().
bool Client::closedWithin(int timeoutMs, std::vector<std::string>* skipped) {
    uint64_t deadline = nowMs() + uint64_t(timeoutMs);
    while (fd >= 0) {
        uint64_t now = nowMs();
        if (now >= deadline) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(deadline - now)) <= 0) continue;
        char chunk[65536];
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            if (skipped) {
                size_t at;
                while ((at = buffer.find('\n')) != std::string::npos) {
                    skipped->push_back(buffer.substr(0, at));
                    buffer.erase(0, at + 1);
                }
            }
            return true;
        }
        buffer.append(chunk, size_t(n));
    }
    return true;
}

bool Client::quietFor(int ms) {
    auto text = line(ms);
    if (text) {
        // The line is put back in front with its line feed, so the next line() still returns it. A
        // connection that closes during the wait counts as quiet and ends it early.
        buffer.insert(0, *text + "\n");
        return false;
    }
    return true;
}

std::string Client::hello(const std::string& name, int gamePort) {
    sendLine({{"t", "hello"}, {"name", name}, {"port", gamePort}});
    return line().value_or("");
}

// ---- one-shot runs ---------------------------------------------------------

RunResult runProgram(const std::string& binary, const std::vector<std::string>& args, int timeoutMs) {
    // The status starts at -1 and changes only when the child is reaped within the time allowed,
    // so the early returns below report failure without setting it.
    RunResult result;
    std::vector<std::string> all = {binary};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;  // built before fork: the child must not allocate
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return result;
    }
    pid_t child = fork();
    if (child == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    uint64_t deadline = nowMs() + uint64_t(timeoutMs);
    // Both pipes are watched together: a child blocked on a full error pipe would never finish its
    // standard output if the two were read one after the other.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errors};
    int open = 2;
    for (uint64_t now = nowMs(); open > 0 && now < deadline; now = nowMs()) {
        if (poll(fds, 2, int(deadline - now)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // poll ignores a negative descriptor and clears its revents. A hang-up has to lead to
            // a read as well, because the end of a pipe may be signalled by POLLHUP alone.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char chunk[4096];
            ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
            if (n > 0) {
                sinks[i]->append(chunk, size_t(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) ::close(p.fd);
    int status = 0;
    // The streams may have ended, or the time run out, while the child still runs. It gets about 3
    // s more, 300 rounds of 10 ms, on top of timeoutMs.
    for (int i = 0; i < 300; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) {
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        }
        usleep(10000);
    }
    // SIGKILL cannot be caught, so the blocking wait that follows returns. The status stays -1,
    // but the output gathered so far is kept.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return result;
}

RunResult runServer(const std::vector<std::string>& args, int timeoutMs) {
    return runProgram(QORN_SERVER_PATH, args, timeoutMs);
}

// ---- discovery port --------------------------------------------------------

int bindDiscoveryPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(DISCOVERY_PORT);
    // No address reuse is requested, so the bind fails while another socket holds the port, which
    // is what discoveryPortFree() relies on.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
}

bool discoveryPortFree() {
    int fd = bindDiscoveryPort();
    if (fd < 0) return false;
    close(fd);
    return true;
}

// ---- process figures -------------------------------------------------------

long statusKib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    size_t length = strlen(field);
    while (std::getline(in, line)) {
        // The colon must follow the name directly, so "VmR" does not match "VmRSS:". atol then
        // skips the blanks and stops at the unit: a line with 5120 kB gives 5120.
        if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':')
            return atol(line.c_str() + length + 1);
    }
    return -1;
}

double cpuSeconds(pid_t pid) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    // Searching from the end also copes with a name that contains a closing bracket. In "12 (a b)
    // S 1" the text taken from close + 2 starts at the S.
    size_t close = text.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos || close + 2 > text.size()) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name, the state is field 3; utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) stime = std::stoull(field);
    }
    // The kernel counts in clock ticks: at 100 ticks per second, 250 user and 50 system ticks give
    // 3.0 seconds.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

int openDescriptors(pid_t pid) {
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        // Skips the two dot entries; the others are descriptor numbers. When a process counts its
        // own, the descriptor opened here for the listing is included.
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace qt
