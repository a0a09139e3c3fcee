/*
 * Turns the command line into settings, works out the default log folder and carries the listening
 * sockets from one process to the next. Parsing opens and prints nothing: it fills the given
 * ServerConfig and returns its messages as text, leaving the caller to act on them. A snapshot's
 * sockets are first read into a staging copy; after that, either the commit moves them into
 * `process` or the discard drops them, so a snapshot that fails does not disturb the live values.
 */
#include "server/config.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "server/core_snapshot.h"

ServerConfig config;
ProcessState process;

#ifndef QORN_VERSION
// A build that defines this must give a string literal, since VERSION_TEXT joins it to its
// neighbours at compile time.
#define QORN_VERSION "unknown"
#endif

namespace {

// The ranges of the number options. A count or rate beyond 32 bits means nothing
// here; a store quota beyond 2^44 MB would not fit 64 bits of bytes.
constexpr uint64_t PORT_HIGH = 65535;
// The largest int32_t, so the casts in parseCommandLine keep the value unchanged.
constexpr uint64_t COUNT_HIGH = 2147483647;
constexpr uint64_t LOGS_MB_HIGH = 17592186044415;

}  // namespace

const char* const VERSION_TEXT = "qorn_server " QORN_VERSION "\n";

const char* const HELP_TEXT =
    "qorn_server -- signaling for the qorn co-op mod\n"
    "\n"
    "  qorn_server [OPTIONS]\n"
    "  qorn_server --check [OPTIONS]   judge the settings; open nothing (exit 0 or 2)\n"
    "  qorn_server --help | -h | --version\n"
    "\n"
    "  --port <n>       TCP port to listen on (default 27700)\n"
    "  --probe-all      also check the game port of hosts on private addresses (testing)\n"
    "  --relay-rooms <n> rooms that may use this server as the carrier at once (default 10, 0 = none)\n"
    "  --relay-kbps <n>  sustained KB/s one relay room may use (default 32)\n"
    "  --lan-discovery  also answer UDP discovery broadcasts (port 27701), for LAN use\n"
    "  --max-per-address <n> connections one address may hold at once (default 24, 0 = no limit)\n"
    "                   0 also lifts the console's caps on lines about peers\n"
    "  --metrics-port <n> serve Prometheus metrics on http://127.0.0.1:<n>/metrics (default off)\n"
    "  --metrics-addr <a> listen there instead of 127.0.0.1 (exposes the figures to that network)\n"
    "  --logdir <path>  where game logs uploaded from the mod's F2 panel are stored\n"
    "                   (default: a qorn_logs folder beside this exe, if that folder is\n"
    "                   the user's and not under /usr, /opt ...; else uploads are refused)\n"
    "  --logs-max-mb <n> MB the stored logs may take (default 2048, 0 = no limit)\n"
    "  --quiet          no console lines at all (help and start-up failures are still printed)\n"
    "  --admin-socket <path> Unix socket (mode 0660) for the operator's commands: kick, close, ban\n"
    "  --bans-file <path> keep bans in this file and apply them from the start (default: none;\n"
    "                   bans then last for this run only); SIGHUP reads it again\n"
    "  --check          read and judge every setting as a start would, open no port, exit\n"
    "  --version        print the version and exit\n"
    "\n"
    "Every number is a whole decimal number within its range, without a sign;\n"
    "anything else ends the start with status 2 and names the option.\n"
    "\n"
    "It introduces peers and nothing else: a room creator is the game's\n"
    "host, and every joiner is told that host's address and port. Set\n"
    "\"signal\": { \"addr\": \"<this machine>\", \"port\": <n> } in the\n"
    "mod's qorn.json and use the lobby panel in game.\n";

