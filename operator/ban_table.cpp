// The bans in force as a table: the entries in the order they were made and an index
// by range, so that finding a range and the check at accept cost the same with 10
// bans or 65,536.
#include "operator/ban_table.h"

namespace {

// Twice the bans at most, so that a look rarely passes more than one taken place.
size_t indexPlaceOf(uint32_t network, uint8_t bits, size_t places) {
    uint64_t key = (uint64_t(network) << 6 | bits) * 0x9E3779B97F4A7C15ull;
    return size_t(key >> 32) & (places - 1);
}

// Takes the first empty place from the range's own onward. The walk ends only because callers keep
// more places than entries, and it does not look for a duplicate.
void indexEntry(BanList& list, int entry) {
    const Ban& ban = list.entries[size_t(entry)];
    size_t places = list.index.size();
    size_t at = indexPlaceOf(ban.network, ban.bits, places);
    while (list.index[at] != 0) at = (at + 1) & (places - 1);
    list.index[at] = entry + 1;
    list.prefixes |= uint64_t(1) << ban.bits;
    if (!ban.forever && ban.until < list.firstEnd) list.firstEnd = ban.until;
}

void rebuildIndex(BanList& list) {
    size_t places = 64;
    while (places < size_t(list.count) * 2 + 2) places *= 2;
    list.index.assign(places, 0);
    list.prefixes = 0;
    list.firstEnd = INT64_MAX;
    for (int i = 0; i < list.count; ++i) indexEntry(list, i);
}

}  // namespace

// The walk may stop at the first empty place because no place is emptied singly: a removal
// rebuilds the whole index. A fresh list has no places and answers -1 at once.
int findBan(const BanList& list, uint32_t network, uint8_t bits) {
    size_t places = list.index.size();
    if (places == 0 || !(list.prefixes & (uint64_t(1) << bits))) return -1;
    for (size_t at = indexPlaceOf(network, bits, places); list.index[at] != 0; at = (at + 1) & (places - 1)) {
        int entry = list.index[at] - 1;
        if (list.entries[size_t(entry)].network == network && list.entries[size_t(entry)].bits == bits) return entry;
    }
    return -1;
}

// The lowest index wins, not the narrowest range: with a covering /24 at entry 5 and a /32 at
// entry 2, both live, the answer is 2.
int coveringBan(const BanList& list, uint32_t address, int64_t now) {
    int first = -1;
    for (int bits = 1; bits <= 32; ++bits) {
        if (!(list.prefixes & (uint64_t(1) << bits))) continue;
        int entry = findBan(list, address & rangeMask(uint8_t(bits)), uint8_t(bits));
        if (entry >= 0 && (first < 0 || entry < first) && banLive(list.entries[size_t(entry)], now)) first = entry;
    }
    return first;
}

int putBan(BanList& list, const Ban& ban) {
    int index = findBan(list, ban.network, ban.bits);
    if (index >= 0) {
        uint32_t refused = list.entries[size_t(index)].refused;
        list.entries[size_t(index)] = ban;
        list.entries[size_t(index)].refused = refused;
        // firstEnd only moves earlier here. When a later end replaces the earliest one it stays
        // too early, which costs dropEnded one walk that drops nothing.
        if (!ban.forever && ban.until < list.firstEnd) list.firstEnd = ban.until;
        return index;
    }
    if (list.count >= MAX_BANS) return -1;
    list.entries.resize(size_t(list.count));
    list.entries.push_back(ban);
    ++list.count;
    // 64 places serve 31 bans (31 * 2 + 2 = 64); the 32nd needs 66, so the rebuild doubles them
    // and indexes the new entry too.
    if (list.index.size() < size_t(list.count) * 2 + 2) {
        rebuildIndex(list);
    } else {
        indexEntry(list, list.count - 1);
    }
    return list.count - 1;
}

void rebuildBanIndex(BanList& list) { rebuildIndex(list); }

void removeBan(BanList& list, int index) {
    if (index < 0 || index >= list.count) return;
    list.entries.erase(list.entries.begin() + index);
    --list.count;
    rebuildIndex(list);
}

int dropEnded(BanList& list, int64_t now, std::string* ended) {
    if (now < list.firstEnd) return 0;  // a full list is not walked at every accept
    int kept = 0;
    for (int i = 0; i < list.count; ++i) {
        const Ban& ban = list.entries[size_t(i)];
        if (banLive(ban, now)) {
            // Survivors move down in order; `kept` never passes `i`, so no entry is overwritten
            // before it is read.
            if (kept != i) list.entries[size_t(kept)] = ban;
            ++kept;
        } else if (ended) {
            *ended += rangeText(ban.network, ban.bits) + "\n";
        }
    }
    int dropped = list.count - kept;
    if (dropped == 0) {
        rebuildIndex(list);  // finds the next end
        return 0;
    }
    list.count = kept;
    list.entries.resize(size_t(kept));
    rebuildIndex(list);
    return dropped;
}
