// The metrics endpoint. A scraper's life: accepted (its deadline set), its request
// head read, one response written, then its side of the connection shut and what the
// client still sends read and dropped until it closes. Closing without that last step
// could turn the client's unread bytes into a reset that destroys the response in
// flight. Every socket is non-blocking and the deadline bounds every state, so a
// client that stalls anywhere costs one entry of the table for at most 5 s; one
// that has not finished its request may lose it sooner to a newer connection.
//
// One request and one response per connection is all a scraper needs, so this is
// written here rather than taken from an HTTP library: Debian's libmicrohttpd brings
// GnuTLS and its dependencies, which took an idle server from 2.8 to 5.7 MiB
// resident whether or not the endpoint was on.
#include "operator/metrics_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "operator/metrics_text.h"
#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/metrics.h"
#include "server/output_queue.h"
#include "server/poller.h"
#include "server/snapshot.h"

ScrapeMetrics scrapeMetrics;
const char* const SCRAPE_RESULT_NAMES[SCRAPE_RESULTS] = {"ok", "not_found", "timed_out", "evicted"};

namespace {

enum ScraperState : int32_t {
    SCRAPER_FREE = 0,
    SCRAPER_READING,   // waiting for the end of the request head
    SCRAPER_WRITING,   // the response is going out
    SCRAPER_DRAINING,  // response sent, our side shut; waiting for the client's close
};

struct Scraper {
    int32_t state = SCRAPER_FREE;    // see ScraperState
    int fd = -1;                     // the HTTP connection
    uint32_t address = 0;            // the client's IPv4 address, network order
    uint64_t serial = 0;             // order of acceptance: lower is older
    uint64_t deadlineMs = 0;         // closed after this, whatever its state
    uint32_t requestLength = 0;      // bytes held in request
    char request[MAX_REQUEST_HEAD];  // the head received so far
    OutputQueue response;            // what the socket has not taken of the response; freed once sent
};

Scraper scrapers[MAX_SCRAPERS];
int endpointListener = -1;   // the HTTP listening socket
int openScrapers = 0;
uint64_t acceptedScrapers = 0;  // the last serial given

void freeScraper(Scraper& scraper) {
    unwatchDescriptor(scraper.fd);  // before the number can be reused
    close(scraper.fd);
    scraper.fd = -1;
    scraper.state = SCRAPER_FREE;
    scraper.requestLength = 0;
    releaseQueue(scraper.response);  // a burst of scrapes leaves no memory behind
    --openScrapers;
}

// Which entry a newcomer replaces, of one address or (any = true) of all: the
// oldest answered one (its response is with the kernel, so closing it loses
// nothing), else the oldest still asking, else the oldest still being written to.
int makeRoomFor(uint32_t address, bool any) {
    static const int RANK[] = {0, 1, 2, 0};  // by ScraperState: draining first, then reading, then writing
    int chosen = -1;
    for (int i = 0; i < MAX_SCRAPERS; ++i) {
        const Scraper& s = scrapers[i];
        if (s.state == SCRAPER_FREE || (!any && s.address != address)) continue;
        if (chosen < 0 || RANK[s.state] < RANK[scrapers[chosen].state] ||
            (RANK[s.state] == RANK[scrapers[chosen].state] && s.serial < scrapers[chosen].serial))
            chosen = i;
    }
    return chosen;
}

void serveScraper(uint32_t tag);
void scraperReady(int, uint32_t, intptr_t tag) { serveScraper(uint32_t(tag)); }

// Frees the entry for a newcomer. Requests already in the socket are read first, so
// that only a client that really has not finished asking loses its connection.
int evictFor(uint32_t address, bool any) {
    for (int i = 0; i < MAX_SCRAPERS; ++i)
        if (scrapers[i].state == SCRAPER_READING && (any || scrapers[i].address == address)) serveScraper(uint32_t(i));
    int index = makeRoomFor(address, any);
    if (index < 0) return -1;  // the reads above freed what was there
    if (scrapers[index].state != SCRAPER_DRAINING) ++scrapeMetrics.requests[SCRAPE_EVICTED];
    freeScraper(scrapers[index]);
    return index;
}

int freeEntry() {
    for (int i = 0; i < MAX_SCRAPERS; ++i)
        if (scrapers[i].state == SCRAPER_FREE) return i;
    return -1;
}

// Returns false when the backlog is empty.
// A scraper met while the process has no descriptor to spare: an answer it can read
// as "try later", not a hang.
void refuseShortOfDescriptors(int fd) {
    static const char text[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: 24\r\nConnection: close\r\n\r\nout of file descriptors\n";
    refuseNewcomer(fd, std::string_view(text, sizeof text - 1));
}

bool acceptScraper(uint64_t now) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(endpointListener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) acceptShortOfDescriptors(endpointListener, refuseShortOfDescriptors);
        return false;
    }
    uint32_t address = peer.sin_addr.s_addr;
    int held = 0;
    for (const Scraper& s : scrapers) held += s.state != SCRAPER_FREE && s.address == address;
    if (held >= MAX_SCRAPERS_PER_ADDRESS) evictFor(address, false);
    int index = freeEntry();
    if (index < 0) evictFor(0, true);
    index = freeEntry();
    if (index < 0 || !watchDescriptor(fd, IO_READ, scraperReady, index)) {
        close(fd);
        return true;
    }
    Scraper& scraper = scrapers[index];
    scraper.state = SCRAPER_READING;
    scraper.fd = fd;
    scraper.address = address;
    scraper.serial = ++acceptedScrapers;
    scraper.deadlineMs = now + SCRAPER_TIME_LIMIT_MS;
    scraper.requestLength = 0;
    ++openScrapers;
    return true;
}

