// The bans in force as a table: the entries in the order they were made, an index by
// range, and the lines of the file they were read from. Pure functions on a wall-clock
// time passed in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "operator/ban_line.h"

constexpr size_t MAX_BAN_FILE = 1 << 20;          // a larger ban file is not read, and never written
// The shortest ban line is 16 bytes ("1.2.3.4 forever" and its line feed), so every
// ban a file the server reads can hold fits in the table: none is ever left out.
constexpr int MAX_BANS = int(MAX_BAN_FILE / 16);  // bans held at once: 65,536

// One line of the ban file as it was read. A ban's line is written anew from the
// list (or dropped with its ban); every other line is written back as it was found.
struct BanFileLine {
    std::string text;      // the line without its line feed, when `ban` is false
    uint32_t network = 0;  // the range whose ban is written here, when `ban` is true
    uint8_t bits = 0;
    bool ban = false;
};

// The bans in the order they were made, and an index by range, so that finding a
// range and the check at accept cost the same with 10 bans or 65,536.
struct BanList {
    std::vector<Ban> entries;  // `count` of them, at most MAX_BANS
    int count = 0;
    std::vector<BanFileLine> layout;  // the file's lines in order; empty for a new file
    std::vector<int32_t> index;       // open addressing by range: entry + 1, 0 when empty
    uint64_t prefixes = 0;            // bit N set: some ban is a /N
    int64_t firstEnd = INT64_MAX;     // no timed ban ends before this (dropEnded looks no sooner)
};

int findBan(const BanList& list, uint32_t network, uint8_t bits);  // exact range, or -1
// The first live ban (in the list's order) covering the address, or -1: one look
// per prefix length in use.
int coveringBan(const BanList& list, uint32_t address, int64_t now);

// Adds the ban, or replaces the one of the same range (its refusal count kept).
// Returns its index, or -1 when the list is full.
int putBan(BanList& list, const Ban& ban);
void removeBan(BanList& list, int index);
// Makes the index, the prefixes and the first end anew from the entries (a list read
// back from a snapshot carries its entries only).
void rebuildBanIndex(BanList& list);
// Removes ended bans; their ranges go to `ended`, one per line, when it is given.
int dropEnded(BanList& list, int64_t now, std::string* ended = nullptr);
