// Address bans: IPv4 ranges refused at accept, for a while or until lifted, and the
// text file that keeps them across restarts. The pure rules work on a BanList and a
// wall-clock time passed in, so they are tested without a server: a ban's line
// (operator/ban_line.h), the table (operator/ban_table.h), the file
// (operator/ban_file.h). The server's one list and its file (--bans-file) are here,
// and apply whether or not the admin socket is on.
#pragma once

#include <cstdint>
#include <string>

#include "operator/ban_file.h"
#include "operator/ban_line.h"
#include "operator/ban_table.h"

struct SnapshotReader;
struct SnapshotWriter;

// ---- the server's list -------------------------------------------------------

// What a reading of the ban file found.
struct BanReload {
    bool read = false;     // the file was read and its bans put in force
    int inForce = 0;       // bans in force afterwards
    int added = 0;         // ranges banned that were not before
    int lifted = 0;        // ranges no longer banned
    int closed = 0;        // connections the new bans closed
    std::string failure;   // why it could not be put in force, when `read` is false
};

// Start-up: reads --bans-file (when given) and prints one line with the bans in force.
// A file that exists but cannot be read or held whole gives the failure that ends
// the start (empty when it may go on): a server never runs with fewer bans than its
// file holds.
std::string openBans(int64_t now);
// Reads the file again: new bans close their connections as `ban` does, lifted ones
// are lifted, refusal counts of the others kept. A file that cannot be read, cannot
// be held whole or is missing changes nothing. Without a file, nothing changes.
BanReload reloadBans(int64_t now);
// The accept step's check: a banned peer is sent BANNED_TEXT and closed here, and
// true is returned. `address` is in network byte order.
bool refuseBanned(int fd, uint32_t address);

bool bansKept();                   // a --bans-file was given
const std::string& bansFile();     // --bans-file, or empty
// Why changes cannot be made now (the file could not be read, or was edited since it
// was read), or empty when they can.
std::string banChangeRefusal();
// The server's list with its ended bans dropped (and the file updated).
BanList& serverBans(int64_t now);
// Writes the list to the file; false (and a console line) when that failed. True
// without a file: there is nothing to keep.
bool saveServerBans();
// Closes the connections inside the range, telling signaling peers why; returns
// how many were in it.
int closeCoveredConnections(uint32_t network, uint8_t bits);

// The list in force with its file's layout, and what the server knows of the file (its
// digest, whether it was there, why it could not be read), in a snapshot
// (server/snapshot.h): a ban change after an upgrade still finds an edit made before.
// The index is made anew at the commit.
void saveBans(SnapshotWriter& io);
void stageBans(SnapshotReader& io);
void commitBans();
void discardBans();

constexpr const char* BANNED_KICK_TEXT = "your address was banned by the server's operator";
constexpr const char* BANNED_TEXT = "your address is banned from this server";
constexpr const char* NOT_KEPT_TEXT = "not kept: no --bans-file";
