// The handover: a running server passes every table and every descriptor to a new
// binary, which goes on serving without cutting anyone.
//
// The old process starts the new one (fork, exec of the new program file with the same
// command line) with one end of a SOCK_SEQPACKET socket pair at the descriptor that
// QORN_HANDOVER_FD names. Every message begins with its type (HandoverType, a u32),
// integers little-endian:
//   new -> old  HELLO      magic, the oldest and newest snapshot versions it reads,
//                          its pid (i32), its version text (the rest, up to 63 bytes)
//   old -> new  HEADER     the snapshot header (server/snapshot.h)
//   old -> new  PAYLOAD    the next bytes of the snapshot's payload (each message at
//                          most HANDOVER_MESSAGE_BYTES in all), until the header's count
//   old -> new  DESCRIPTORS  a count (u32), then the number each descriptor had in
//                          the old process (i32 each); the descriptors themselves ride
//                          along by SCM_RIGHTS, at most HANDOVER_BATCH per message
//   new -> old  TAKEN      the tables are in place; nothing is served yet
//   new -> old  REFUSED    why (the rest of the message, text)
//   old -> new  GO         the old serves no more: the new one serves from now on
// The old process serves on until HELLO, and does not serve from the moment it writes
// the snapshot; the new one serves only after GO. So nothing is served by both, and a
// new process that meets the end of the socket before GO ends without serving.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr const char* HANDOVER_FD_VARIABLE = "QORN_HANDOVER_FD";
constexpr uint32_t HANDOVER_MAGIC = 0x51484E44;            // "DNHQ" on the wire
constexpr size_t HANDOVER_MESSAGE_BYTES = 65536;           // the longest message
constexpr int HANDOVER_BATCH = 250;                        // descriptors per message
constexpr uint64_t HANDOVER_TIMEOUT_MS = 5000;             // from the request to TAKEN
constexpr uint64_t HANDOVER_CHILD_WAIT_MS = 10000;         // the new one waits no longer for the old
constexpr size_t HANDOVER_VERSION_TEXT = 64;               // a version text with its NUL
constexpr size_t HANDOVER_WHY_TEXT = 1024;                 // a refusal's text at most

enum HandoverType : uint32_t {
    HANDOVER_HELLO = 1,
    HANDOVER_HEADER = 2,
    HANDOVER_PAYLOAD = 3,
    HANDOVER_DESCRIPTORS = 4,
    HANDOVER_TAKEN = 5,
    HANDOVER_REFUSED = 6,
    HANDOVER_GO = 7,
};

struct HandoverHello {
    uint32_t magic = HANDOVER_MAGIC;
    uint32_t oldestVersion = 0;  // snapshot versions the new binary reads
    uint32_t newestVersion = 0;
    int32_t pid = 0;
    std::string version;         // "1.2.0"
};

// ---- the messages, pure ----
std::string encodeHello(const HandoverHello& hello);
bool decodeHello(const std::string& message, HandoverHello& hello, std::string& why);
std::string encodeType(HandoverType type);                  // TAKEN, GO
std::string encodeRefused(const std::string& why);
std::string encodeDescriptorNumbers(const int* numbers, int count);
// The type of a message; 0 for one too short to have one.
uint32_t messageType(const std::string& message);
// Why a HELLO cannot be answered with a snapshot; empty when it can.
std::string helloRefusal(const HandoverHello& hello);
// "37 connections, 5 rooms, 2 relay rooms, 1 upload"
std::string handoverCounts(int connections, int rooms, int relayRooms, int uploads);
// The server's version, "1.2.0".
std::string serverVersion();

// ---- sending and receiving, bounded by a monotonic deadline ----
bool sendHandoverMessage(int fd, const std::string& message, const int* descriptors, int count, uint64_t deadlineMs);
// 1 and the message (and any descriptors, close-on-exec) ; 0 at the end of the
// socket; -1 when the deadline passed or the socket failed (`why` says which).
int receiveHandoverMessage(int fd, std::string& message, std::vector<int>* descriptors, uint64_t deadlineMs,
                           std::string& why);
// Puts each received descriptor at the number it had in the old process (`wanted`,
// in the same order). False, with why, when a number is already in use here; every
// received descriptor is then closed.
bool placeDescriptors(std::vector<int>& received, const std::vector<int>& wanted, std::string& why);

// ---- the old process ----
// At start-up: the program file and the command line an upgrade runs again.
void keepStartCommand(int argc, char** argv);
// Between turns: starts an upgrade that was asked for, follows one under way, and at
// a turn where the store worker is idle hands over. A handover that is taken ends
// the process here (exit status 0); one that fails leaves everything as it was.
void watchUpgrade(uint64_t now);
// At a stop: an upgrade under way is given up, its child ended and reaped.
void abandonUpgrade();

// ---- the new process ----
// True when this process was started by an upgrade.
bool startedByUpgrade();
// Takes over from the old process: HELLO, the snapshot, TAKEN or REFUSED, GO. True
// once GO came; false (said on standard error) when this process must end without
// serving.
bool takeOver();
// The old process's pid, once the snapshot is in place: its watchdog is this one's.
long handoverFormerPid();
// After GO and the start-up that serving needs: the console line, and the admin
// connection that asked told.
void reportTakeOver();

// The section that carries who asked for the upgrade, added to the snapshot last.
struct SnapshotSection;
const SnapshotSection& handoverSnapshotSection();
