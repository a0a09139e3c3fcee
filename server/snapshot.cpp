/*
 * Flattens tables into one string of bytes and reads them back through two pointers, at and end,
 * that walk a buffer the reader does not own. writeSnapshot and readSnapshot take their sections
 * in the order of the span, so both sides need the same order. A reader's failure sticks: fail
 * leaves nothing to read and later reads yield zeros, so readSnapshot asks once per section
 * instead of after each value. Sections are committed only when all have staged and the payload is
 * used up.
 */
#include "server/snapshot.h"

#include <algorithm>

// ---- writing ---------------------------------------------------------------------

void SnapshotWriter::text(std::string& value, size_t maxLength) {
    (void)maxLength;
    // maxLength is not checked on this side: a longer text is written whole and the reader refuses
    // it, so the table must keep its texts within the bound.
    uint32_t length = uint32_t(value.size());
    (*this)(length);
    bytes.append(value);
}

void SnapshotWriter::block(char* data, uint32_t& length, size_t capacity) {
    (void)capacity;
    (*this)(length);
    bytes.append(data, length);
}

void SnapshotWriter::block(std::vector<char>& data, size_t capacity) {
    (void)capacity;
    uint32_t length = uint32_t(data.size());
    (*this)(length);
    bytes.append(data.data(), data.size());
}

void SnapshotWriter::descriptor(int& fd) {
    (*this)(fd);
    // The same number may be listed twice here; writeSnapshot drops the repeats.
    if (fd >= 0) descriptors.push_back(fd);
}

void SnapshotWriter::queue(OutputQueue& queue, size_t capacity) {
    (void)capacity;
    uint32_t length = uint32_t(queuedBytes(queue));
    (*this)(length);
    // Only what lies from head on is written, which is why the reader starts its copy with head at
    // 0.
    bytes.append(queue.bytes.data() + queue.head, length);
    (*this)(queue.sinceMs);
    (*this)(queue.staged);
}

void SnapshotWriter::beginSection(uint32_t tag) {
    (*this)(tag);
    // An offset and not a pointer, because bytes may move as it grows.
    openSections.push_back(bytes.size());
    uint64_t length = 0;
    (*this)(length);
}

void SnapshotWriter::endSection() {
    size_t at = openSections.back();
    openSections.pop_back();
    // The length leaves out its own field. For a first section holding 10 bytes, the tag fills 0
    // to 3, at is 4 and the size is 22, so 22 - 4 - 8 = 10.
    uint64_t length = bytes.size() - at - sizeof(uint64_t);
    memcpy(bytes.data() + at, &length, sizeof length);
}

// ---- reading ---------------------------------------------------------------------

void SnapshotReader::fail(const std::string& what) {
    if (why.empty()) why = what;
    // With at moved up to end, the length checks that compare against the bytes left find none.
    at = end;
}

bool SnapshotReader::take(void* out, size_t length) {
    if (!ok()) return false;
    // Compares with what is left rather than forming at + length, which a damaged length could
    // push past the buffer.
    if (size_t(end - at) < length) {
        fail("the snapshot ends early");
        return false;
    }
    memcpy(out, at, length);
    at += length;
    return true;
}

void SnapshotReader::text(std::string& value, size_t maxLength) {
    uint32_t length = 0;
    (*this)(length);
    value.clear();
    if (!ok()) return;
    // Checked before the assign, so a damaged length neither allocates memory nor reads past the
    // section.
    if (length > maxLength || length > size_t(end - at)) {
        fail("a text longer than it may be");
        return;
    }
    value.assign(at, length);
    at += length;
}

void SnapshotReader::block(char* data, uint32_t& length, size_t capacity) {
    (*this)(length);
    if (!ok()) {
        length = 0;
        return;
    }
    if (length > capacity) {
        // Each failure path zeroes length, so the staged record never claims bytes that were not
        // filled in.
        length = 0;
        fail("a block larger than its room");
        return;
    }
    if (!take(data, length)) length = 0;
}

void SnapshotReader::block(std::vector<char>& data, size_t capacity) {
    uint32_t length = 0;
    (*this)(length);
    data.clear();
    if (!ok()) return;
    if (length > capacity || length > size_t(end - at)) {
        fail("a block larger than its room");
        return;
    }
    data.assign(at, at + length);
    at += length;
}

void SnapshotReader::descriptor(int& fd) {
    (*this)(fd);
    if (fd == -1 || !ok()) return;
    // Any number but -1 must be among those that came with the snapshot; other negative numbers
    // are refused as well.
    if (descriptors == nullptr || std::find(descriptors->begin(), descriptors->end(), fd) == descriptors->end()) {
        fd = -1;
        fail("a descriptor that did not come with the snapshot");
    }
}

