// The metrics text: the Prometheus exposition of the counters, with the gauges
// counted from the slot and room tables at scrape time (a walk of 160 slots and 64
// rooms, once every scrape interval).
#include "operator/metrics_text.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "connectivity/connectivity_metrics.h"
#include "connectivity/net_peers.h"
#include "operator/lifecycle.h"
#include "operator/metrics_http.h"
#include "rooms/room_metrics.h"
#include "rooms/room_table.h"
#include "server/config.h"
#include "server/metrics.h"
#include "server/slot_output.h"
#include "server/slots.h"
#include "uploads/active_upload.h"
#include "uploads/log_store.h"
#include "uploads/upload_metrics.h"
#include "uploads/upload_peers.h"

#ifndef QORN_VERSION
// Used when the build does not define the macro. It must expand to a string literal, since
// metricsText passes it as a label value that is written without escaping.
#define QORN_VERSION "unknown"
#endif

namespace {

// One counter of a family whose labels several modules keep, in the order the text
// has always given them.
struct Labelled {
    // Written out through data() as a C string, so the view must cover a null-terminated string to
    // its end; a view of part of a longer string would print the rest as well.
    std::string_view label;
    // Points at the live counter, which is read when the sample is written, not when the table is
    // built.
    const uint64_t* value;
};

// ---- the exposition ----

struct Exposition {
    // Each method appends here, so the order of calls is the order of the text.
    std::string text;

    // Opens a family, so it goes once before that family's samples, with the same name. The help
    // text is copied unescaped and must hold no line break or backslash, or the lines after it
    // would no longer parse.
    void family(const char* name, const char* type, const char* help) {
        text += "# HELP ";
        text += name;
        text += ' ';
        text += help;
        text += "\n# TYPE ";
        text += name;
        text += ' ';
        text += type;
        text += '\n';
    }
    void sample(const char* name, uint64_t value) {
        // snprintf cuts a longer line short and the line break would be lost with its end. A
        // 20-digit value, the space, the break and the terminator leave 137 characters for the
        // name.
        char line[160];
        snprintf(line, sizeof line, "%s %" PRIu64 "\n", name, value);
        text += line;
    }
    void sample(const char* name, const char* label, const char* labelValue, uint64_t value) {
        // With a 20-digit value and the punctuation, 172 characters remain for the name, label and
        // label value together. The label value is not escaped, so it must contain no quote,
        // backslash or line break.
        char line[200];
        snprintf(line, sizeof line, "%s{%s=\"%s\"} %" PRIu64 "\n", name, label, labelValue, value);
        text += line;
    }
    // Prometheus spells an unbounded allowance +Inf, so that a use/allowed ratio reads 0.
    void sample(const char* name, double value) {
        char line[160];
        snprintf(line, sizeof line, "%s %.6f\n", name, value);
        text += line;
    }
    // The caller says whether the allowance is unbounded because the marker differs: a quota of 0
    // for the log store, RLIM_INFINITY for descriptors. The value is ignored when the flag is set.
    void allowance(const char* name, uint64_t value, bool unbounded) {
        if (!unbounded) {
            sample(name, value);
            return;
        }
        text += name;
        text += " +Inf\n";
    }
    // One sample per label value, from a counter array in the order of its names.
    void samples(const char* name, const char* label, const char* const* names, const uint64_t* values,
                 int count) {
        // names[i] labels values[i], so both arrays need at least count entries in the same order.
        // Counters at zero are written too, which lets a series exist before its first event.
        for (int i = 0; i < count; ++i) sample(name, label, names[i], values[i]);
    }
    // The row count comes from the array type, so a table can gain a row without a count to
    // update; a pointer would not match this overload.
    template <size_t N>
    void samples(const char* name, const char* label, const Labelled (&counters)[N]) {
        for (const Labelled& counter : counters) sample(name, label, counter.label.data(), *counter.value);
    }
};

// Recounts from the live tables on each scrape instead of keeping running totals, so there is
// nothing that connects, disconnects or room changes would have to keep in step.
void addGauges(Exposition& out) {
    // The indexes of kinds are those of KIND_NAMES below: 0 lobby, 1 waiting pipe ends, 2 linked
    // pipe ends. Change the two together.
    uint64_t kinds[3] = {}, greeted = 0, linkedPipes = 0, uploading = 0, queued = 0;
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const ClientSlot& slot = slots[i];
        // A free slot is passed over whole, so whatever its fields or its entries in netPeers and
        // peerUploads hold cannot reach a gauge. Those two tables share the slot's index.
        if (!slot.inUse) continue;
        // There is no default: a slot of some other kind would be missing from qorn_connections
        // but still count towards the greeted, uploading and queued figures.
        switch (slot.kind) {
            case KIND_SIGNALING:
                ++kinds[0];
                break;
            case KIND_PIPE_WAITING:
                ++kinds[1];
                break;
            case KIND_PIPE_LINKED:
                ++kinds[2];
                break;
        }
        if (slot.saidHello) ++greeted;
        // With two pipes linked at both ends, kinds[2] is 4 while linkedPipes is 2.
        if (slot.kind == KIND_PIPE_LINKED && netPeers[i].hostEnd) ++linkedPipes;  // one host end per pipe
        if (peerUploads[i]) ++uploading;
        queued += pendingSize(slot);
    }
    // The transport is checked against the array size before it is used as an index, so a room
    // whose transport lies past the counted ones appears in no sample.
    uint64_t byTransport[COUNTED_TRANSPORTS] = {};
    for (const Room& room : rooms)
        if (room.inUse && room.transport < COUNTED_TRANSPORTS) ++byTransport[room.transport];
    static const char* const KIND_NAMES[3] = {"lobby", "pipe_waiting", "pipe_linked"};

