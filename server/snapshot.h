// The snapshot: every table of a running server written out, so that a new binary can
// take over every connection without cutting one (the handover, wiring/handover.*).
//
// Each module that keeps state writes it as one section and reads it back in two
// steps: into a staged copy, where nothing live changes, and, once every section has
// read cleanly, into place. A damaged snapshot is so refused whole, never half
// applied. A module describes its records once, in a visit function that takes either
// a SnapshotWriter or a SnapshotReader (`io`): the same calls write and read, in the
// same order, so the two directions cannot drift apart.
//
// The format (docs/DEVELOPING.md): a header (magic, version, payload length, checksum,
// descriptor count, the clocks), then the payload, the sections in a fixed order, each
// a tag and a length. Integers are little-endian and of fixed width; texts carry their
// length; a fixed text field is written whole. Times are the machine's monotonic
// clock (and the wall clock), which the old and the new process share, so a deadline
// keeps exactly its remaining time. Descriptors are written as their numbers: the new
// process places each one it received at the number it had (wiring/handover.cpp), so
// every table that names a descriptor stays true as written.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "server/output_queue.h"

// A release that changes what any section holds raises the version, and keeps reading
// the previous one: the new binary is the one that must understand the old process.
constexpr uint32_t SNAPSHOT_VERSION = 1;
constexpr uint32_t SNAPSHOT_MAGIC = 0x51534E50;  // "PNSQ" on the wire
// Bounds that a reader holds any snapshot to, whatever it says of itself.
constexpr uint64_t SNAPSHOT_MAX_BYTES = uint64_t(1) << 30;
constexpr uint32_t SNAPSHOT_MAX_DESCRIPTORS = 4096;

static_assert(std::endian::native == std::endian::little, "the snapshot is written as the machine holds it");

// ---- writing ---------------------------------------------------------------------

struct SnapshotWriter {
    static constexpr bool reading = false;
    std::string bytes;               // the payload so far
    std::vector<int> descriptors;    // every descriptor a table names, in the order met
    std::vector<size_t> openSections;  // where each open section's length goes

    template <class T>
        requires(std::is_integral_v<T> || std::is_enum_v<T>)
    void operator()(T& value) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void operator()(bool& value) {
        uint8_t byte = value ? 1 : 0;
        (*this)(byte);
    }
    // A fixed text field, written whole (its unused tail too, so a reader sees the
    // field as the writer held it).
    template <size_t N>
    void text(char (&field)[N]) {
        bytes.append(field, N);
    }
    void text(std::string& value, size_t maxLength);
    // `length` bytes of `data`, at most `capacity`.
    void block(char* data, uint32_t& length, size_t capacity);
    void block(std::vector<char>& data, size_t capacity);
    // A number the reader accepts only from `low` to `high`.
    template <class T>
    void within(T& value, T, T) {
        (*this)(value);
    }
    // A descriptor the table names (-1 for none): sent with the snapshot.
    void descriptor(int& fd);
    // A queue's unsent bytes (at most `capacity`) and its clock; its memory is the
    // reader's to take anew.
    void queue(OutputQueue& queue, size_t capacity);
    // A list of up to `maxCount` records, each written by `each(io, record)`.
    template <class T, class Each>
    void list(std::vector<T>& records, size_t maxCount, Each each) {
        (void)maxCount;
        uint32_t count = uint32_t(records.size());
        (*this)(count);
        for (T& record : records) each(*this, record);
    }

    void beginSection(uint32_t tag);
    void endSection();
};

// ---- reading ---------------------------------------------------------------------

struct SnapshotReader {
    static constexpr bool reading = true;
    const char* at = nullptr;
    const char* end = nullptr;
    const std::vector<int>* descriptors = nullptr;  // what came with the snapshot, as placed
    std::string why;                                // the first failure; empty while none
    std::vector<const char*> sectionEnds;

