// The server's one list of bans: the list in force, --bans-file and its reload, and
// the check at accept.
#include "operator/bans.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>

#include "server/accept.h"
#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/random.h"
#include "server/slots.h"
#include "server/snapshot.h"

namespace {

BanList serverList;        // the bans in force
BanList readList;          // a reload's reading, before it is taken
std::string unreadable;    // why the file could not be read; changes wait until a reading works
bool knownPresent = false; // the file existed when it was last read or written
uint64_t knownDigest = 0;  // and held text of this digest
uint64_t damageShown = 0;  // the digest of the file whose damaged lines were last printed

uint64_t digestOf(std::string_view text) {
    uint64_t hash = 1469598103934665603ull;  // FNV-1a: enough to notice an edit
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

enum Reading { READING_TAKEN, READING_MISSING, READING_REFUSED };

// Its damaged lines, once per change of the file: a reload of the same file (a storm
// of them, or systemctl reload in a loop) says nothing new.
void reportDamage(const BanFileReport& report, uint64_t digest) {
    if (report.ignored == 0 || digest == damageShown) return;
    damageShown = digest;
    const char* path = config.bansFile.c_str();
    logLine("!! ban file %s is damaged: %d line(s) ignored, the first is line %d", path, report.ignored,
            report.firstIgnored);
    for (size_t start = 0; start < report.notes.size();) {
        size_t end = report.notes.find('\n', start);
        logLine("!!   %s -- kept in the file as it is", report.notes.substr(start, end - start).c_str());
        start = end + 1;
    }
    if (report.ignored > MAX_BAN_NOTES) logLine("!!   and %d more", report.ignored - MAX_BAN_NOTES);
}

// Reads the whole file into `out`, which is only taken when every ban in it fits.
// A file that cannot be read or held whole leaves changes refused until a reading
// works; `failure` then says why ("is over 1048576 bytes").
Reading readServerFile(int64_t now, BanList& out, std::string& failure) {
    const std::string& path = config.bansFile;
    std::string text;
    int error = 0;
    if (!readBanFile(path, text, error)) {
        failure = banReadFailure(error);
        if (error == ENOENT) return READING_MISSING;
    } else {
        BanFileReport report = parseBanFile(text, now, out);
        failure = banFileRefusal(report);
        if (failure.empty()) {
            unreadable.clear();
            knownPresent = true;
            knownDigest = digestOf(text);
            reportDamage(report, knownDigest);
            return READING_TAKEN;
        }
    }
    unreadable = "the ban file " + path + " " + failure +
                 " -- bans cannot be changed until it is fixed and the server reloaded";
    return READING_REFUSED;
}

// True when the file is no longer what the server last read or wrote: an edit that
// a save would overwrite.
bool fileChanged() {
    std::string text;
    int error = 0;
    bool present = readBanFile(config.bansFile, text, error);
    if (!present && error != ENOENT) return true;
    return present != knownPresent || (present && digestOf(text) != knownDigest);
}

uint32_t slotAddress(const ClientSlot& slot) {
    in_addr address{};
    return inet_pton(AF_INET, slot.address, &address) == 1 ? ntohl(address.s_addr) : 0;
}

bool slotCovered(const ClientSlot& slot, uint32_t network, uint8_t bits) {
    return slot.inUse && rangeCovers(network, bits, slotAddress(slot));
}

// Whether one of the marked bans covers the address: one look per prefix in use.
bool coveredByMarked(const BanList& list, const std::vector<bool>& marked, uint32_t address, int64_t now) {
    for (int bits = 1; bits <= 32; ++bits) {
        if (!(list.prefixes & (uint64_t(1) << bits))) continue;
        int entry = findBan(list, address & rangeMask(uint8_t(bits)), uint8_t(bits));
        if (entry >= 0 && marked[size_t(entry)] && banLive(list.entries[size_t(entry)], now)) return true;
    }
    return false;
}

}  // namespace

std::string openBans(int64_t now) {
    if (!bansKept()) {
        logLine("0 ban(s) in force, not kept (no --bans-file): a ban lasts for this run only");
        std::string earlier = banFilePath(config.logFolder);
        if (access(earlier.c_str(), F_OK) == 0)
            logLine("!! %s holds bans of an earlier version and is not read: start with --bans-file %s to keep them",
                    earlier.c_str(), earlier.c_str());
        return {};
    }
    std::string failure;
    Reading reading = readServerFile(now, serverList, failure);
    if (reading == READING_REFUSED)
        return "ban file " + config.bansFile + " " + failure +
               ": the server does not start with fewer bans than its file holds (fix the file, or move it away to "
               "start with none)";
    if (reading == READING_MISSING) {
        knownPresent = false;
        knownDigest = 0;
    }
    logLine("%d ban(s) in force, kept in %s", serverList.count, config.bansFile.c_str());
    return {};
}

BanReload reloadBans(int64_t now) {
    BanReload result;
    if (!bansKept()) {
        result.read = true;
        result.inForce = serverBans(now).count;
        return result;
    }
    const std::string& path = config.bansFile;
    Reading reading = readServerFile(now, readList, result.failure);
    if (reading == READING_MISSING) {
        // Moved away by mistake, or on its way back: nobody is let in for it. A save
        // writes the file anew with the bans in force.
        int inForce = serverBans(now).count;
        unreadable.clear();
        knownPresent = false;
        knownDigest = 0;
        logLine("!! ban file %s is missing -- the %d ban(s) in force are kept (to lift them all, leave an empty file)",
                path.c_str(), inForce);
    } else if (reading == READING_REFUSED) {
        logLine("!! ban file %s %s -- ignored", path.c_str(), result.failure.c_str());
        logLine("!! bans cannot be changed until it is fixed and the server reloaded (systemctl reload, or SIGHUP)");
    }
    if (reading != READING_TAKEN) {
        readList = BanList();
        result.inForce = serverBans(now).count;
        return result;
    }
    result.read = true;
    std::vector<bool> fresh(size_t(readList.count), false);
    for (int i = 0; i < readList.count; ++i) {
        Ban& ban = readList.entries[size_t(i)];
        int before = findBan(serverList, ban.network, ban.bits);
        if (before >= 0) ban.refused = serverList.entries[size_t(before)].refused;
        fresh[size_t(i)] = before < 0;
        result.added += fresh[size_t(i)];
    }
    for (int i = 0; i < serverList.count; ++i)
        result.lifted += findBan(readList, serverList.entries[size_t(i)].network, serverList.entries[size_t(i)].bits) < 0;
    std::swap(serverList, readList);
    readList = BanList();  // a large list's memory goes back
    if (result.added > 0) {
        // One look per connection, however many bans are new.
        for (int i = 0; i < MAX_SLOTS; ++i) {
            if (!slots[i].inUse || !coveredByMarked(serverList, fresh, slotAddress(slots[i]), now)) continue;
            ++result.closed;
            if (slots[i].kind == KIND_SIGNALING) sendError(i, BANNED_KICK_TEXT);
            disconnectSlot(i);
        }
    }
    result.inForce = serverList.count;
    return result;
}

bool bansKept() { return !config.bansFile.empty(); }

const std::string& bansFile() { return config.bansFile; }

std::string banChangeRefusal() {
    if (!bansKept()) return {};
    if (!unreadable.empty()) return unreadable;
    if (fileChanged())
        return "the ban file " + config.bansFile +
               " was changed since the server read it -- reload first (systemctl reload, or SIGHUP), so that the edit "
               "is not lost";
    return {};
}

BanList& serverBans(int64_t now) {
    std::string ended;
    if (serverList.count == 0 || dropEnded(serverList, now, &ended) == 0) return serverList;
    for (size_t start = 0; start < ended.size();) {
        size_t end = ended.find('\n', start);
        logLine("ban on %s ended", ended.substr(start, end - start).c_str());
        start = end + 1;
    }
    saveServerBans();
    return serverList;
}

bool saveServerBans() {
    if (!bansKept()) return true;
    const std::string& path = config.bansFile;
    if (std::string refusal = banChangeRefusal(); !refusal.empty()) {
        logLine("!! the bans were not saved: %s", refusal.c_str());
        return false;
    }
    std::string text = banFileText(serverList);
    int error = 0;
    if (text.size() > MAX_BAN_FILE) {
        logLine("!! the bans were not saved: %s would pass %zu bytes", path.c_str(), MAX_BAN_FILE);
        return false;
    }
    if (!writeBanFile(path, text, error)) {
        logLine("!! the bans could not be saved to %s (error %d)", path.c_str(), error);
        return false;
    }
    serverList.layout = banFileLines(serverList);
    knownPresent = true;
    knownDigest = digestOf(text);
    return true;
}

int closeCoveredConnections(uint32_t network, uint8_t bits) {
    int covered = 0;
    for (const ClientSlot& slot : slots) covered += slotCovered(slot, network, bits);
    // A closed connection may take others with it (a pipe's partner), so each slot
    // is looked at again when its turn comes.
    for (int i = 0; i < MAX_SLOTS; ++i) {
        if (!slotCovered(slots[i], network, bits)) continue;
        if (slots[i].kind == KIND_SIGNALING) sendError(i, BANNED_KICK_TEXT);
        disconnectSlot(i);
    }
    return covered;
}

bool refuseBanned(int fd, uint32_t address) {
    if (serverList.count == 0) return false;
    int64_t now = wallNow();
    BanList& list = serverBans(now);
    int index = coveringBan(list, ntohl(address), now);
    if (index < 0) return false;
    ++list.entries[size_t(index)].refused;
    refusePlayer(fd, REFUSED_BANNED, BANNED_TEXT);
    return true;
}

// ---- the snapshot ------------------------------------------------------------------

namespace {

// The file's reading between reloads (readList) is always empty then, so it is not
// carried.
struct BanRecords {
    BanList list;
    std::string unreadable;
    bool knownPresent = false;
    uint64_t knownDigest = 0;
    uint64_t damageShown = 0;
};

template <class IO>
void visitBan(IO& io, Ban& ban) {
    io(ban.network);
    io.within(ban.bits, uint8_t(1), uint8_t(32));
    io(ban.forever);
    io(ban.until);
    io(ban.addedKnown);
    io(ban.added);
    io.text(ban.reason);
    io(ban.refused);
}

template <class IO>
void visitBans(IO& io, BanList& list, std::string& why, bool& present, uint64_t& digest, uint64_t& shown) {
    // Only `count` entries are the list's; the vector may hold room beyond them.
    if constexpr (!IO::reading) list.entries.resize(size_t(list.count));
    io.list(list.entries, size_t(MAX_BANS), visitBan<IO>);
    list.count = int(list.entries.size());
    io.list(list.layout, MAX_BAN_FILE, [](IO& inner, BanFileLine& line) {
        inner.text(line.text, MAX_BAN_FILE);
        inner(line.network);
        inner.within(line.bits, uint8_t(0), uint8_t(32));
        inner(line.ban);
    });
    io.text(why, MAX_BAN_FILE);
    io(present);
    io(digest);
    io(shown);
}

std::unique_ptr<BanRecords> stagedBans;

}  // namespace

void saveBans(SnapshotWriter& io) { visitBans(io, serverList, unreadable, knownPresent, knownDigest, damageShown); }

void stageBans(SnapshotReader& io) {
    stagedBans = std::make_unique<BanRecords>();
    BanRecords& r = *stagedBans;
    visitBans(io, r.list, r.unreadable, r.knownPresent, r.knownDigest, r.damageShown);
}

void commitBans() {
    BanRecords& r = *stagedBans;
    serverList = std::move(r.list);
    rebuildBanIndex(serverList);
    readList = BanList();
    unreadable = std::move(r.unreadable);
    knownPresent = r.knownPresent;
    knownDigest = r.knownDigest;
    damageShown = r.damageShown;
    stagedBans.reset();
}

void discardBans() { stagedBans.reset(); }