// Applies arguments from left to right as it meets them, so a repeated option's last good value
// wins and `out` may be partly filled when the parse ends early. Order matters for --check too: an
// unknown argument before it ends the run, one after it is collected.
int parseCommandLine(int argc, char** argv, ServerConfig& out, std::string& printed, std::string& faults) {
    // Returns 2 to end the run or -1 to carry on. It also serves an option whose value is missing
    // at the end of the line.
    auto unknown = [&](const char* argument) {
        if (out.checkOnly) {
            faults += std::string("unknown argument '") + argument + "'\n";
            return -1;
        }
        // One line that names the fault: the whole help text would bury it in the journal.
        printed = std::string("unknown argument '") + argument + "' (see qorn_server --help)\n";
        return 2;
    };
    // A bad number keeps the default and is named with its range; 0 keeps its
    // meaning ("none", "no limit", "off") wherever an option gives it one.
    auto number = [&](const char* option, const char* text, uint64_t high, uint64_t& value) {
        if (readWholeNumber(text, high, value)) return true;
        faults += std::string(option) + " needs a whole number from 0 to " + std::to_string(high) + " (got '" + text +
                  "')\n";
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Each option whose branch reads argv[++i] has to be listed here. One left out could step
        // onto the null pointer that ends argv when it stands last.
        bool takesValue = !strcmp(arg, "--port") || !strcmp(arg, "--relay-rooms") ||
                          !strcmp(arg, "--relay-kbps") || !strcmp(arg, "--logdir");
        takesValue = takesValue || !strcmp(arg, "--admin-socket") || !strcmp(arg, "--bans-file");
        takesValue = takesValue || !strcmp(arg, "--max-per-address");
        takesValue = takesValue || !strcmp(arg, "--logs-max-mb");
        takesValue = takesValue || !strcmp(arg, "--metrics-port") || !strcmp(arg, "--metrics-addr");
        // Only the presence of a value is tested: in "--logdir --quiet" the second word becomes
        // the folder and does not act as an option.
        if (takesValue && i + 1 >= argc) return unknown(arg);
        uint64_t value = 0;
        if (!strcmp(arg, "--port")) {
            if (number(arg, argv[++i], PORT_HIGH, value)) out.listenPort = uint16_t(value);
        } else if (!strcmp(arg, "--quiet")) {
            out.quiet = true;
        } else if (!strcmp(arg, "--lan-discovery")) {
            out.lanDiscovery = true;
        } else if (!strcmp(arg, "--probe-all")) {
            out.probeAll = true;
        } else if (!strcmp(arg, "--relay-rooms")) {
            if (number(arg, argv[++i], COUNT_HIGH, value)) out.relayRooms = int32_t(value);
        } else if (!strcmp(arg, "--relay-kbps")) {
            if (number(arg, argv[++i], COUNT_HIGH, value)) out.relayKbps = int32_t(value);
        } else if (!strcmp(arg, "--max-per-address")) {
            if (number(arg, argv[++i], COUNT_HIGH, value)) out.maxPerAddress = int32_t(value);
        } else if (!strcmp(arg, "--logdir")) {
            out.logFolder = argv[++i];
        } else if (!strcmp(arg, "--logs-max-mb")) {
            if (number(arg, argv[++i], LOGS_MB_HIGH, value)) out.logsMaxMb = int64_t(value);
        } else if (!strcmp(arg, "--metrics-port")) {
            if (number(arg, argv[++i], PORT_HIGH, value)) out.metricsPort = uint16_t(value);
        } else if (!strcmp(arg, "--metrics-addr")) {
            // The parsed form serves only as a check; the setting keeps the text as typed.
            const char* text = argv[++i];
            in_addr parsed{};
            if (inet_pton(AF_INET, text, &parsed) == 1)
                out.metricsAddress = text;
            else
                faults += std::string("--metrics-addr needs an IPv4 address such as 127.0.0.1, not '") + text + "'\n";
        } else if (!strcmp(arg, "--admin-socket")) {
            out.adminSocket = argv[++i];
        } else if (!strcmp(arg, "--bans-file")) {
            out.bansFile = argv[++i];
        } else if (!strcmp(arg, "--check")) {
            out.checkOnly = true;
        } else if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            printed = HELP_TEXT;
            // Ends at once: later arguments are not looked at, and faults found earlier stay in
            // `faults` without changing the status.
            return 0;
        } else if (!strcmp(arg, "--version")) {
            printed = VERSION_TEXT;
            return 0;
        } else if (unknown(arg) >= 0) {
            // Reached only without --check; with it the fault is noted and the loop goes on to the
            // next argument.
            return 2;
        }
    }
    // Also returned when faults were collected, so the caller must look at `faults` before going
    // on.
    return -1;
}

// An early end takes precedence over faults: "--port x --help" prints the help with status 0,
// while "--port x" alone prints the fault with status 2.
int parseCommandLine(int argc, char** argv, ServerConfig& out, std::string& printed) {
    std::string faults;
    int status = parseCommandLine(argc, argv, out, printed, faults);
    if (status >= 0 || faults.empty()) return status;
    printed = faults;
    return 2;
}

// `text` must not be null. Leading zeros are accepted, so "007" is 7, and `value` is written only
// on success.
bool readWholeNumber(const char* text, uint64_t high, uint64_t& value) {
    uint64_t result = 0;
    if (*text == '\0') return false;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        unsigned digit = unsigned(*p - '0');
        // Tested before multiplying, so the product cannot wrap. With high 65535 and result 6553,
        // a 5 passes since (65535 - 5) / 10 is 6553, but a 6 is refused since (65535 - 6) / 10 is
        // 6552. `high` must be at least 9 to keep the subtraction from wrapping; the limits above
        // are far larger.
        if (result > (high - digit) / 10) return false;  // result * 10 + digit would pass high
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// Returns an empty string for a program directly in the root, where the only slash is the first
// byte; settleDefaultLogFolder handles that case.
std::string programFolder() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    // readlink does not terminate its result, so the length it returned sets the end of the
    // string.
    std::string text(path, size_t(n));
    size_t cut = text.find_last_of("/\\");
    if (cut == std::string::npos) return ".";
    return text.substr(0, cut);
}

