// The metrics endpoint: the request rules and the counting helpers as units, then the
// real server scraped over loopback while players use it. Every scrape is judged by
// promtool, the parser of the tool that will read it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "connectivity/connectivity_metrics.h"
#include "operator/metrics_http.h"
#include "operator/metrics_text.h"
#include "rooms/room_metrics.h"
#include "rooms/room_table.h"
#include "server/config.h"
#include "server/hooks.h"
#include "server/metrics.h"
#include "tests/support/harness.h"
#include "tests/support/rooms.h"
#include "uploads/upload_metrics.h"
#include "wiring/counting.h"

namespace {

using qt::json;

// The blank line at the end completes the head; without it the server would go on waiting for the
// rest of the request.
const char* const SCRAPE = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n";
const std::string PONG = R"({"t":"pong"})";

// ---- an HTTP client of a few lines ----

int connectTo(const char* address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, address, &to.sin_addr);
    // A refused connection gives -1 and leaves nothing open. Otherwise the caller owns the
    // descriptor and has to close it.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may take part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL turns a
// connection closed by the server into a false result; without it SIGPIPE would end the whole test
// program.
bool sendAll(int fd, std::string_view bytes) {
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The defaults describe a request that got nowhere. `closed` with status 0 is a connection cut
// without an answer, which the time limit and eviction tests look for.
struct Response {
    bool closed = false;  // the server ended the connection within the time
    int status = 0;       // from the status line, 0 when there was none
    std::string head;     // status line and headers
    std::string body;
};

// Reads until the server closes the connection, at most timeoutMs.
Response readResponse(int fd, int timeoutMs = 5000) {
    Response response;
    std::string all;
    uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
    char chunk[16384];
    for (int reads = 0; reads < 100000; ++reads) {
        uint64_t now = qt::nowMs();
        // The check comes before the subtraction below, which would wrap around once the deadline
        // has passed. A poll that times out or is interrupted comes back here, so the total wait
        // stays bounded.
        if (now >= deadline) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(deadline - now)) <= 0) continue;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // An orderly end (0) and an error such as a reset (negative) both count as closed by the
        // server.
        if (n <= 0) {
            response.closed = true;
            break;
        }
        all.append(chunk, size_t(n));
    }
    size_t split = all.find("\r\n\r\n");
    // Without a blank line everything received is the head and the body stays empty. The head also
    // lacks the line break after its last header, so a search for a header followed by "\r\n"
    // matches just when another header comes after it.
    response.head = all.substr(0, split);
    if (split != std::string::npos) response.body = all.substr(split + 4);
    // rfind from position 0 tests the start of the text alone. The status begins after the nine
    // characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
    if (all.rfind("HTTP/1.1 ", 0) == 0) response.status = atoi(all.c_str() + 9);
    return response;
}

// A failed connection returns the default Response with status 0. The result of the sending is not
// checked here; a request that did not get through shows in the status the callers test.
Response request(uint16_t port, std::string_view bytes, const char* address = "127.0.0.1") {
    int fd = connectTo(address, port);
    if (fd < 0) return {};
    sendAll(fd, bytes);
    Response response = readResponse(fd);
    close(fd);
    return response;
}

// ---- judging a scrape ----

// make test unpacks promtool into the build tree and names it here; a bare ctest
// run takes the one on PATH.
std::string promtool() {
    // A variable that is set but empty counts as unset.
    const char* path = getenv("QORN_PROMTOOL");
    return path && *path ? path : "promtool";
}

// Each body is checked by its own promtool run, eight at a time; any complaint fails.
void expectPromtoolAccepts(const std::vector<std::string>& bodies) {
    std::string dir = qt::makeTempDir();
    for (size_t i = 0; i < bodies.size(); ++i) {
        FILE* out = fopen((dir + "/scrape" + std::to_string(i)).c_str(), "wb");
        ASSERT_TRUE(out);
        fwrite(bodies[i].data(), 1, bodies[i].size(), out);
        fclose(out);
    }
    // promtool reads the exposition from standard input, hence a small shell per file for the
    // redirection. On a complaint that shell names its file and exits with 255, which makes xargs
    // stop and return a nonzero status itself; the check below sees that status.
    std::string script = "cd '" + dir + "' && ls | xargs -P 8 -I{} sh -c '\"" + promtool() +
                         "\" check metrics < {} || { echo in {}; exit 255; }'";
    qt::RunResult check = qt::runProgram("/bin/sh", {"-c", script}, 30000);
    qt::removeTree(dir);
    EXPECT_EQ(check.status, 0) << "promtool (" << promtool() << ", unpacked from Debian's prometheus package by make test) says: "
                               << check.output << check.errors;
}

void expectPromtoolAccepts(const std::string& body) { expectPromtoolAccepts(std::vector<std::string>{body}); }

// Every sample of an exposition by its name and labels, e.g. 'qorn_rooms{transport="relay"}'.
using Samples = std::map<std::string, long long>;

// The value follows the last space, because a label value may contain spaces itself:
// 'qorn_rooms{transport="relay"} 1' becomes that name with its labels and 1. A last line without a
// newline is dropped, a fraction is cut off, and "+Inf" reads as 0, so tests of such figures look
// at the body instead.
Samples parseSamples(const std::string& body) {
    Samples samples;
    size_t start = 0;
    for (size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = body.substr(start, end - start);
        if (line.empty() || line[0] == '#') continue;
        size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = atoll(line.c_str() + space + 1);
    }
    return samples;
}

// A fresh server with the endpoint on a free port.
struct MetricsServer {
    uint16_t metricsPort = 0;
    std::unique_ptr<qt::Server> server;

    // An empty logDir: a fresh temporary one.
    explicit MetricsServer(std::vector<std::string> extra = {}, const std::string& logDir = "") {
        // A free port can be taken by another process before the server listens on it, so a start
        // without the announcement on the console is tried again with a new port. After five
        // attempts the last server is kept, and the first scrape of the test fails.
        for (int attempt = 0; attempt < 5; ++attempt) {
            metricsPort = qt::freePort();
            qt::ServerOptions options;
            options.args = {"--metrics-port", std::to_string(metricsPort)};
            // The extra arguments follow the port option and are passed on for every attempt, so
            // they must be usable by a second server too.
            options.args.insert(options.args.end(), extra.begin(), extra.end());
            options.logDir = logDir;
            server = std::make_unique<qt::Server>(options);
            if (server->waitConsole("metrics for Prometheus at http://")) return;
        }
    }
    uint16_t port() const { return server->port; }

