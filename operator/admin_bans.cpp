// The admin commands on the ban list: ban, unban and bans. The list and its file are
// operator/bans.*.
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "operator/admin.h"
#include "operator/admin_commands.h"
#include "operator/bans.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/text.h"

namespace {

// Answers the operator's ban, unban and list requests, each taking the parsed request and
// returning one JSON reply. The two changing commands follow the same path: ask whether a change
// is refused, read the range, change the list that serverBans returns, save it, then log and
// report. A ban also closes the connections its range covers. The list is shared state, so each
// command fetches it with the current wall time before using it.
constexpr size_t MAX_BANS_REPLY = ADMIN_QUEUE_LIMIT / 2;  // bytes of bans one "bans" reply lists

// A null "until" means the ban has no end, and a null "added" means the time it was made is not
// known.
json banEntry(const Ban& ban) {
    return json{{"address", rangeText(ban.network, ban.bits)},
                {"until", ban.forever ? json(nullptr) : json(ban.until)},
                {"added", ban.addedKnown ? json(ban.added) : json(nullptr)},
                {"reason", ban.reason},
                {"refused", ban.refused}};
}

// What a change's reply adds: whether the file took it, or that there is no file.
void addKept(json& reply, bool saved) {
    if (bansKept()) reply["saved"] = saved;
    else reply["note"] = NOT_KEPT_TEXT;
}

std::string keptSuffix() { return bansKept() ? "" : std::string(" (") + NOT_KEPT_TEXT + ")"; }

}  // namespace

// Every check that can fail on the request itself comes before putBan, so a bad range or duration
// leaves the list as it was. Without "for" the ban lasts until lifted. With "for" of 30m, seconds
// is 1800, and a ban made at time 1000 gets an "until" of 2800.
json banCommand(const json& message) {
    if (std::string refusal = banChangeRefusal(); !refusal.empty()) return errorReply(refusal);
    std::string text = stringMember(message, "address");
    Ban ban;
    std::string why;
    if (!readRange(text, ban.network, ban.bits, why)) return errorReply(why);
    int64_t seconds = BAN_FOREVER;
    if (message.contains("for")) {
        std::string duration = stringMember(message, "for");
        if (!parseDuration(duration, seconds))
            return errorReply("not a duration: '" + duration + "' -- such as 90s, 30m, 1h, 7d, 2w or forever");
    }
    int64_t now = wallNow();
    BanList& list = serverBans(now);
    ban.added = now;
    ban.forever = seconds == BAN_FOREVER;
    ban.until = ban.forever ? 0 : now + seconds;
    std::string reason = cleanReason(stringMember(message, "reason"));
    copyToFixed(ban.reason, sizeof ban.reason, reason);
    int index = putBan(list, ban);
    if (index < 0) return errorReply("the ban list is full (" + std::to_string(MAX_BANS) + ") -- lift one first");
    // A failed save does not undo the ban: it stays in the list, the covered connections are still
    // closed, and the reply's "saved" tells the operator.
    bool saved = saveServerBans();
    json reply = {{"t", "ban"}, {"ban", banEntry(list.entries[index])}};
    int covered = closeCoveredConnections(ban.network, ban.bits);
    std::string range = rangeText(ban.network, ban.bits);
    std::string span = ban.forever ? "until lifted" : "for " + durationText(seconds);
    logLine("admin: banned %s %s (%d connection(s) closed)%s%s", range.c_str(), span.c_str(), covered,
            dashReason(reason).c_str(), keptSuffix().c_str());
    reply["kicked"] = covered;
    addKept(reply, saved);
    return reply;
}

json unbanCommand(const json& message) {
    if (std::string refusal = banChangeRefusal(); !refusal.empty()) return errorReply(refusal);
    std::string text = stringMember(message, "address");
    uint32_t network = 0;
    uint8_t bits = 32;
    std::string why;
    if (!readRange(text, network, bits, why)) return errorReply(why);
    int64_t now = wallNow();
    BanList& list = serverBans(now);
    std::string range = rangeText(network, bits);
    int index = findBan(list, network, bits);
    // Asking for a single address that is banned only through a wider range ends here, and the
    // error names that range so the operator knows which one to lift.
    if (index < 0) {
        int wider = coveringBan(list, network, now);
        std::string under =
            wider < 0 ? "" : " (it falls under " + rangeText(list.entries[wider].network, list.entries[wider].bits) + ")";
        return errorReply("no ban on " + range + under);
    }
    // The entry is copied into the reply first, because after removeBan the index no longer stands
    // for this ban.
    json reply = {{"t", "unban"}, {"ban", banEntry(list.entries[index])}};
    removeBan(list, index);
    bool saved = saveServerBans();
    logLine("admin: lifted the ban on %s%s", range.c_str(), keptSuffix().c_str());
    addKept(reply, saved);
    return reply;
}

json listBansCommand(const json&) {
    const BanList& list = serverBans(wallNow());
    json entries = json::array();
    // The reply is one line the connection's queue must hold: a list of tens of
    // thousands is cut, and says how many it left out.
    size_t bytes = 0;
    int listed = 0;
    for (; listed < list.count; ++listed) {
        json entry = banEntry(list.entries[size_t(listed)]);
        // The extra byte is the comma between entries.
        bytes += serialize(entry).size() + 1;
        // Leaving before the push and the increment keeps listed equal to the entries sent. If the
        // entry at index 900 of 5000 passes the limit, 900 are listed and "more" is 4100.
        if (bytes > MAX_BANS_REPLY) break;
        entries.push_back(std::move(entry));
    }
    json reply{{"t", "bans"}, {"bans", entries}};
    if (listed < list.count) reply["more"] = list.count - listed;
    return reply;
}