    out.family("qorn_connections", "gauge",
               "Open connections by kind: lobby (the line protocol), relay pipe ends waiting for their "
               "partner, linked relay pipe ends.");
    out.samples("qorn_connections", "kind", KIND_NAMES, kinds, 3);
    out.family("qorn_connections_allowed", "gauge", "Connections the server holds at once, of every kind.");
    // The cast picks the integer overload of sample. A plain int converts to uint64_t and to
    // double equally well, and the call would be ambiguous.
    out.sample("qorn_connections_allowed", uint64_t(MAX_SLOTS));
    out.family("qorn_players_greeted", "gauge", "Connections that have said hello.");
    out.sample("qorn_players_greeted", greeted);
    out.family("qorn_rooms", "gauge", "Rooms by the connection method their host chose.");
    out.samples("qorn_rooms", "transport", TRANSPORT_NAMES, byTransport, COUNTED_TRANSPORTS);
    out.family("qorn_rooms_allowed", "gauge", "Rooms the server holds at once.");
    out.sample("qorn_rooms_allowed", uint64_t(MAX_ROOMS));
    out.family("qorn_relay_rooms_in_use", "gauge", "Rooms that use this server as the carrier.");
    out.sample("qorn_relay_rooms_in_use", uint64_t(countRelayRooms()));
    out.family("qorn_relay_rooms_allowed", "gauge", "Rooms that may use this server as the carrier at once.");
    // Zero or a negative setting reads as 0. Cast directly, -1 would be shown as
    // 18446744073709551615.
    out.sample("qorn_relay_rooms_allowed", config.relayRooms > 0 ? uint64_t(config.relayRooms) : 0);
    out.family("qorn_relay_pipes_linked", "gauge", "Relay pipes whose two ends are linked.");
    out.sample("qorn_relay_pipes_linked", linkedPipes);
    out.family("qorn_uploads_in_progress", "gauge", "Log uploads being received.");
    out.sample("qorn_uploads_in_progress", uploading);
    out.family("qorn_store_uploads", "gauge", "Upload folders in the log store.");
    // A count that is not positive is shown as 0, for the same reason as the relay allowance
    // above.
    out.sample("qorn_store_uploads", logStore.uploadCount > 0 ? uint64_t(logStore.uploadCount) : 0);
    out.family("qorn_store_uploads_allowed", "gauge", "Upload folders the log store may hold.");
    out.sample("qorn_store_uploads_allowed", uint64_t(MAX_STORED_UPLOADS));
    out.family("qorn_store_bytes", "gauge", "Bytes of the files in the log store's upload folders.");
    out.sample("qorn_store_bytes", logStore.uploadBytes);
    // A quota of 0 means no limit here, so it is written as +Inf; written as 0 it would look like
    // a store with no room at all.
    uint64_t quota = storeQuotaBytes(config.logsMaxMb);
    out.family("qorn_store_bytes_allowed", "gauge", "Bytes the log store may hold (--logs-max-mb); +Inf without a limit.");
    out.allowance("qorn_store_bytes_allowed", quota, quota == 0);
    out.family("qorn_store_writable", "gauge",
               "1 while uploads can be written to the log folder (found at start, at each upload, at a reload), else 0.");
    out.sample("qorn_store_writable", uint64_t(storeWritable() ? 1 : 0));
    uint64_t now = monotonicMs();
    out.family("qorn_draining", "gauge", "1 while the server drains: newcomers refused, stopping once the old work is done.");
    out.sample("qorn_draining", uint64_t(lifecycle.drain.active ? 1 : 0));
    out.family("qorn_drain_deadline_seconds", "gauge",
               "Unix time at which a drain stops the server whatever still runs; 0 while none runs.");
    out.sample("qorn_drain_deadline_seconds", uint64_t(drainDeadline(now)));
    out.family("qorn_queued_output_bytes", "gauge", "Bytes waiting to be written to peers that have not taken them yet.");
    // The sum covers client slots, so unsent metrics responses, whose connections hold no slot,
    // are not part of it.
    out.sample("qorn_queued_output_bytes", queued);
}