    // One scrape, judged by promtool; its samples.
    Samples scrape() {
        // A scrape is itself a request with result "ok" and is already included in the figures it
        // returns. Tests that count requests have to add one for it.
        Response response = request(metricsPort, SCRAPE);
        EXPECT_EQ(response.status, 200) << response.head;
        EXPECT_NE(response.head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
        expectPromtoolAccepts(response.body);
        return parseSamples(response.body);
    }
};

// A key missing from the later scrape fails the test, while one missing from the earlier scrape
// counts as 0. Expecting a difference of 0 therefore still proves that the figure is served.
long long delta(const Samples& after, const Samples& before, const std::string& key) {
    auto a = after.find(key);
    auto b = before.find(key);
    EXPECT_NE(a, after.end()) << key << " is missing";
    return (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
}

// ---- units ----

TEST(MetricsUnits, RequestsAreJudgedByTheirHead) {
    struct Case {
        std::string head;
        RequestVerdict verdict;
    };
    // A head is complete at its blank line, with "\r\n" or bare "\n" as line ends. Before that it
    // is incomplete, up to MAX_REQUEST_HEAD - 1 bytes; at the limit it is refused, so a client
    // cannot keep sending forever. Method and path are compared with case, a query after the path
    // is ignored, and the version has to be 1.0 or 1.1.
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", REQUEST_METRICS},
        {"GET /metrics HTTP/1.0\r\n\r\n", REQUEST_METRICS},
        {"GET /metrics?name[]=qorn_rooms HTTP/1.1\r\n\r\n", REQUEST_METRICS},
        {"GET /metrics HTTP/1.1\n\n", REQUEST_METRICS},
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n", REQUEST_INCOMPLETE},
        {"GET /metr", REQUEST_INCOMPLETE},
        {"", REQUEST_INCOMPLETE},
        {"GET / HTTP/1.1\r\n\r\n", REQUEST_OTHER},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", REQUEST_OTHER},
        {"GET /metricsx HTTP/1.1\r\n\r\n", REQUEST_OTHER},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", REQUEST_METRICS},
        {"HEAD / HTTP/1.1\r\n\r\n", REQUEST_OTHER},
        {"head /metrics HTTP/1.1\r\n\r\n", REQUEST_OTHER},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", REQUEST_OTHER},
        {"get /metrics HTTP/1.1\r\n\r\n", REQUEST_OTHER},
        {"GET /metrics HTTP/2.0\r\n\r\n", REQUEST_OTHER},
        {"GET /metrics\r\n\r\n", REQUEST_OTHER},
        {"GET  /metrics HTTP/1.1\r\n\r\n", REQUEST_OTHER},
        {"\r\n\r\n", REQUEST_OTHER},
        {std::string(MAX_REQUEST_HEAD - 1, 'A'), REQUEST_INCOMPLETE},
        {std::string(MAX_REQUEST_HEAD, 'A'), REQUEST_OTHER},
    };
    // dump escapes the line breaks, so a failing head is printed on one line.
    for (const Case& c : cases) EXPECT_EQ(judgeRequest(c.head), c.verdict) << json(c.head).dump();
    // judgeRequest gives the same verdict for GET and HEAD; this second question decides whether a
    // body is sent.
    EXPECT_TRUE(isHeadRequest("HEAD /metrics HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(isHeadRequest("GET /metrics HTTP/1.1\r\n\r\n"));
}

TEST(MetricsUnits, EventsGivenAsTextLandInTheirLabels) {
    // The counters are globals of the test process. They are put aside, zeroed for exact figures,
    // and put back before the comparisons, so other tests in the same process see them unchanged.
    Metrics saved = metrics;
    RoomMetrics savedRooms = roomMetrics;
    ConnectivityMetrics savedConnectivity = connectivityMetrics;
    UploadMetrics savedUploads = uploadMetrics;
    metrics = Metrics{};
    roomMetrics = RoomMetrics{};
    connectivityMetrics = ConnectivityMetrics{};
    uploadMetrics = UploadMetrics{};
    countMessage("ping");
    countMessage("logend");
    // An unknown type and an empty one share the label "other", which gives the 2 below. Text from
    // a client cannot create new label values this way.
    countMessage("shout");
    countMessage("");
    // An error without a code is counted under "none". The literal text "none" is not a known
    // code, so it lands in "other" together with "brand_new".
    countErrorSent(nullptr);
    countErrorSent("password");
    countErrorSent("relay_full");
    countErrorSent("none");
    countErrorSent("brand_new");
    ++roomMetrics.roomsCreated[TRANSPORT_NONE];
    ++roomMetrics.roomsCreated[TRANSPORT_RELAY];
    countUploadAbandoned(ABANDON_DISCONNECTED);
    countUploadAbandoned(ABANDON_PAST_END);
    // A value past the known kinds has to be counted under "other" instead of being used as an
    // index beyond the counters.
    countUploadAbandoned(UploadAbandon(UPLOAD_ABANDON_KINDS + 3));  // a reason added later
    // Too large for 32 bits, and it has to appear with all its digits: a shortened form such as
    // 1.23457e+13 would be parsed as 1.
    connectivityMetrics.relayedBytes = 12345678901234ull;
    Samples s = parseSamples(metricsText());
    expectPromtoolAccepts(metricsText());
    metrics = saved;
    roomMetrics = savedRooms;
    connectivityMetrics = savedConnectivity;
    uploadMetrics = savedUploads;

    const std::map<std::string, long long> wanted = {
        {R"(qorn_messages_received_total{type="ping"})", 1},
        {R"(qorn_messages_received_total{type="logend"})", 1},
        {R"(qorn_messages_received_total{type="other"})", 2},
        {R"(qorn_errors_sent_total{code="none"})", 1},
        {R"(qorn_errors_sent_total{code="password"})", 1},
        {R"(qorn_errors_sent_total{code="relay_full"})", 1},
        {R"(qorn_errors_sent_total{code="other"})", 2},
        {R"(qorn_rooms_created_total{transport="none"})", 1},
        {R"(qorn_rooms_created_total{transport="relay"})", 1},
        {R"(qorn_uploads_abandoned_total{reason="disconnected"})", 1},
        {R"(qorn_uploads_abandoned_total{reason="past_end"})", 1},
        {R"(qorn_uploads_abandoned_total{reason="other"})", 1},
        {"qorn_relay_bytes_total", 12345678901234ll},
        {R"(qorn_build_info{version="1.0.0"})", 1},
    };
    // operator[] gives 0 for a sample that is absent. Every wanted value is above 0, so a missing
    // sample fails here as well.
    for (const auto& [key, value] : wanted) EXPECT_EQ(s[key], value) << key;
}

TEST(MetricsUnits, TheOptionsAndTheirValues) {
    // argv needs writable characters, so the words are taken by value and pointed to by reference;
    // pointers into copies made by the loop would dangle. The program name fills place 0. In these
    // tests -1 comes back for accepted options and 2 for refused ones.
    auto parse = [](std::vector<std::string> words, ServerConfig& out, std::string& printed) {
        std::vector<char*> argv;
        std::string program = "qorn_server";
        argv.push_back(program.data());
        for (auto& w : words) argv.push_back(w.data());
        return parseCommandLine(int(argv.size()), argv.data(), out, printed);
    };
    ServerConfig c;
    std::string printed;
    EXPECT_EQ(c.metricsPort, 0);  // off unless asked for
    EXPECT_EQ(c.metricsAddress, "127.0.0.1");
    EXPECT_EQ(parse({"--metrics-port", "9477", "--metrics-addr", "0.0.0.0"}, c, printed), -1);
    EXPECT_EQ(c.metricsPort, 9477);
    EXPECT_EQ(c.metricsAddress, "0.0.0.0");

    ServerConfig bad;
    EXPECT_EQ(parse({"--metrics-addr", "localhost"}, bad, printed), 2);
    EXPECT_EQ(printed, "--metrics-addr needs an IPv4 address such as 127.0.0.1, not 'localhost'\n");
    EXPECT_EQ(parse({"--metrics-port"}, bad, printed), 2);
    // An option at the end of the line without its value is reported as an unknown argument, not
    // as a missing value.
    EXPECT_EQ(printed, std::string("unknown argument '--metrics-port' (see qorn_server --help)\n"));
}

// ---- the real server ----

TEST(Metrics, ASessionMovesTheFigures) {
    MetricsServer m;
    ASSERT_TRUE(m.server->console().find("metrics for Prometheus at http://127.0.0.1:" +
                                         std::to_string(m.metricsPort) + "/metrics") != std::string::npos);
    // Taken once the server is up, so its start time cannot be later than this; 60 s of slack are
    // allowed the other way.
    time_t started = time(nullptr);
    // The baseline for the differences below. It contains its own request, so the later scrape
    // adds exactly one more "ok".
    Samples before = m.scrape();

    // A password room, and a wrong password for it.
    qt::Client host(m.port());
    host.hello("Host");
    host.sendLine({{"t", "create"}, {"name", "locked away"}, {"pw", "secret"}});
    auto joined = rt::awaitType(host, "joined");
    ASSERT_TRUE(joined);
    qt::Client guest(m.port());
    guest.hello("Guest");
    guest.sendLine({{"t", "join"}, {"room", joined->value("id", "")}, {"pw", "guess"}});
    EXPECT_EQ(guest.line(), R"({"code":"password","msg":"wrong password","t":"error"})");

    // A relay room with one linked pipe, 3000 bytes each way.
    std::string code;
    rt::Member relayHost = rt::createRelayRoom(m.port(), "Carrier", code);
    rt::Member relayGuest = rt::joinRoom(m.port(), "Rider", code, {&relayHost});
    // The two pipe ends are connections of their own beside the four players. Linked, they count
    // as two connections but one pipe.
    rt::Pipe pipe = rt::openPipe(m.port(), relayHost, relayGuest);
    ASSERT_TRUE(pipe.linked);
    std::string toHost = rt::randomBytes(3000, 1), toGuest = rt::randomBytes(3000, 2);
    std::string atGuest, atHost;
    ASSERT_TRUE(rt::exchange(*pipe.joinerEnd, *pipe.hostEnd, toHost, toGuest, atGuest, atHost, 5000));

    // An upload of one small file, then a line that is not JSON.
    guest.sendLine({{"t", "logbegin"}, {"files", json::array({{{"name", "game.log"}, {"size", 100}}})}});
    EXPECT_EQ(guest.line(), R"({"t":"logready"})");
    // The declared size and the decoded chunk are both 100 bytes. The chunk travels as 136 base64
    // characters, so the figure of 100 saved bytes shows that decoded bytes are counted.
    guest.sendLine({{"t", "logchunk"}, {"d", qt::base64Encode(std::string(100, 'x'))}});
    guest.sendLine({{"t", "logend"}});
    EXPECT_EQ(rt::awaitType(guest, "logsaved").has_value(), true);
    // The connection survives a malformed line, as the pong shows. The line counts as malformed
    // rather than as a message of type "other", and its error reply has no code, hence the one
    // error under "none".
    guest.send("this is not json\n");
    EXPECT_EQ(guest.line(), R"({"msg":"that line is not a JSON object","t":"error"})");
    guest.sendLine({{"t", "ping"}});
    EXPECT_EQ(guest.line(), PONG);

    Samples after = m.scrape();
    // Six connections are four players and two pipe ends, and pipe ends send no hello. Creating a
    // room is not a join, and the wrong password counts as a refusal, so one join remains. The
    // relay carried 3000 bytes in each direction, 6000 together.
    const std::map<std::string, long long> counters = {
        {"qorn_connections_accepted_total", 6},
        {R"(qorn_messages_received_total{type="hello"})", 4},
        {R"(qorn_messages_received_total{type="create"})", 2},
        {R"(qorn_messages_received_total{type="join"})", 2},
        {R"(qorn_messages_received_total{type="pipe"})", 2},
        {R"(qorn_messages_received_total{type="logbegin"})", 1},
        {R"(qorn_messages_received_total{type="logchunk"})", 1},
        {R"(qorn_messages_received_total{type="logend"})", 1},
        {R"(qorn_messages_received_total{type="ping"})", 1},
        {R"(qorn_messages_received_total{type="other"})", 0},
        {"qorn_malformed_lines_total", 1},
        {R"(qorn_errors_sent_total{code="password"})", 1},
        {R"(qorn_errors_sent_total{code="none"})", 1},
        {R"(qorn_rooms_created_total{transport="none"})", 1},
        {R"(qorn_rooms_created_total{transport="relay"})", 1},
        {"qorn_joins_total", 1},
        {R"(qorn_joins_refused_total{reason="password"})", 1},
        {R"(qorn_joins_refused_total{reason="no_room"})", 0},
        {"qorn_relay_bytes_total", 6000},
        {"qorn_uploads_saved_total", 1},
        {"qorn_uploads_saved_bytes_total", 100},
        {R"(qorn_connections_refused_total{reason="full"})", 0},
        {R"(qorn_metrics_requests_total{result="ok"})", 1},
    };
    for (const auto& [key, value] : counters) EXPECT_EQ(delta(after, before, key), value) << key;
    const std::map<std::string, long long> gauges = {
        {R"(qorn_connections{kind="lobby"})", 4},
        {R"(qorn_connections{kind="pipe_linked"})", 2},
        {R"(qorn_connections{kind="pipe_waiting"})", 0},
        {"qorn_players_greeted", 4},
        {R"(qorn_rooms{transport="none"})", 1},
        {R"(qorn_rooms{transport="relay"})", 1},
        {"qorn_relay_rooms_in_use", 1},
        {"qorn_relay_rooms_allowed", 10},
        {"qorn_relay_pipes_linked", 1},
        {"qorn_uploads_in_progress", 0},
        {"qorn_store_uploads", 1},
        {R"(qorn_build_info{version="1.0.0"})", 1},
    };
    for (const auto& [key, value] : gauges) EXPECT_EQ(after[key], value) << key;
    long long start = after["qorn_process_start_time_seconds"];
    EXPECT_LE(start, started);
    EXPECT_GE(start, started - 60);

    // Both hosts go: their rooms end, and the pipe with the relay room.
    host.close();
    relayHost.signaling->close();
    Samples gone;
    // The server notices the closed sockets in its own time, so the figures are polled up to 50
    // times with 50 ms between scrapes.
    for (int i = 0; i < 50; ++i) {
        gone = m.scrape();
        if (gone[R"(qorn_rooms{transport="none"})"] + gone[R"(qorn_rooms{transport="relay"})"] == 0 &&
            gone[R"(qorn_connections{kind="pipe_linked"})"] == 0)
            break;
        usleep(50000);
    }
    // Counted against the first scrape: the password room and the relay room, both ended because
    // their host left.
    EXPECT_EQ(delta(gone, before, R"(qorn_rooms_ended_total{reason="host_left"})"), 2);
    EXPECT_EQ(gone["qorn_relay_rooms_in_use"], 0);
    EXPECT_EQ(gone["qorn_relay_pipes_linked"], 0);
    // The two guests are still connected and greeted; the end of a room does not end its members'
    // connections.
    EXPECT_EQ(gone["qorn_players_greeted"], 2);
}

TEST(Metrics, AnythingButGetMetricsIsNotFound) {
    MetricsServer m;
    // Eight requests, which is the count checked below. The JSON line ends in two newlines and so
    // forms a complete head; the last one has no blank line and is refused for its length alone.
    const std::string requests[] = {
        "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /metricsx HTTP/1.1\r\n\r\n",
        "GET /metrics/ HTTP/1.1\r\n\r\n",
        "PUT /metrics HTTP/1.1\r\n\r\n",
        "POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
        "DELETE /metrics HTTP/1.1\r\n\r\n",
        "{\"t\":\"hello\"}\n\n",
        std::string(MAX_REQUEST_HEAD + 100, 'A'),
    };
    for (const std::string& bytes : requests) {
        Response response = request(m.metricsPort, bytes);
        // Just the first 40 bytes are printed, since the oversized request would fill the output.
        EXPECT_TRUE(response.closed) << json(bytes.substr(0, 40)).dump();
        EXPECT_EQ(response.status, 404) << json(bytes.substr(0, 40)).dump();
        EXPECT_NE(response.head.find("\r\nConnection: close"), std::string::npos);
        EXPECT_EQ(response.body, "not found\n");
    }
    Response query = request(m.metricsPort, "GET /metrics?x=1 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(query.status, 200);
    Samples s = m.scrape();
    EXPECT_EQ(s[R"(qorn_metrics_requests_total{result="not_found"})"], 8);
    EXPECT_EQ(s[R"(qorn_metrics_requests_total{result="ok"})"], 2);  // the query and this scrape itself
    // The endpoint's clients are not players.
    EXPECT_EQ(s["qorn_connections_accepted_total"], 0);
}

TEST(Metrics, AStalledClientHoldsNothingAndIsClosedAtItsTimeLimit) {
    MetricsServer m;
    int stalled = connectTo("127.0.0.1", m.metricsPort);
    ASSERT_GE(stalled, 0);
    // An unfinished request: the server has something to read but cannot answer it yet.
    ASSERT_TRUE(sendAll(stalled, "GET /metr"));
    uint64_t since = qt::nowMs();

    qt::Client player(m.port());
    player.hello("Patient");
    // The pongs arrive while the stalled client is still connected, so waiting for its request
    // does not hold up the players.
    for (int i = 0; i < 5; ++i) {
        player.sendLine({{"t", "ping"}});
        EXPECT_EQ(player.line(), PONG);
    }
    Samples meanwhile = m.scrape();
    EXPECT_EQ(meanwhile[R"(qorn_metrics_requests_total{result="timed_out"})"], 0);
    EXPECT_EQ(meanwhile["qorn_players_greeted"], 1);

    // The wait allows 3 s beyond the server's limit, so a late close is still seen as a close and
    // not as a timeout of the test.
    Response cut = readResponse(stalled, int(SCRAPER_TIME_LIMIT_MS) + 3000);
    close(stalled);
    EXPECT_TRUE(cut.closed);
    EXPECT_EQ(cut.status, 0);  // closed without an answer
    // `since` was taken after connecting and sending, while the server may have started its limit
    // a little earlier; 100 ms make up for that.
    EXPECT_GE(qt::nowMs() - since, SCRAPER_TIME_LIMIT_MS - 100);
    player.sendLine({{"t", "ping"}});
    EXPECT_EQ(player.line(), PONG);
    EXPECT_EQ(m.scrape()[R"(qorn_metrics_requests_total{result="timed_out"})"], 1);
}

TEST(Metrics, FiftyScrapersAtOnceAndPlayersAreStillAnswered) {
    MetricsServer m;
    qt::Client player(m.port());
    player.hello("Bystander");

    constexpr int SCRAPERS = 50;
    std::vector<int> fds;
    // Requests are sent without reading an answer, so all fifty are outstanding before the first
    // response is collected.
    for (int i = 0; i < SCRAPERS; ++i) {
        int fd = connectTo("127.0.0.1", m.metricsPort);
        ASSERT_GE(fd, 0) << i;
        EXPECT_TRUE(sendAll(fd, SCRAPE)) << i;
        fds.push_back(fd);
    }
    // Every scraper is waiting to be read, and some to be accepted at all.
    for (int i = 0; i < 10; ++i) {
        player.sendLine({{"t", "ping"}});
        EXPECT_EQ(player.line(), PONG) << i;
    }
    qt::Client newcomer(m.port());
    EXPECT_NE(newcomer.hello("Newcomer"), "");

    std::vector<std::string> bodies;
    for (int i = 0; i < SCRAPERS; ++i) {
        Response response = readResponse(fds[size_t(i)]);
        close(fds[size_t(i)]);
        EXPECT_TRUE(response.closed) << i;
        ASSERT_EQ(response.status, 200) << i;
        bodies.push_back(response.body);
        // One address holds MAX_SCRAPERS_PER_ADDRESS places; each newcomer took the
        // place of one already answered, so none waited for its predecessors' close.
        long long greeted = parseSamples(response.body)["qorn_players_greeted"];
        // The bystander alone, or also the newcomer, depending on whether this scraper was
        // answered before or after the newcomer's hello.
        EXPECT_TRUE(greeted == 1 || greeted == 2) << i << ": " << greeted;
    }
    expectPromtoolAccepts(bodies);
    player.sendLine({{"t", "ping"}});
    EXPECT_EQ(player.line(), PONG);
    // Fifty "ok" results mean that no scraper was dropped unanswered in favour of another.
    EXPECT_EQ(m.scrape()[R"(qorn_metrics_requests_total{result="ok"})"], SCRAPERS + 1);  // and itself
}

TEST(Metrics, RefusedConnectionsAreCountedByReason) {
    MetricsServer m({"--max-per-address", "2"});
    std::vector<std::unique_ptr<qt::Client>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<qt::Client>(m.port()));
        held.back()->hello("p");  // a connection without hello would make room for the late one
    }
    qt::Client third(m.port());
    EXPECT_EQ(third.line(), R"({"msg":"too many connections from your address","t":"error"})");
    // Filling the rest from other loopback addresses, two each, then one more.
    for (int i = 0; i < 158; ++i) {
        std::string source = "127.0.1." + std::to_string(1 + i / 2);
        held.push_back(std::make_unique<qt::Client>(m.port(), source.c_str()));
        // Greeted one by one, so the connections never pile up beyond the listen backlog.
        ASSERT_NE(held.back()->hello("p"), "") << i;
    }
    // A new address, so its own share is not the reason for the refusal. All the others have said
    // hello and none holds more than two places, so nobody has to make room.
    qt::Client late(m.port(), "127.0.2.1");
    EXPECT_EQ(late.line(), R"({"msg":"the server is full","t":"error"})");
    Samples s = m.scrape();
    EXPECT_EQ(s[R"(qorn_connections_refused_total{reason="per_address"})"], 1);
    EXPECT_EQ(s[R"(qorn_connections_refused_total{reason="full"})"], 1);
    // The third and the late connection are missing here: a refused connection is not counted as
    // accepted.
    EXPECT_EQ(s["qorn_connections_accepted_total"], 160);
    EXPECT_EQ(s[R"(qorn_connections{kind="lobby"})"], 160);
    EXPECT_EQ(s["qorn_players_greeted"], 160);  // the first two said hello too
    // On the console they are one line, not one each; a stop prints it at once.
    EXPECT_EQ(m.server->countConsole("refused"), 0u);
    // stop ends the server, which prints the summary without waiting for the 10 s to pass. It
    // covers both reasons in one line.
    EXPECT_EQ(m.server->stop(), 0);
    EXPECT_EQ(m.server->countConsole(
                  "] 2 connection(s) refused in the last 10 s: the server is full (1), too many from one address (1)\n"),
              1u)
        << m.server->console();
}

TEST(Metrics, ElsewhereOnlyWhereAskedAndOffWhenThePortIsTaken) {
    // Another loopback address: the endpoint is there and not on 127.0.0.1.
    MetricsServer m({"--metrics-addr", "127.0.0.2"});
    ASSERT_TRUE(m.server->waitConsole("metrics for Prometheus at http://127.0.0.2:"));
    EXPECT_EQ(request(m.metricsPort, SCRAPE, "127.0.0.2").status, 200);
    // A negative result means that nothing listens on this address, so there is no descriptor to
    // close.
    EXPECT_LT(connectTo("127.0.0.1", m.metricsPort), 0);

    // A port already taken: the server says so and serves its players anyway.
    uint16_t taken = 0;
    int holder = qt::bindLoopback(taken);
    // Listening keeps the port occupied until `holder` is closed at the end. The server's own
    // attempt then fails with error 98, which is EADDRINUSE on Linux.
    ASSERT_EQ(listen(holder, 1), 0);
    qt::Server busy({"--metrics-port", std::to_string(taken)});
    EXPECT_TRUE(busy.waitConsole("metrics are off: cannot listen on 127.0.0.1:" + std::to_string(taken) +
                                 " (error 98)"));
    qt::Client player(busy.port);
    player.hello("Anyway");
    player.sendLine({{"t", "ping"}});
    EXPECT_EQ(player.line(), PONG);
    close(holder);

    // Without the option nothing is said about metrics.
    qt::Server plain(std::vector<std::string>{});
    EXPECT_EQ(plain.console().find("metrics"), std::string::npos);
}

}  // namespace

namespace {

// One request to an admin socket and its one-line reply, every wait bounded.
json adminAsk(const std::string& socketPath, const json& request) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    // A failed connection gives a JSON null, and a reply that does not parse gives a discarded
    // value, because exceptions are switched off in the parse call below.
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return nullptr;
    }
    sendAll(fd, request.dump() + "\n");
    std::string reply;
    uint64_t deadline = qt::nowMs() + 3000;
    char chunk[4096];
    // The loop ends at the first newline, after 3 s or after 1000 rounds. A poll waits at most 100
    // ms, so the clock is looked at again even when nothing arrives.
    for (int reads = 0; reads < 1000 && reply.find('\n') == std::string::npos && qt::nowMs() < deadline; ++reads) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        reply.append(chunk, size_t(n));
    }
    close(fd);
    return json::parse(reply.substr(0, reply.find('\n')), nullptr, false);
}

