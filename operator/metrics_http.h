// The metrics endpoint: "GET /metrics" over plain HTTP/1.x on a listening socket of
// its own, served by the server's one loop. Its sockets are watched by the loop's
// poller beside the players' connections; a scraper never holds a player's slot and
// is never waited on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr int MAX_SCRAPERS = 16;                 // HTTP connections served at once
// Connections one address holds at once. A newcomer from an address at its cap
// takes the place of that address's oldest connection, and on a full table that of
// the oldest of all: one already answered if there is one, else one that has not
// finished asking, else one still being written to. So idle or slow clients cannot
// keep out a real scrape, which asks at once and is answered within its turn.
constexpr int MAX_SCRAPERS_PER_ADDRESS = 4;
constexpr int SCRAPER_ACCEPTS_PER_TURN = 4;       // bounds the accept work of one turn
constexpr int METRICS_BACKLOG = 64;              // room for a burst of scrapers beyond MAX_SCRAPERS
constexpr uint64_t SCRAPER_TIME_LIMIT_MS = 5000;  // from accept to the close, whatever the client does
constexpr size_t MAX_REQUEST_HEAD = 4096;        // request line and headers; a longer head gets a 404

// What became of one HTTP request to the endpoint.
enum ScrapeResult : int32_t {
    SCRAPE_OK = 0,
    SCRAPE_NOT_FOUND,
    SCRAPE_TIMED_OUT,  // no complete request within the endpoint's time limit
    SCRAPE_EVICTED,    // closed unfinished to make room for a newer connection
    SCRAPE_RESULTS,
};
struct ScrapeMetrics {
    uint64_t requests[SCRAPE_RESULTS] = {};  // HTTP requests by ScrapeResult
};
extern ScrapeMetrics scrapeMetrics;
extern const char* const SCRAPE_RESULT_NAMES[SCRAPE_RESULTS];

enum RequestVerdict : int32_t {
    REQUEST_INCOMPLETE = 0,  // the head has not ended yet
    REQUEST_METRICS = 1,     // GET or HEAD /metrics (a query is ignored)
    REQUEST_OTHER = 2,       // anything else, answered 404
};

// Judges what a client has sent so far; pure.
RequestVerdict judgeRequest(std::string_view head);
// Whether a complete head asks with HEAD, to be answered without a body; pure.
bool isHeadRequest(std::string_view head);

struct SnapshotReader;
struct SnapshotWriter;

// Start-up and shutdown. Opening prints one console line saying where the figures are,
// or why they are not served; the server runs on either way.
void openMetricsEndpoint();
void closeMetricsEndpoint();
// "metrics are off: cannot listen on 127.0.0.1:9100" when metrics were asked for and
// are not served; empty otherwise. The service status carries it.
const char* metricsFault();

// The listener, every scraper (its state, request head, unsent response, deadline),
// the fault text and the request counts in a snapshot (server/snapshot.h); the commit
// watches the listener and each scraper again as the accept and its states do.
void saveMetricsEndpoint(SnapshotWriter& io);
void stageMetricsEndpoint(SnapshotReader& io);
void commitMetricsEndpoint();
void discardMetricsEndpoint();

// One of the loop's timers: closes scrapers past their time limit.
void expireScrapers(uint64_t now);
