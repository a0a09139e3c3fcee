/*
 * Runs the server process from its command line to its exit code. Startup goes in a fixed order:
 * settings, log folder, descriptors, the TCP listener, then discovery, admin and metrics, and last
 * the stop signals, before the event loop takes over the thread. The sockets are held in globals
 * where -1 means closed, so shutdown closes just what was opened. A listener or admin failure ends
 * the run with status 1, while a discovery port that is taken only turns discovery off.
 */
#include "server/server.h"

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
#include "rooms/room_table.h"
#include "server/admin.h"
#include "server/config.h"
#include "server/console.h"
#include "server/event_loop.h"
#include "server/metrics_http.h"
#include "server/slots.h"
#include "uploads/log_store.h"

// The port the listener holds: with --port 0 the system chose it, and a banner or a
// discovery reply that says 0 would send everyone nowhere.
static uint16_t boundPort(int fd, uint16_t asked) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // When the kernel cannot be asked, the configured number is the best answer left.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return asked;
    return ntohs(bound.sin_port);
}

static std::string openListener();  // empty on success, else the failure text
static void openDiscoverySocket();
static void requestStop(int signal);
static void shutdownServer();

int serverMain(int argc, char** argv) {
    std::string printed;
    int status = parseCommandLine(argc, argv, config, printed);
    // Zero or more means the command line already settled the run, and the status becomes the exit
    // code; a negative one means carry on.
    if (status >= 0) {
        fputs(printed.c_str(), stdout);
        fflush(stdout);
        return status;
    }
    // By default a write to a socket whose peer has gone would end the process; ignored, it fails
    // with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    // The process id gives two servers started in the same second different seeds.
    srand(unsigned(time(nullptr)) ^ unsigned(getpid()));
    if (config.logFolder.empty()) config.logFolder = programFolder() + "/" + "qorn_logs";
    config.logFolder = trimFolder(config.logFolder);
    ensureLogFolder();
    removeWorkingFolders();
    countStoredUploads();
    logLine("game logs from players are stored in %s (%s)", config.logFolder.c_str(), storeSummary().c_str());
    if (std::string said = prepareDescriptors(); !said.empty()) logLine("%s", said.c_str());
    std::string failure = openListener();
    if (!failure.empty()) {
        printf("%s\n", failure.c_str());
        fflush(stdout);
        return 1;
    }
    listeningPort = boundPort(listenSocket, config.listenPort);
    if (config.lanDiscovery) openDiscoverySocket();
    if (std::string adminFailure = openAdmin(); !adminFailure.empty()) {
        printf("%s\n", adminFailure.c_str());
        fflush(stdout);
        return 1;
    }
    logLine("qorn signaling server listening on 0.0.0.0:%u", unsigned(listeningPort));
    if (config.metricsPort != 0) openMetricsEndpoint();
    logLine("rooms hold up to %d players; up to %d rooms may use this server as the carrier (%d KB/s each)",
            ROOM_CAPACITY, config.relayRooms, config.relayKbps);
    signal(SIGINT, requestStop);
    signal(SIGTERM, requestStop);
    logLine("stop with Ctrl+C (or SIGTERM)");
    runEventLoop();
    shutdownServer();
    finishConsole(2000);
    return 0;
}

static std::string openListener() {
    listenSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listenSocket < 0) {
        listenSocket = -1;
        return "socket failed";
    }
    int one = 1;
    // Without it a restart cannot bind while the last run's connections linger.
    if (setsockopt(listenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        logLine("!! SO_REUSEADDR failed on the listening socket (error %d)", errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(config.listenPort);
    std::string failure;
    if (bind(listenSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        char text[96];
        // errno goes into the text here, before the close() below can overwrite it.
        snprintf(text, sizeof text, "bind %u failed (error %d) -- is another server already running?",
                 unsigned(config.listenPort), errno);
        failure = text;
    } else if (listen(listenSocket, LISTEN_BACKLOG) != 0) {
        failure = "listen failed";
    }
    if (!failure.empty()) {
        close(listenSocket);
        listenSocket = -1;
    }
    return failure;
}

static void openDiscoverySocket() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return;
    int one = 1;
    // On Linux, UDP sockets that all set this option can share a port, so the bind can succeed
    // beside another such holder.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(DISCOVERY_PORT);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        logLine("LAN discovery is off: UDP port %u is taken (error %d)", unsigned(DISCOVERY_PORT), errno);
        close(fd);
        discoverySocket = -1;
        return;
    }
    discoverySocket = fd;
    prepareDiscovery();
}

// A handler can interrupt any code halfway, so it sets a flag and leaves logging, freeing and
// closing to the normal path.
static void requestStop(int) { stopRequested = 1; }

static void shutdownServer() {
    freeAllProbes();
    // Covers each index, used or not, and runs before the room table is reset.
    for (int i = 0; i < MAX_SLOTS; ++i) disconnectSlot(i);
    resetRoomTable();
    if (listenSocket >= 0) close(listenSocket);
    if (discoverySocket >= 0) close(discoverySocket);
    // The kernel may hand the old numbers out again, and a later close() of them would hit someone
    // else's descriptor.
    listenSocket = -1;
    discoverySocket = -1;
    closeMetricsEndpoint();
    closeAdmin();
}