// Looks without waiting. A connection closed by the other side also counts as readable, so false
// means that it is open and nothing has been sent.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

TEST(Metrics, HeadIsAnsweredLikeGetWithoutABody) {
    MetricsServer m;
    Response head = request(m.metricsPort, "HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_TRUE(head.closed);
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.head.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
    EXPECT_EQ(head.body, "");
    size_t at = head.head.find("\r\nContent-Length: ");
    ASSERT_NE(at, std::string::npos);
    // 18 is the length of "\r\nContent-Length: ", so the number is read right behind it. It tells
    // the size a GET would deliver, although no body follows.
    EXPECT_GT(atoll(head.head.c_str() + at + 18), 1000);
    Response missing = request(m.metricsPort, "HEAD /other HTTP/1.1\r\n\r\n");
    EXPECT_EQ(missing.status, 404);
    // 10 is the length of "not found\n", the body a GET would have received.
    EXPECT_NE(missing.head.find("\r\nContent-Length: 10\r\n"), std::string::npos);
    EXPECT_EQ(missing.body, "");
    Samples s = m.scrape();
    EXPECT_EQ(s[R"(qorn_metrics_requests_total{result="ok"})"], 2);
    EXPECT_EQ(s[R"(qorn_metrics_requests_total{result="not_found"})"], 1);
}

TEST(Metrics, CapacityTheProcessAndTheOperatorsActions) {
    std::string dir = qt::makeTempDir();  // the ban file lives beside the log folder: the test's own
    std::string socketPath = dir + "/admin.sock";
    time_t started = time(nullptr);
    {
        MetricsServer m({"--admin-socket", socketPath}, dir + "/logs");
        Samples before = m.scrape();
        // The limits of a server started without options for them. 2048 MiB are 2147483648 bytes,
        // one more than a 32-bit int holds, hence the long long factor.
        const std::map<std::string, long long> capacity = {
            {"qorn_connections_allowed", 160},   {"qorn_rooms_allowed", 64},
            {"qorn_relay_rooms_allowed", 10},    {"qorn_store_uploads_allowed", 3000},
            {"qorn_store_bytes_allowed", 2048ll * 1048576},
        };
        for (const auto& [key, value] : capacity) EXPECT_EQ(before[key], value) << key;
        // The process figures every Prometheus client library serves, under its names.
        EXPECT_GT(before["process_resident_memory_bytes"], 256 * 1024);
        EXPECT_LT(before["process_resident_memory_bytes"], 256ll * 1024 * 1024);
        EXPECT_GE(before["process_open_fds"], 4);  // the console, the listener, the endpoint, the admin socket
        EXPECT_GE(before["process_max_fds"], before["process_open_fds"]);
        // Checked for presence alone: it can be a fraction of a second, which parseSamples cuts to
        // 0.
        EXPECT_EQ(before.count("process_cpu_seconds_total"), 1u);
        EXPECT_LE(before["process_start_time_seconds"], time(nullptr));
        EXPECT_GE(before["process_start_time_seconds"], started - 60);

        // A room closed by the operator has ended; a banned address is refused and counted.
        qt::Client host(m.port());
        host.hello("Host");
        host.sendLine({{"t", "create"}, {"name", "to be closed"}});
        auto joined = rt::awaitType(host, "joined");
        ASSERT_TRUE(joined);
        // The id from the "joined" reply serves as the room's code on the admin socket.
        json closed = adminAsk(socketPath, {{"t", "close"}, {"code", joined->value("id", "")}});
        EXPECT_EQ(closed.value("t", ""), "close") << closed.dump();
        json banned = adminAsk(socketPath, {{"t", "ban"}, {"address", "127.0.0.9"}, {"for", "1h"}});
        EXPECT_EQ(banned.value("t", ""), "ban") << banned.dump();
        qt::Client refused(m.port(), "127.0.0.9");
        EXPECT_EQ(refused.line(), R"({"msg":"your address is banned from this server","t":"error"})");
        Samples after = m.scrape();
        // The room counts as closed by the operator and not also as left by its host; an ended
        // room appears under one reason.
        EXPECT_EQ(delta(after, before, R"(qorn_rooms_ended_total{reason="closed"})"), 1);
        EXPECT_EQ(delta(after, before, R"(qorn_rooms_ended_total{reason="host_left"})"), 0);
        EXPECT_EQ(delta(after, before, R"(qorn_connections_refused_total{reason="banned"})"), 1);
        // The host is the one accepted connection; the banned address was turned away before it
        // could count.
        EXPECT_EQ(delta(after, before, "qorn_connections_accepted_total"), 1);
    }
    // Without a byte limit the allowance is +Inf, so a use/allowed ratio stays 0.
    MetricsServer unlimited({"--logs-max-mb", "0"});
    Response response = request(unlimited.metricsPort, SCRAPE);
    // Searched in the raw text, because parseSamples would turn +Inf into 0, which looks like no
    // allowance at all.
    EXPECT_NE(response.body.find("\nqorn_store_bytes_allowed +Inf\n"), std::string::npos);
    expectPromtoolAccepts(response.body);
    qt::removeTree(dir);
}

// What health monitoring reads: whether the server drains and until when, and
// whether its store can be written.
TEST(Metrics, DrainAndTheStoresHealth) {
    std::string dir = qt::makeTempDir();
    std::string socketPath = dir + "/admin.sock";
    {
        MetricsServer m({"--admin-socket", socketPath}, dir + "/logs");
        Samples before = m.scrape();
        EXPECT_EQ(before["qorn_draining"], 0);
        EXPECT_EQ(before["qorn_drain_deadline_seconds"], 0);
        EXPECT_EQ(before["qorn_store_writable"], 1);
        std::string code;
        rt::Member host = rt::createRelayRoom(m.port(), "hostess", code);
        rt::Member joiner = rt::joinRoom(m.port(), "joiner", code, {&host});
        rt::Pipe pipe = rt::openPipe(m.port(), host, joiner);
        ASSERT_TRUE(pipe.linked);
        // Read before the request, it gives the lower bound: 600 s later, less 2 s of tolerance.
        // The upper bound uses a clock read after the scrape, plus 601 s. The deadline is served
        // as Unix time, not as seconds left.
        long long asked = time(nullptr);
        json drained = adminAsk(socketPath, {{"t", "drain"}, {"seconds", 600}});
        EXPECT_EQ(drained.value("t", ""), "drain") << drained.dump();
        Samples during = m.scrape();
        EXPECT_EQ(during["qorn_draining"], 1);
        EXPECT_GE(during["qorn_drain_deadline_seconds"], asked + 598);
        EXPECT_LE(during["qorn_drain_deadline_seconds"], time(nullptr) + 601);
        // The host leaves its relay room before the stop, while the drain is still running. The
        // server then has to end with status 0 within the time given.
        host.signaling->sendLine({{"t", "leave"}});
        EXPECT_EQ(m.server->stop(0, 10000), 0);
    }
    // A plain file stands where the log folder should be. No folder can be made there even by
    // root, whom missing write permission would not stop. The server has to start all the same and
    // report the store as not writable.
    std::string file = dir + "/not_a_folder";
    FILE* out = fopen(file.c_str(), "w");
    ASSERT_TRUE(out);
    fclose(out);
    MetricsServer unwritable({}, file);
    EXPECT_EQ(unwritable.scrape()["qorn_store_writable"], 0);
    qt::removeTree(dir);
}

TEST(Metrics, IdleClientsMakeRoomForARealScrape) {
    MetricsServer m;
    // Six unfinished requests from each of five addresses, oldest first.
    constexpr int ADDRESSES = 5, EACH = 6;
    int idle[ADDRESSES][EACH];
    for (int a = 0; a < ADDRESSES; ++a) {
        std::string source = "127.0.5." + std::to_string(a + 1);
        for (int k = 0; k < EACH; ++k) {
            idle[a][k] = qt::connectLoopback(m.metricsPort, 0, 0, source.c_str());
            ASSERT_GE(idle[a][k], 0) << a << " " << k;
            EXPECT_TRUE(sendAll(idle[a][k], "GET /metr")) << a << " " << k;
        }
    }
    // Each address keeps its newest MAX_SCRAPERS_PER_ADDRESS; the fifth address's
    // first four then take the places of the first address's rest, and the scrape
    // takes the second address's oldest. The scrape is answered at once.
    static_assert(MAX_SCRAPERS_PER_ADDRESS == 4 && MAX_SCRAPERS == 16);
    Response scrape = request(m.metricsPort, SCRAPE);
    ASSERT_EQ(scrape.status, 200);
    // Each address first loses its requests 0 and 1 to its own fifth and sixth, which makes 10.
    // Four addresses with four places fill the 16; the fifth then displaces requests 2 to 5 of the
    // first address, 4 more. The scrape takes the place of request 2 of the second address, so 15
    // are closed and 15 kept.
    auto kept = [](int a, int k) { return k >= 2 && a != 0 && !(a == 1 && k == 2); };
    for (int a = 0; a < ADDRESSES; ++a)
        for (int k = 0; k < EACH; ++k)
            if (kept(a, k)) {
                // Checked before the closed ones are read below, because those reads take time and
                // the kept ones would run into their own time limit.
                EXPECT_FALSE(readable(idle[a][k])) << a << " " << k << " was closed";
            }
    Samples s = parseSamples(scrape.body);
    // On a slow machine an idle request can reach its time limit before it is displaced. It is
    // then counted under the other result, so the sum is what stays fixed.
    EXPECT_EQ(s[R"(qorn_metrics_requests_total{result="evicted"})"] +
                  s[R"(qorn_metrics_requests_total{result="timed_out"})"],
              15);
    for (int a = 0; a < ADDRESSES; ++a) {
        for (int k = 0; k < EACH; ++k) {
            if (!kept(a, k)) {
                // Closed without an HTTP answer: an unfinished request gets no status line when it
                // has to make room.
                Response cut = readResponse(idle[a][k], 3000);
                EXPECT_TRUE(cut.closed) << a << " " << k;
                EXPECT_EQ(cut.status, 0) << a << " " << k;
            }
            close(idle[a][k]);
        }
    }
    expectPromtoolAccepts(scrape.body);
}

// The dashboard shipped for Grafana asks only for figures the server serves.
TEST(Metrics, TheDashboardUsesOnlyServedNames) {
    json dashboard = json::parse(qt::readFile(QORN_DASHBOARD), nullptr, false);
    ASSERT_FALSE(dashboard.is_discarded()) << QORN_DASHBOARD << " is not valid JSON";
    ASSERT_TRUE(dashboard.contains("panels") && dashboard["panels"].is_array());
    std::vector<std::string> exprs;
    // Panels can be nested in rows, so the whole document is searched for "expr" strings at any
    // depth. A std::function is used because the lambda has to call itself by name.
    std::function<void(const json&)> walk = [&](const json& value) {
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (it.key() == "expr" && it->is_string()) exprs.push_back(it->get<std::string>());
                walk(*it);
            }
        } else if (value.is_array()) {
            for (const json& item : value) walk(item);
        }
    };
    walk(dashboard);
    // Guards against a passing test that has checked nothing: a changed layout of the dashboard
    // would otherwise leave the loops below empty.
    EXPECT_GE(exprs.size(), 8u);

    MetricsServer m;
    Response response = request(m.metricsPort, SCRAPE);
    ASSERT_EQ(response.status, 200);
    // Every word of an expression that starts as a metric of this server does.
    auto wordChar = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    int names = 0;
    for (const std::string& expr : exprs) {
        // Cuts an expression into words: "rate(qorn_joins_total[5m])" gives rate, qorn_joins_total
        // and 5m, of which the second is looked up.
        for (size_t at = 0; at < expr.size();) {
            size_t end = at;
            while (end < expr.size() && wordChar(expr[end])) ++end;
            std::string word = expr.substr(at, end - at);
            if (word.rfind("qorn_", 0) == 0 || word.rfind("process_", 0) == 0) {
                ++names;
                // The newline before and the space after make this a match of the whole name, so a
                // name that merely begins like a served one fails.
                EXPECT_NE(response.body.find("\n# TYPE " + word + " "), std::string::npos)
                    << word << " (in \"" << expr << "\") is not served";
            }
            // On a character outside a word nothing was consumed, so one step is forced; without
            // it the loop would stay at the same place.
            at = end == at ? at + 1 : end;
        }
    }
    EXPECT_GE(names, 12);
    // A label value an expression picks is one the server gives that family.
    static const std::regex picked(R"re((qorn_[a-z_]+)\{[^}]*?\b(reason|code)="([a-z_]+)")re");
    int picks = 0;
    for (const std::string& expr : exprs) {
        // Exact matches of a reason or code are looked up, whatever labels stand before them:
        // 'qorn_errors_sent_total{instance="a",code="full"}' searches for
        // 'qorn_errors_sent_total{code="full"}'. The closing brace in the sample requires that the
        // server gives the family this one label.
        for (std::sregex_iterator it(expr.begin(), expr.end(), picked), end; it != end; ++it, ++picks) {
            const std::string family = (*it)[1], label = (*it)[2], value = (*it)[3];
            std::string sample;
            sample.append("\n").append(family).append("{").append(label).append("=\"").append(value).append("\"}");
            EXPECT_NE(response.body.find(sample), std::string::npos) << sample.substr(1) << " is not served";
        }
    }
    EXPECT_GE(picks, 3);
}

