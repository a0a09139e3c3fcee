#include "wiring/server_main.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "connectivity/discovery.h"
#include "connectivity/probe.h"
#include "operator/admin.h"
#include "operator/bans.h"
#include "operator/lifecycle.h"
#include "operator/metrics_http.h"
#include "operator/upgrade_ask.h"
#include "rooms/room_table.h"
#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/slots.h"
#include "uploads/log_store.h"
#include "uploads/store_worker.h"
#include "wiring/handover.h"
#include "wiring/service_notify.h"
#include "wiring/settings_check.h"
#include "wiring/turn.h"

// The port the listener holds: with --port 0 the system chose it, and a banner or a
// discovery reply that says 0 would send everyone nowhere.
static uint16_t boundPort(int fd, uint16_t asked) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return asked;
    return ntohs(bound.sin_port);
}

static std::string openListener();  // empty on success, else the failure text
static void openDiscoverySocket();
static void requestStop(int signal);
static void requestReload(int signal);
static void shutdownServer();
static void installSignalHandlers();
static int serveUntilStopped();
static int serveTakenOver();

// Prints the judgement of --check: one line on standard error per fault, or one line
// on standard output when there is none.
static int reportCheck(const std::string& faults) {
    if (faults.empty()) {
        if (!config.bansFile.empty())
            printf("%sban file %s can be read and saved\n", isJournalStream(1) ? "<6>" : "", config.bansFile.c_str());
        printf("%ssettings are valid\n", isJournalStream(1) ? "<6>" : "");
        fflush(stdout);
        return 0;
    }
    const char* prefix = isJournalStream(2) ? "<3>" : "";
    for (size_t start = 0; start < faults.size();) {
        size_t end = faults.find('\n', start);
        fprintf(stderr, "%s%s\n", prefix, faults.substr(start, end - start).c_str());
        start = end + 1;
    }
    return 2;
}

// Each line of a failure that ends the start, then the exit status.
static int endStart(const std::string& failure, int status) {
    for (size_t start = 0; start < failure.size();) {
        size_t end = failure.find('\n', start);
        if (end == std::string::npos) end = failure.size();
        reportStartFailure(std::string_view(failure).substr(start, end - start));
        start = end + 1;
    }
    finishConsole(2000);
    return status;
}

int serverMain(int argc, char** argv) {
    keepStartCommand(argc, argv);  // an upgrade runs the same command line
    std::string printed;
    std::string faults;
    int status = parseCommandLine(argc, argv, config, printed, faults);
    if (status == 0) {
        fputs(printed.c_str(), stdout);
        fflush(stdout);
        return status;
    }
    if (status > 0) {
        // "unknown argument '...' (see qorn_server --help)": one line, as every fault.
        reportStartFailure(std::string_view(printed).substr(0, printed.find('\n')));
        finishConsole(2000);
        return status;
    }
    if (config.logFolder.empty()) settleDefaultLogFolder(config);
    config.logFolder = trimFolder(config.logFolder);
    faults += settingFaults(config, config.checkOnly);
    if (config.checkOnly) return reportCheck(faults);
    if (!faults.empty()) return endStart(faults, 2);
    signal(SIGPIPE, SIG_IGN);
    // Room codes are drawn from rand: unseeded, every start would hand out the same codes
    // in the same order.
    srand(unsigned(time(nullptr)) ^ unsigned(getpid()));
    // Started by an upgrade: everything comes from the old process, nothing is opened here.
    if (startedByUpgrade()) return serveTakenOver();
    ensureLogFolder();
    removeWorkingFolders();
    countStoredUploads();
    // The store's fault is said at the start, not first when a player's upload fails.
    int storeError = logFolderError();
    noteStoreError(storeError);
    if (int error = storeError; error != 0) {
        reportStoreUnwritable(error);
        if (config.logFolderRefused)
            logLine("!! no --logdir was given, and a server run from %s keeps no store there: give --logdir PATH",
                    programFolder().c_str());
    } else {
        logLine("game logs from players are stored in %s (%s)", config.logFolder.c_str(), storeSummary().c_str());
    }
    if (std::string said = prepareDescriptors(MAX_PROBES); !said.empty()) logLine("%s", said.c_str());
    std::string failure = openListener();
    if (!failure.empty()) return endStart(failure, 1);
    process.listeningPort = boundPort(process.listenSocket, config.listenPort);
    if (config.lanDiscovery) openDiscoverySocket();
    if (std::string banFailure = openBans(wallNow()); !banFailure.empty()) return endStart(banFailure, 2);
    if (std::string adminFailure = openAdmin(); !adminFailure.empty()) return endStart(adminFailure, 1);
    logLine("qorn signaling server listening on 0.0.0.0:%u", unsigned(process.listeningPort));
    if (config.metricsPort != 0) openMetricsEndpoint();
    logLine("rooms hold up to %d players; up to %d rooms may use this server as the carrier (%d KB/s each)",
            ROOM_CAPACITY, config.relayRooms, config.relayKbps);
    installSignalHandlers();
    logLine("stop with Ctrl+C (or SIGTERM)");
    openServiceNotify();
    notifyReady();
    return serveUntilStopped();
}