    bool ok() const { return why.empty(); }
    // Records the first failure; every read after it gives zeros and fails too.
    void fail(const std::string& what);

    template <class T>
        requires(std::is_integral_v<T> || std::is_enum_v<T>)
    void operator()(T& value) {
        if (!take(&value, sizeof value)) value = T{};
    }
    // A flag is one byte, 0 or 1: any other is damage, never a bool of no value.
    void operator()(bool& value) {
        uint8_t byte = 0;
        (*this)(byte);
        if (byte > 1) fail("a flag that is neither set nor clear");
        value = byte == 1;
    }
    // A fixed field must hold its terminating NUL.
    template <size_t N>
    void text(char (&field)[N]) {
        if (!take(field, N)) field[0] = 0;
        if (memchr(field, 0, N) == nullptr) {
            field[N - 1] = 0;
            fail("a text field without its end");
        }
    }
    void text(std::string& value, size_t maxLength);
    void block(char* data, uint32_t& length, size_t capacity);
    void block(std::vector<char>& data, size_t capacity);
    template <class T>
    void within(T& value, T low, T high) {
        (*this)(value);
        if (value < low || value > high) {
            value = low;
            fail("a number out of its range");
        }
    }
    void descriptor(int& fd);
    void queue(OutputQueue& queue, size_t capacity);
    template <class T, class Each>
    void list(std::vector<T>& records, size_t maxCount, Each each) {
        uint32_t count = 0;
        (*this)(count);
        records.clear();
        if (count > maxCount || count > size_t(end - at)) {
            fail("a list longer than it may be");
            return;
        }
        records.resize(count);
        for (T& record : records) {
            each(*this, record);
            if (!ok()) return;
        }
    }

    // The next section must be `tag`; it must be read to its last byte by endSection.
    void beginSection(uint32_t tag);
    void endSection();

    bool take(void* out, size_t length);
};

// ---- sections ----------------------------------------------------------------------

// One module's part of the snapshot. `stage` reads into a copy of the module's own
// (its failures go to the reader); `commit` puts the copy in place and watches the
// descriptors it names again, and cannot fail; `discard` drops the copy.
struct SnapshotSection {
    uint32_t tag;
    const char* name;
    void (*save)(SnapshotWriter& io);
    void (*stage)(SnapshotReader& io);
    void (*commit)();
    void (*discard)();
};

// The payload of every section in order; the descriptors they named, each once.
std::string writeSnapshot(std::span<const SnapshotSection> sections, std::vector<int>& descriptors);
// Stages every section from `payload`; on success commits them all, else discards
// them all and says why. `descriptors` are the numbers the tables may name.
bool readSnapshot(std::span<const SnapshotSection> sections, const char* payload, size_t length,
                  const std::vector<int>& descriptors, std::string& why);

// ---- the header ----------------------------------------------------------------------

struct SnapshotHeader {
    uint32_t magic = SNAPSHOT_MAGIC;
    uint32_t version = SNAPSHOT_VERSION;
    uint64_t payloadBytes = 0;
    uint64_t checksum = 0;      // snapshotChecksum of the payload
    uint32_t descriptors = 0;   // descriptors sent with it
    uint64_t requestedMs = 0;   // monotonic: when the upgrade was asked for
    uint64_t takenMs = 0;       // monotonic: when the tables were written
    int64_t takenWall = 0;      // wall-clock seconds then
};
constexpr size_t SNAPSHOT_HEADER_BYTES = 4 + 4 + 8 + 8 + 4 + 8 + 8 + 8;

std::string encodeSnapshotHeader(const SnapshotHeader& header);
// False, with why, for bytes that are not a header this binary reads.
bool decodeSnapshotHeader(const char* bytes, size_t length, SnapshotHeader& header, std::string& why);
// FNV-1a, 64 bits: damage in transit, not an attacker, is what it is for (the
// socket is the old process's own, to its own child).
uint64_t snapshotChecksum(const char* data, size_t length);