// One unit per panel (so per axis), the instance in every legend, and the panels an
// operator looks for.
TEST(Metrics, TheDashboardShowsEachInstanceInOneUnitPerPanel) {
    json dashboard = json::parse(qt::readFile(QORN_DASHBOARD), nullptr, false);
    // A file that is not valid JSON parses to a discarded value, for which contains returns false,
    // so the test stops here.
    ASSERT_TRUE(dashboard.contains("panels") && dashboard["panels"].is_array());
    std::string everyExpr;
    for (const json& panel : dashboard["panels"]) {
        std::string title = panel.value("title", "");
        // The keys are tested before they are read: operator[] on a const json has undefined
        // behaviour when the key is missing.
        ASSERT_TRUE(panel.contains("fieldConfig")) << title;
        const json& config = panel["fieldConfig"];
        EXPECT_TRUE(config["defaults"].contains("unit")) << title;
        // An override can replace the unit of a single series and so add a second axis. Missing
        // lists are read as empty arrays and need no check of their own.
        for (const json& override : config.value("overrides", json::array()))
            for (const json& property : override.value("properties", json::array()))
                EXPECT_NE(property.value("id", ""), "unit") << title << " has a second unit";
        ASSERT_TRUE(panel.contains("targets")) << title;
        for (const json& target : panel["targets"]) {
            EXPECT_NE(target.value("legendFormat", "").find("{{instance}}"), std::string::npos)
                << title << ": " << target.value("legendFormat", "");
            // The newline keeps the end of one expression and the start of the next from together
            // forming a text searched for below.
            everyExpr += target.value("expr", "") + "\n";
        }
    }
    // Relay bytes apart from pipe counts, descriptors apart from CPU.
    for (const json& panel : dashboard["panels"]) {
        // The expressions of one panel are joined, so a pair of figures is found even when it is
        // spread over several targets.
        std::string exprs;
        for (const json& target : panel["targets"]) exprs += target.value("expr", "");
        EXPECT_FALSE(exprs.find("qorn_relay_bytes_total") != std::string::npos &&
                     exprs.find("qorn_relay_pipes_linked") != std::string::npos);
        EXPECT_FALSE(exprs.find("process_open_fds") != std::string::npos &&
                     exprs.find("process_cpu_seconds_total") != std::string::npos);
    }
    // The opening brace after a name requires that the figure is used with a label selector and
    // that the name ends there, so a longer name with the same beginning does not satisfy the
    // search.
    for (const char* wanted : {"up{", "qorn_build_info{", "qorn_errors_sent_total{", "reason=\"password\"",
                               "reason=\"wrong_passwords\"", "code=\"full\"", "qorn_store_bytes{",
                               "qorn_relay_pipes_linked{", "process_open_fds{", "process_cpu_seconds_total{"})
        EXPECT_NE(everyExpr.find(wanted), std::string::npos) << wanted;
}

}  // namespace