// A HEAD request gets the head GET would get, Content-Length included.
std::string httpResponse(bool found, bool headOnly) {
    std::string body = found ? metricsText() : std::string("not found\n");
    std::string text = found ? "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                             : "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n";
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    if (!headOnly) text += body;
    return text;
}

// Our side is shut once the whole response is out, and the client's close awaited.
void responseSent(Scraper& scraper) {
    shutdown(scraper.fd, SHUT_WR);
    releaseQueue(scraper.response);
    if (scraper.state == SCRAPER_WRITING) changeWatch(scraper.fd, IO_READ);
    scraper.state = SCRAPER_DRAINING;
}

// What the socket has not taken waits for writability.
void responseQueued(Scraper& scraper, QueueResult result) {
    if (result == QUEUE_DONE) {
        responseSent(scraper);
    } else if (result == QUEUE_WAITING) {
        if (scraper.state != SCRAPER_WRITING) changeWatch(scraper.fd, IO_WRITE);
        scraper.state = SCRAPER_WRITING;
    } else {
        freeScraper(scraper);
    }
}

void writeResponse(Scraper& scraper) { responseQueued(scraper, flushQueue(scraper.response, scraper.fd, monotonicMs())); }

void readRequest(Scraper& scraper) {
    ssize_t n = recv(scraper.fd, scraper.request + scraper.requestLength, MAX_REQUEST_HEAD - scraper.requestLength, 0);
    if (n < 0 && wouldBlock(errno)) return;
    if (n <= 0) {  // gone before it asked for anything
        freeScraper(scraper);
        return;
    }
    scraper.requestLength += uint32_t(n);
    RequestVerdict verdict = judgeRequest(std::string_view(scraper.request, scraper.requestLength));
    if (verdict == REQUEST_INCOMPLETE) return;
    bool found = verdict == REQUEST_METRICS;
    ++scrapeMetrics.requests[found ? SCRAPE_OK : SCRAPE_NOT_FOUND];
    std::string text = httpResponse(found, isHeadRequest(std::string_view(scraper.request, scraper.requestLength)));
    // The queue is bounded by the one response it ever holds; most go out at once.
    responseQueued(scraper,
                   writeOrQueue(scraper.response, scraper.fd, text.data(), text.size(), text.size(), 0, monotonicMs()));
}