void SnapshotReader::queue(OutputQueue& queue, size_t capacity) {
    uint32_t length = 0;
    (*this)(length);
    queue.bytes.clear();
    queue.head = 0;
    if (ok() && (length > capacity || length > size_t(end - at))) fail("a queue larger than its bound");
    if (ok()) {
        queue.bytes.assign(at, at + length);
        at += length;
    }
    (*this)(queue.sinceMs);
    (*this)(queue.staged);
}

void SnapshotReader::beginSection(uint32_t tag) {
    uint32_t found = 0;
    uint64_t length = 0;
    (*this)(found);
    (*this)(length);
    if (!ok()) return;
    if (found != tag) {
        fail("a section out of its place");
        return;
    }
    if (length > uint64_t(end - at)) {
        fail("a section longer than the snapshot");
        return;
    }
    // Narrowing end keeps a section's reads out of the next one; the outer end waits on the stack.
    // A beginSection that fails pushes nothing, which endSection allows for.
    sectionEnds.push_back(end);
    end = at + length;
}

void SnapshotReader::endSection() {
    if (sectionEnds.empty()) return;
    const char* outer = sectionEnds.back();
    sectionEnds.pop_back();
    if (ok() && at != end) fail("a section with bytes its reader does not know");
    if (!ok()) {
        at = end = outer;
        return;
    }
    end = outer;
}

// ---- sections ----------------------------------------------------------------------

std::string writeSnapshot(std::span<const SnapshotSection> sections, std::vector<int>& descriptors) {
    SnapshotWriter io;
    for (const SnapshotSection& section : sections) {
        io.beginSection(section.tag);
        section.save(io);
        io.endSection();
    }
    descriptors = io.descriptors;
    // unique removes only neighbouring repeats, hence the sort: 9, 5, 9 becomes 5, 9, 9 and then
    // 5, 9.
    std::sort(descriptors.begin(), descriptors.end());
    descriptors.erase(std::unique(descriptors.begin(), descriptors.end()), descriptors.end());
    return std::move(io.bytes);
}

bool readSnapshot(std::span<const SnapshotSection> sections, const char* payload, size_t length,
                  const std::vector<int>& descriptors, std::string& why) {
    SnapshotReader io;
    io.at = payload;
    io.end = payload + length;
    io.descriptors = &descriptors;
    for (const SnapshotSection& section : sections) {
        io.beginSection(section.tag);
        section.stage(io);
        io.endSection();
        if (!io.ok()) {
            io.why = std::string(section.name) + ": " + io.why;
            break;
        }
    }
    if (io.ok() && io.at != io.end) io.fail("bytes after the last section");
    if (!io.ok()) {
        // Runs for sections that were never staged too, so a discard must cope with having no
        // copy.
        for (const SnapshotSection& section : sections) section.discard();
        why = io.why;
        return false;
    }
    for (const SnapshotSection& section : sections) section.commit();
    return true;
}

// ---- the header ----------------------------------------------------------------------

std::string encodeSnapshotHeader(const SnapshotHeader& header) {
    SnapshotWriter io;
    // The writer takes its values by non-const reference, hence the copy. Going field by field
    // keeps struct padding out of the bytes; the order must match decodeSnapshotHeader.
    SnapshotHeader copy = header;
    io(copy.magic);
    io(copy.version);
    io(copy.payloadBytes);
    io(copy.checksum);
    io(copy.descriptors);
    io(copy.requestedMs);
    io(copy.takenMs);
    io(copy.takenWall);
    return std::move(io.bytes);
}

bool decodeSnapshotHeader(const char* bytes, size_t length, SnapshotHeader& header, std::string& why) {
    // The exact size means none of the reads below can run short, so io.ok() is not asked. The
    // header is filled in even when it is then refused, and its checksum is not compared here.
    if (length != SNAPSHOT_HEADER_BYTES) {
        why = "a snapshot header of the wrong size";
        return false;
    }
    SnapshotReader io;
    io.at = bytes;
    io.end = bytes + length;
    io(header.magic);
    io(header.version);
    io(header.payloadBytes);
    io(header.checksum);
    io(header.descriptors);
    io(header.requestedMs);
    io(header.takenMs);
    io(header.takenWall);
    if (header.magic != SNAPSHOT_MAGIC) {
        why = "not a snapshot";
    } else if (header.version != SNAPSHOT_VERSION) {
        why = "snapshot version " + std::to_string(header.version) + ", this binary reads version " +
              std::to_string(SNAPSHOT_VERSION);
    } else if (header.payloadBytes > SNAPSHOT_MAX_BYTES) {
        why = "a snapshot larger than any server holds";
    } else if (header.descriptors > SNAPSHOT_MAX_DESCRIPTORS) {
        why = "more descriptors than any server holds";
    } else {
        return true;
    }
    return false;
}

uint64_t snapshotChecksum(const char* data, size_t length) {
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < length; ++i) {
        // The cast matters where char is signed: a byte of 0xFF would otherwise widen to 64 set
        // bits and change the hash.
        hash ^= uint8_t(data[i]);
        hash *= 1099511628211ull;
    }
    return hash;
}