// Judges by the text of the path and the two user ids alone and touches no file. An empty folder
// means the root, as programFolder returns it, and is refused like "/".
bool storeBesideProgram(const std::string& folder, unsigned folderOwner, unsigned user) {
    // The folders the file system hierarchy keeps for installed, static files.
    static const char* const SYSTEM_FOLDERS[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32",
                                                 "/etc", "/opt", "/boot"};
    if (folder.empty() || folder == "/") return false;
    for (const char* system : SYSTEM_FOLDERS) {
        size_t n = strlen(system);
        // The match has to end at a folder boundary: "/usr" and "/usr/bin" are refused, while
        // "/usrdata" goes on to the owner test.
        if (folder.compare(0, n, system) == 0 && (folder.size() == n || folder[n] == '/')) return false;
    }
    return folderOwner == user;
}

// The path is filled in even when the folder is refused; the refusal shows only in the flag.
void settleDefaultLogFolder(ServerConfig& out) {
    std::string folder = programFolder();
    out.logFolder = folder + "/" + "qorn_logs";
    struct stat info {};
    // An empty folder is looked up as "/", because stat fails on an empty path. A folder that
    // cannot be examined is refused, and `info` is read only after stat has succeeded. The
    // effective user is compared because new files are created with its rights.
    out.logFolderRefused =
        stat(folder.empty() ? "/" : folder.c_str(), &info) != 0 || !storeBesideProgram(folder, info.st_uid, geteuid());
}

// "/srv/logs//" becomes "/srv/logs". The length limit keeps "/" and a drive root such as "C:\"
// whole, and also leaves a short path like "/a/" as it is.
std::string trimFolder(std::string folder) {
    while (folder.size() > 3 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    return folder;
}

// Tests only whether a folder is set in the global `config`, so the answer means something only
// once start-up has settled it; logFolderRefused is not consulted.
bool logsEnabled() { return !config.logFolder.empty(); }

// ---- the snapshot ------------------------------------------------------------------
// The listeners a process took over: the new one binds nothing, it watches these
// (openLoop, and the discovery socket's watch) as it would its own.

namespace {

// Starts with the same values as the matching fields of ProcessState, so an empty staging copy
// reads as no sockets.
struct ProcessSockets {
    int listenSocket = -1;
    int discoverySocket = -1;
    uint16_t listeningPort = 0;
};
ProcessSockets stagedSockets;

// Saving and staging both go through this one list, which keeps their field order the same. The
// order is the layout of the snapshot: moving or adding a line changes what a reader expects. The
// arguments are references because a reader fills them in.
template <class IO>
void visitSockets(IO& io, int& listenSocket, int& discoverySocket, uint16_t& listeningPort) {
    io.descriptor(listenSocket);
    io.descriptor(discoverySocket);
    io(listeningPort);
}

}  // namespace

void saveProcessSockets(SnapshotWriter& io) {
    visitSockets(io, process.listenSocket, process.discoverySocket, process.listeningPort);
}

void stageProcessSockets(SnapshotReader& io) {
    // Starts from empty, so nothing from an earlier attempt can mix with this one.
    stagedSockets = ProcessSockets{};
    visitSockets(io, stagedSockets.listenSocket, stagedSockets.discoverySocket, stagedSockets.listeningPort);
    // Two absent sockets are both -1 and pass. An equal descriptor of 0 or more would make one
    // socket serve as both, so the snapshot is failed.
    if (io.ok() && stagedSockets.listenSocket >= 0 && stagedSockets.listenSocket == stagedSockets.discoverySocket)
        io.fail("the listener and the discovery socket on one descriptor");
}

// Call once, after a stage that succeeded: it empties the staging copy, so a second call would set
// both sockets to -1. The old descriptors are overwritten without being closed, and the stop and
// reload requests are left as they are.
void commitProcessSockets() {
    process.listenSocket = stagedSockets.listenSocket;
    process.discoverySocket = stagedSockets.discoverySocket;
    process.listeningPort = stagedSockets.listeningPort;
    stagedSockets = ProcessSockets{};
}

// Forgets the descriptor numbers only; nothing is closed here.
void discardProcessSockets() { stagedSockets = ProcessSockets{}; }
