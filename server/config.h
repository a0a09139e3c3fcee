// Settings read from the command line, and the process-wide state that start-up
// creates and shutdown releases.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

struct ServerConfig {
    uint16_t listenPort = 27700;  // TCP port to listen on
    bool quiet = false;           // no console lines at all
    bool lanDiscovery = false;    // open the UDP discovery socket
    bool probeAll = false;        // probe hosts on private and loopback addresses too
    int32_t relayRooms = 10;      // rooms that may use the relay at once
    int32_t relayKbps = 32;       // sustained KB/s of one relay room
    std::string logFolder;        // log store; empty until start-up settles it
    bool logFolderRefused = false;  // the default store would sit in a system folder: none is made
    int64_t logsMaxMb = 2048;     // MB the log store may hold; 0 or less: no byte limit
    std::string adminSocket;      // Unix socket for the operator's commands; empty: off
    std::string bansFile;         // where bans are kept; empty: they last for this run only
    int32_t maxPerAddress = 24;   // connections one address may hold; 0 = no limit
    uint16_t metricsPort = 0;                  // Prometheus endpoint's TCP port, 0 = off
    std::string metricsAddress = "127.0.0.1";  // where the endpoint listens
    bool checkOnly = false;       // --check: judge the settings, open nothing, exit
};

constexpr uint16_t DISCOVERY_PORT = 27701;
// Room for every slot's peer to reconnect at once (after a restart) without waiting for a
// SYN retry; the kernel caps it at net.core.somaxconn.
constexpr int LISTEN_BACKLOG = 512;
constexpr int PROTOCOL_VERSION = 1;

extern ServerConfig config;
// The process's own sockets and the requests its signals leave for the loop.
struct ProcessState {
    int listenSocket = -1;                       // -1 when closed
    int discoverySocket = -1;                    // -1 when there is no discovery
    uint16_t listeningPort = 0;                  // the port bound; banner, discovery replies
    volatile sig_atomic_t stopRequested = 0;     // set by SIGINT and SIGTERM
    volatile sig_atomic_t reloadRequested = 0;   // set by SIGHUP, cleared by the reload
};
extern ProcessState process;

extern const char* const HELP_TEXT;
extern const char* const VERSION_TEXT;  // "qorn_server X.Y.Z\n"

// Fills `out` from the arguments. Returns 0 or 2 when the program ends at once (help,
// version, an unknown argument or a value missing at the end); `printed` then holds
// what goes to standard output. Otherwise -1: a value that cannot be taken (a bad
// number, a metrics address that is not IPv4) leaves its default and adds one line
// to `faults`, so that a start can name every fault at once. With --check before
// them, unknown arguments are faults too.
int parseCommandLine(int argc, char** argv, ServerConfig& out, std::string& printed, std::string& faults);
// The same, with the faults in `printed` and exit status 2 for them.
int parseCommandLine(int argc, char** argv, ServerConfig& out, std::string& printed);

// A whole decimal number from 0 to `high`: digits only, no sign, no spaces.
bool readWholeNumber(const char* text, uint64_t high, uint64_t& value);

// Folder of the running program file; "." when it cannot be told.
std::string programFolder();

// Whether the folder a program runs from may hold its default log store: not a folder
// of the system's own software (/usr, /opt, /etc ...), and owned by the user that
// runs it. A root start of an installed program would otherwise write into /usr/bin.
bool storeBesideProgram(const std::string& folder, unsigned folderOwner, unsigned user);
// Without --logdir: "qorn_logs" beside the program, refused (logFolderRefused) where
// storeBesideProgram says no.
void settleDefaultLogFolder(ServerConfig& out);

// Drops trailing "/" and "\" while the text is longer than 3 bytes.
std::string trimFolder(std::string folder);

bool logsEnabled();