void drainScraper(Scraper& scraper) {
    char discard[1024];
    ssize_t n = recv(scraper.fd, discard, sizeof discard, 0);
    if (n < 0 && wouldBlock(errno)) return;
    if (n <= 0) freeScraper(scraper);  // the client has closed: done
}

void serveScraper(uint32_t tag) {
    if (tag >= uint32_t(MAX_SCRAPERS)) return;
    Scraper& scraper = scrapers[tag];
    switch (scraper.state) {
        case SCRAPER_READING:
            readRequest(scraper);
            break;
        case SCRAPER_WRITING:
            writeResponse(scraper);
            break;
        case SCRAPER_DRAINING:
            drainScraper(scraper);
            break;
        default:
            break;
    }
}

// A few accepts a turn, so that a crowd of idle connections leaves the backlog (and
// makes room for a real scrape) quickly.
void listenerReady(int, uint32_t, intptr_t) {
    uint64_t now = monotonicMs();
    for (int a = 0; a < SCRAPER_ACCEPTS_PER_TURN && acceptScraper(now); ++a) {
    }
}

}  // namespace

void expireScrapers(uint64_t now) {
    if (openScrapers == 0) return;
    for (Scraper& scraper : scrapers) {
        if (scraper.state == SCRAPER_FREE || now <= scraper.deadlineMs) continue;
        if (scraper.state == SCRAPER_READING) ++scrapeMetrics.requests[SCRAPE_TIMED_OUT];
        freeScraper(scraper);
    }
}

RequestVerdict judgeRequest(std::string_view head) {
    // Clients end the head with an empty line; bare line feeds are tolerated.
    bool ended = head.find("\r\n\r\n") != std::string_view::npos || head.find("\n\n") != std::string_view::npos;
    if (!ended) return head.size() >= MAX_REQUEST_HEAD ? REQUEST_OTHER : REQUEST_INCOMPLETE;
    std::string_view line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, 4) == "GET ") {
        line.remove_prefix(4);
    } else if (line.substr(0, 5) == "HEAD ") {
        line.remove_prefix(5);
    } else {
        return REQUEST_OTHER;
    }
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return REQUEST_OTHER;
    std::string_view version = line.substr(space + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return REQUEST_OTHER;
    std::string_view target = line.substr(0, space);
    target = target.substr(0, target.find('?'));
    return target == "/metrics" ? REQUEST_METRICS : REQUEST_OTHER;
}

bool isHeadRequest(std::string_view head) { return head.substr(0, 5) == "HEAD "; }

namespace {
char fault[96] = {};  // why metrics that were asked for are not served
}  // namespace

const char* metricsFault() { return fault; }

void openMetricsEndpoint() {
    metrics.startTime = time(nullptr);
    const char* address = config.metricsAddress.c_str();
    unsigned port = config.metricsPort;
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_port = htons(config.metricsPort);
    int fd = -1, error = EINVAL;
    if (inet_pton(AF_INET, address, &bound.sin_addr) == 1) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        error = errno;
    }
    if (fd >= 0) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || listen(fd, METRICS_BACKLOG) != 0) {
            error = errno;
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        logLine("metrics are off: cannot listen on %s:%u (error %d)", address, port, error);
        snprintf(fault, sizeof fault, "metrics are off: cannot listen on %s:%u", address, port);
        return;
    }
    fault[0] = '\0';
    endpointListener = fd;
    // Always watched: a newcomer always finds or makes a place.
    watchDescriptor(endpointListener, IO_READ, listenerReady, 0);
    logLine("metrics for Prometheus at http://%s:%u/metrics", address, port);
}