static void installSignalHandlers() {
    signal(SIGINT, requestStop);
    signal(SIGTERM, requestStop);
    signal(SIGUSR1, requestDrain);
    signal(SIGUSR2, requestUpgrade);  // to the program file the server was started from
    // Its default action would end the server without its orderly stop.
    signal(SIGALRM, SIG_IGN);
    signal(SIGHUP, requestReload);  // systemctl reload: nobody is dropped
}

// The new process of an upgrade. A handover that did not come whole ends it without
// serving, and without touching anything the old process still serves with.
static int serveTakenOver() {
    if (!takeOver()) {
        fflush(stdout);
        fflush(stderr);
        _exit(1);
    }
    installSignalHandlers();
    if (process.listenSocket >= 0) process.listeningPort = boundPort(process.listenSocket, config.listenPort);
    if (std::string said = prepareDescriptors(MAX_PROBES); !said.empty()) logLine("%s", said.c_str());
    if (process.discoverySocket >= 0) prepareDiscovery();
    openServiceNotify(handoverFormerPid());
    notifyMainPid(long(getpid()));
    notifyReady();
    reportTakeOver();
    return serveUntilStopped();
}

static int serveUntilStopped() {
    const bool loopHeld = runEventLoop();
    notifyStopping();
    shutdownServer();
    finishConsole(2000);
    // A loop that broke is a failure of its own, so that the service manager restarts
    // the server instead of taking it for a stop that was asked for.
    return loopHeld ? 0 : 3;
}

static std::string openListener() {
    process.listenSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (process.listenSocket < 0) {
        process.listenSocket = -1;
        return "socket failed";
    }
    int one = 1;
    // Without it a restart cannot bind while the last run's connections linger.
    if (setsockopt(process.listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        logLine("!! SO_REUSEADDR failed on the listening socket (error %d)", errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(config.listenPort);
    std::string failure;
    if (bind(process.listenSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        char text[96];
        snprintf(text, sizeof text, "bind %u failed (error %d) -- is another server already running?",
                 unsigned(config.listenPort), errno);
        failure = text;
    } else if (listen(process.listenSocket, LISTEN_BACKLOG) != 0) {
        failure = "listen failed";
    }
    if (!failure.empty()) {
        close(process.listenSocket);
        process.listenSocket = -1;
    }
    return failure;
}

static void openDiscoverySocket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(DISCOVERY_PORT);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        logLine("LAN discovery is off: UDP port %u is taken (error %d)", unsigned(DISCOVERY_PORT), errno);
        close(fd);
        process.discoverySocket = -1;
        return;
    }
    process.discoverySocket = fd;
    prepareDiscovery();
}

static void requestStop(int signal) {
    lifecycle.stopSignal = signal;
    process.stopRequested = 1;
}

static void requestReload(int) { process.reloadRequested = 1; }

std::string reloadServer() {
    BanReload bans = reloadBans(wallNow());
    std::string banText = std::to_string(bans.inForce) + " ban(s) in force";
    if (!bansKept()) {
        banText += std::string(" (") + NOT_KEPT_TEXT + ")";
    } else if (!bans.read) {
        banText = "the ban file " + bansFile() + " " + bans.failure + ", so " + banText + " as before";
    } else {
        banText += " (" + std::to_string(bans.added) + " new, " + std::to_string(bans.lifted) + " lifted, " +
                   std::to_string(bans.closed) + " connection(s) closed)";
    }
    ensureLogFolder();
    noteStoreError(logFolderError());
    std::string networks = "LAN discovery off";
    if (process.discoverySocket >= 0) {
        prepareDiscovery();
        networks = std::to_string(discovery.subnetCount) + " local network(s)";
    }
    logLine("reloaded: %s, %s", banText.c_str(), networks.c_str());
    if (bansKept() && !bans.read) return "the last reload could not read the ban file";
    return {};
}

static void shutdownServer() {
    abandonUpgrade();
    reportRefusals(monotonicMs(), true);
    printStopLine();
    stopStoreWorker();  // uploads being saved end durable or failed, their peers told
    freeAllProbes();
    for (int i = 0; i < MAX_SLOTS; ++i) disconnectSlot(i);
    resetRoomTable();
    if (process.listenSocket >= 0) close(process.listenSocket);
    if (process.discoverySocket >= 0) close(process.discoverySocket);
    process.listenSocket = -1;
    process.discoverySocket = -1;
    closeMetricsEndpoint();
    closeAdmin();
    closeServiceNotify();
}