// Reads the counters of four modules, and the endpoint's own, without changing them. Messages,
// errors and drops are kept by several modules, so the tables below gather each into one family.
void addCounters(Exposition& out) {
    const Metrics& m = metrics;
    const RoomMetrics& r = roomMetrics;
    const ConnectivityMetrics& c = connectivityMetrics;
    const UploadMetrics& u = uploadMetrics;
    // Each row must take its name and its counter from the same module with the same index; a
    // mismatch compiles and puts the count under the wrong label. A new message type shows up once
    // it has a row here, and a label may appear once per family.
    const Labelled messages[] = {
        {CORE_MESSAGE_TYPES[MSG_PING], &m.messagesReceived[MSG_PING]},
        {UPLOAD_MESSAGE_TYPES[MSG_LOGCHUNK], &u.messagesReceived[MSG_LOGCHUNK]},
        {ROOM_MESSAGE_TYPES[MSG_LIST], &r.messagesReceived[MSG_LIST]},
        {CORE_MESSAGE_TYPES[MSG_HELLO], &m.messagesReceived[MSG_HELLO]},
        {CONNECTIVITY_MESSAGE_TYPES[MSG_PIPE], &c.messagesReceived[MSG_PIPE]},
        {ROOM_MESSAGE_TYPES[MSG_CREATE], &r.messagesReceived[MSG_CREATE]},
        {ROOM_MESSAGE_TYPES[MSG_JOIN], &r.messagesReceived[MSG_JOIN]},
        {ROOM_MESSAGE_TYPES[MSG_LEAVE], &r.messagesReceived[MSG_LEAVE]},
        {ROOM_MESSAGE_TYPES[MSG_LOCK], &r.messagesReceived[MSG_LOCK]},
        {ROOM_MESSAGE_TYPES[MSG_AWAY], &r.messagesReceived[MSG_AWAY]},
        {CONNECTIVITY_MESSAGE_TYPES[MSG_REACH], &c.messagesReceived[MSG_REACH]},
        {CONNECTIVITY_MESSAGE_TYPES[MSG_RELAY], &c.messagesReceived[MSG_RELAY]},
        {UPLOAD_MESSAGE_TYPES[MSG_LOGBEGIN], &u.messagesReceived[MSG_LOGBEGIN]},
        {UPLOAD_MESSAGE_TYPES[MSG_LOGEND], &u.messagesReceived[MSG_LOGEND]},
        {CORE_MESSAGE_TYPES[MSG_OTHER], &m.messagesReceived[MSG_OTHER]},
    };
    // Pairs names and counters as the message table does; an error code without a row is not
    // exposed.
    const Labelled errors[] = {
        {CORE_ERROR_CODE_NAMES[ERROR_NO_CODE], &m.errorsSent[ERROR_NO_CODE]},
        {ROOM_ERROR_CODE_NAMES[ERROR_PASSWORD], &r.errorsSent[ERROR_PASSWORD]},
        {CONNECTIVITY_ERROR_CODE_NAMES[ERROR_PIPE], &c.errorsSent[ERROR_PIPE]},
        {ROOM_ERROR_CODE_NAMES[ERROR_RELAY_FULL], &r.errorsSent[ERROR_RELAY_FULL]},
        {UPLOAD_ERROR_CODE_NAMES[ERROR_LIMIT], &u.errorsSent[ERROR_LIMIT]},
        {UPLOAD_ERROR_CODE_NAMES[ERROR_SIZE], &u.errorsSent[ERROR_SIZE]},
        {UPLOAD_ERROR_CODE_NAMES[ERROR_FULL], &u.errorsSent[ERROR_FULL]},
        {CORE_ERROR_CODE_NAMES[ERROR_OTHER_CODE], &m.errorsSent[ERROR_OTHER_CODE]},
    };
    // Two of these drops are counted in single fields with a name constant of their own, the
    // others in an array indexed by reason.
    const Labelled drops[] = {
        {PEER_DROP_NAMES[DROP_LINE_TOO_LONG], &m.peersDropped[DROP_LINE_TOO_LONG]},
        {WRONG_PASSWORDS_DROP_NAME, &r.wrongPasswordDrops},
        {STALLED_UPLOAD_DROP_NAME, &u.stalledUploadDrops},
        {PEER_DROP_NAMES[DROP_NOT_READING], &m.peersDropped[DROP_NOT_READING]},
        {PEER_DROP_NAMES[DROP_MAKING_ROOM], &m.peersDropped[DROP_MAKING_ROOM]},
    };
    out.family("qorn_connections_accepted_total", "counter", "Connections given a slot.");
    out.sample("qorn_connections_accepted_total", m.connectionsAccepted);
    out.family("qorn_connections_refused_total", "counter",
               "Connections refused or closed before greeting, by reason.");
    out.samples("qorn_connections_refused_total", "reason", REFUSAL_NAMES, m.connectionsRefused, REFUSAL_KINDS);
    out.family("qorn_messages_received_total", "counter", "Messages received, by type.");
    out.samples("qorn_messages_received_total", "type", messages);
    out.family("qorn_malformed_lines_total", "counter", "Lines that were not a JSON object.");
    out.sample("qorn_malformed_lines_total", m.malformedLines);
    out.family("qorn_errors_sent_total", "counter", "Error replies sent to peers, by code.");
    out.samples("qorn_errors_sent_total", "code", errors);
    out.family("qorn_rooms_created_total", "counter", "Rooms created, by the host's connection method.");
    // Uses the same transport labels as the qorn_rooms gauge, so rooms created and rooms open can
    // be compared by transport.
    out.samples("qorn_rooms_created_total", "transport", TRANSPORT_NAMES, r.roomsCreated, COUNTED_TRANSPORTS);
    out.family("qorn_rooms_ended_total", "counter", "Rooms ended, by reason.");
    out.samples("qorn_rooms_ended_total", "reason", ROOM_END_NAMES, r.roomsEnded, ROOM_END_KINDS);
    out.family("qorn_joins_total", "counter", "Joins that entered a room.");
    out.sample("qorn_joins_total", r.joins);
    out.family("qorn_joins_refused_total", "counter", "Joins refused, by reason.");
    out.samples("qorn_joins_refused_total", "reason", JOIN_REFUSAL_NAMES, r.joinsRefused, JOIN_REFUSAL_KINDS);
    out.family("qorn_relay_bytes_total", "counter", "Bytes carried between linked relay pipe ends.");
    out.sample("qorn_relay_bytes_total", c.relayedBytes);
    out.family("qorn_probes_total", "counter", "Reachability probes finished, by result.");
    out.samples("qorn_probes_total", "result", PROBE_RESULT_NAMES, c.probes, PROBE_RESULTS);
    out.family("qorn_steam_dialbacks_total", "counter", "Steam dial-back requests forwarded to hosts.");
    out.sample("qorn_steam_dialbacks_total", c.steamDialBacks);
    out.family("qorn_discovery_requests_total", "counter", "LAN discovery datagrams, by what became of them.");
    // The two results are separate fields, not an array, so their samples are written one by one;
    // they stay together under the one family header.
    out.sample("qorn_discovery_requests_total", "result", "answered", c.discoveryAnswered);
    out.sample("qorn_discovery_requests_total", "result", "ignored", c.discoveryIgnored);
    out.family("qorn_uploads_saved_total", "counter", "Log uploads stored complete.");
    out.sample("qorn_uploads_saved_total", u.uploadsSaved);
    out.family("qorn_uploads_saved_bytes_total", "counter", "Bytes of the log uploads stored complete.");
    out.sample("qorn_uploads_saved_bytes_total", u.uploadBytesSaved);
    out.family("qorn_uploads_abandoned_total", "counter", "Log uploads abandoned and deleted, by reason.");
    // ABANDON_NAMES holds records with a label member rather than plain strings, so samples()
    // cannot take it and the loop is written out.
    for (int i = 0; i < UPLOAD_ABANDON_KINDS; ++i)
        out.sample("qorn_uploads_abandoned_total", "reason", ABANDON_NAMES[i].label, u.uploadsAbandoned[i]);
    out.family("qorn_peers_dropped_total", "counter", "Connections the server closed because of their peer, by reason.");
    out.samples("qorn_peers_dropped_total", "reason", drops);
    out.family("qorn_metrics_requests_total", "counter", "HTTP requests to this endpoint, by result.");
    // SCRAPE_RESULTS closes the enum with the value 4, so four samples are written, SCRAPE_OK to
    // SCRAPE_EVICTED.
    out.samples("qorn_metrics_requests_total", "result", SCRAPE_RESULT_NAMES, scrapeMetrics.requests, SCRAPE_RESULTS);
}