void closeMetricsEndpoint() {
    for (Scraper& scraper : scrapers)
        if (scraper.state != SCRAPER_FREE) freeScraper(scraper);
    if (endpointListener >= 0) unwatchDescriptor(endpointListener);
    if (endpointListener >= 0) forgetListener(endpointListener);
    if (endpointListener >= 0) close(endpointListener);
    endpointListener = -1;
    openScrapers = 0;
}


// ---- the snapshot ------------------------------------------------------------------

namespace {

// Bounds a damaged snapshot only: a response is the metrics text once.
constexpr size_t MAX_RESPONSE_BYTES = 64u << 20;
constexpr size_t FAULT_BYTES = sizeof fault;

struct EndpointRecords {
    int listener = -1;
    uint64_t accepted = 0;
    Scraper table[MAX_SCRAPERS];
    char faultText[FAULT_BYTES] = {};
    ScrapeMetrics counts;
};

template <class IO>
void visitEndpoint(IO& io, int& listener, uint64_t& accepted, Scraper* table, char (&faultText)[FAULT_BYTES],
                   ScrapeMetrics& counts) {
    io.descriptor(listener);
    io(accepted);
    for (int i = 0; i < MAX_SCRAPERS; ++i) {
        Scraper& scraper = table[i];
        io.within(scraper.state, int32_t(SCRAPER_FREE), int32_t(SCRAPER_DRAINING));
        if (scraper.state == SCRAPER_FREE) continue;
        io.descriptor(scraper.fd);
        if constexpr (IO::reading) {
            if (scraper.fd < 0) io.fail("a scraper without its connection");
        }
        io(scraper.address);
        io(scraper.serial);
        io(scraper.deadlineMs);
        io.block(scraper.request, scraper.requestLength, MAX_REQUEST_HEAD);
        io.queue(scraper.response, MAX_RESPONSE_BYTES);
    }
    io.text(faultText);
    for (uint64_t& count : counts.requests) io(count);
}

std::unique_ptr<EndpointRecords> stagedEndpoint;

// What each state waits for, as the state's own step asks it.
uint32_t scraperWants(int32_t state) { return state == SCRAPER_WRITING ? uint32_t(IO_WRITE) : uint32_t(IO_READ); }

}  // namespace

void saveMetricsEndpoint(SnapshotWriter& io) {
    visitEndpoint(io, endpointListener, acceptedScrapers, scrapers, fault, scrapeMetrics);
}

void stageMetricsEndpoint(SnapshotReader& io) {
    stagedEndpoint = std::make_unique<EndpointRecords>();
    EndpointRecords& r = *stagedEndpoint;
    visitEndpoint(io, r.listener, r.accepted, r.table, r.faultText, r.counts);
}

void commitMetricsEndpoint() {
    // What this process watched before is replaced (a new process watches nothing yet).
    if (endpointListener >= 0) unwatchDescriptor(endpointListener);
    for (const Scraper& scraper : scrapers)
        if (scraper.state != SCRAPER_FREE) unwatchDescriptor(scraper.fd);
    EndpointRecords& r = *stagedEndpoint;
    endpointListener = r.listener;
    acceptedScrapers = r.accepted;
    memcpy(fault, r.faultText, sizeof fault);
    scrapeMetrics = r.counts;
    openScrapers = 0;
    for (int i = 0; i < MAX_SCRAPERS; ++i) {
        scrapers[i] = std::move(r.table[i]);
        if (scrapers[i].state == SCRAPER_FREE) continue;
        ++openScrapers;
        watchDescriptor(scrapers[i].fd, scraperWants(scrapers[i].state), scraperReady, i);
    }
    stagedEndpoint.reset();
    if (endpointListener >= 0) watchDescriptor(endpointListener, IO_READ, listenerReady, 0);
}

void discardMetricsEndpoint() { stagedEndpoint.reset(); }