// The process figures under the names every Prometheus client library gives them,
// read from the kernel at scrape time: a read of /proc/self/statm and a listing of
// /proc/self/fd (one entry per open descriptor, at most a few hundred).
void addProcessFigures(Exposition& out) {
    // These stay 0 if statm cannot be opened; the scrape goes on and reports 0 bytes.
    uint64_t pages = 0, residentPages = 0;
    // The "e" opens the file close-on-exec, so a program started by this process does not inherit
    // the descriptor.
    if (FILE* statm = fopen("/proc/self/statm", "re")) {
        // The first number, the total size, is read to get past it to the resident pages. Unless
        // both parse, the resident figure is 0.
        if (fscanf(statm, "%" SCNu64 " %" SCNu64, &pages, &residentPages) != 2) residentPages = 0;
        fclose(statm);
    }
    uint64_t openFds = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        // Skips "." and ".."; the other entries are named by descriptor number.
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++openFds;
        closedir(dir);
        // With descriptors 0, 1 and 2 open, the listing adds its own and counts 4, corrected to 3.
        // The check keeps an unsigned 0 from wrapping round.
        if (openFds > 0) --openFds;  // the listing's own descriptor
    }
    // Zeroed first, so a failed call is reported as 0 instead of whatever was on the stack; the
    // same holds for usage.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Adds user and system time. 1 s 700000 us of user time and 0 s 600000 us of system time give
    // 1 + 1.3 = 2.3 seconds.
    double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    // The kernel counts in pages: 2000 resident pages of 4096 bytes are 8192000 bytes.
    out.sample("process_resident_memory_bytes", residentPages * uint64_t(sysconf(_SC_PAGESIZE)));
    out.family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.sample("process_open_fds", openFds);
    out.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.allowance("process_max_fds", uint64_t(files.rlim_cur), files.rlim_cur == RLIM_INFINITY);
    out.family("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    // cpu is a double, so this takes the overload that prints six decimals, enough for the
    // microseconds the kernel reports.
    out.sample("process_cpu_seconds_total", cpu);
    out.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    // The same value as qorn_process_start_time_seconds, given again under the name that standard
    // dashboards look for.
    out.sample("process_start_time_seconds", uint64_t(metrics.startTime));
}

}  // namespace

// Builds the text afresh from the live tables on each call and caches nothing. The server's one
// loop serves the scrape, so the tables are read without locks.
std::string metricsText() {
    Exposition out;
    // A starting capacity, not a limit: a longer text still fits, at the cost of growing the
    // string.
    out.text.reserve(12288);  // about 8.2 KB today; one allocation per scrape
    addGauges(out);
    addCounters(out);
    out.family("qorn_build_info", "gauge", "The server's version; the value is always 1.");
    // The version travels in the label because a sample's value can only be a number.
    out.sample("qorn_build_info", "version", QORN_VERSION, 1);
    out.family("qorn_process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
    out.sample("qorn_process_start_time_seconds", uint64_t(metrics.startTime));
    addProcessFigures(out);
    return out.text;
}
