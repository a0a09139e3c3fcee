// The uploads' tables in a snapshot: the log store first (its stage refuses a
// snapshot taken while its worker was busy), then every upload in progress with its
// open file and the bytes its buffer has not written yet, the per-address history
// with the server's folder places, and the counters.
#include "uploads/uploads_snapshot.h"

#include <memory>
#include <new>

#include "server/slots.h"
#include "uploads/active_upload.h"
#include "uploads/log_store.h"
#include "uploads/upload_metrics.h"
#include "uploads/upload_peers.h"

namespace {

constexpr size_t MAX_PATH_TEXT = 4096;
constexpr size_t MAX_NAME_TEXT = 255;  // a name inside a folder
constexpr size_t MAX_PEER_TEXT = 63;   // a slot's name or address, without its end
// Times an address's history may hold: a start is taken only below its limit, and a
// saved time only for an upload that started; this bounds a damaged snapshot only.
constexpr size_t MAX_HISTORY_TIMES = 4096;

// ---- uploads in progress -----------------------------------------------------------

template <class IO>
void visitFile(IO& io, UploadFile& file) {
    io.text(file.storedName, MAX_NAME_TEXT);
    io.within(file.declaredSize, uint32_t(0), MAX_UPLOAD_FILE_SIZE);
    io.within(file.bytesWritten, uint32_t(0), MAX_UPLOAD_FILE_SIZE);
    io.text(file.tempName, MAX_NAME_TEXT);
}

// What a reader must find true of an upload before any handler indexes its files or
// writes its buffer: the same rules the chunks keep as they come.
const char* uploadFault(const ActiveUpload& u) {
    if (u.currentFile > u.fileCount) return "an upload past its last file";
    uint64_t received = 0;
    for (int32_t i = 0; i < u.fileCount; ++i) {
        const UploadFile& file = u.files[i];
        if (file.bytesWritten > file.declaredSize) return "an upload's file past its size";
        if (i < u.currentFile && file.bytesWritten != file.declaredSize) return "an upload's earlier file unfinished";
        if (i > u.currentFile && file.bytesWritten != 0) return "an upload's later file begun";
        received += file.bytesWritten;
    }
    if (received != u.bytesReceived) return "an upload whose bytes do not add up";
    const bool receiving = u.currentFile < u.fileCount;
    if (!receiving && u.openFile >= 0) return "an upload with a file open after its last";
    if (u.buffered > (receiving ? u.files[u.currentFile].bytesWritten : 0)) return "an upload's buffer past its bytes";
    if (u.buffered > 0 && (!u.buffer || u.openFile < 0)) return "an upload's buffer without its file";
    if (u.reservedBytes > u.storeBytes) return "an upload holding more room than it needs";
    if (u.writebackAt > u.bytesReceived || u.windowStartBytes > u.bytesReceived)
        return "an upload's marks past its bytes";
    return nullptr;
}

template <class IO>
void visitUpload(IO& io, ActiveUpload& u) {
    io.text(u.folderPath, MAX_PATH_TEXT);
    io.text(u.workingPath, MAX_PATH_TEXT);
    io.text(u.folderName, MAX_NAME_TEXT);
    io.text(u.playerName, MAX_PEER_TEXT);
    io.text(u.address, MAX_PEER_TEXT);
    io.text(u.description, MAX_DESCRIPTION_BYTES);
    io.text(u.info, MAX_INFO_BYTES);
    io.within(u.fileCount, int32_t(1), MAX_UPLOAD_FILES);
    for (UploadFile& file : u.files) visitFile(io, file);
    io.within(u.currentFile, int32_t(0), MAX_UPLOAD_FILES);
    io.descriptor(u.openFile);
    // The buffer's unwritten bytes travel as they are: taking the snapshot writes
    // nothing, so a refused handover leaves the upload exactly as it was.
    bool hasBuffer = u.buffer != nullptr;
    io(hasBuffer);
    uint32_t buffered = uint32_t(u.buffered);
    if (hasBuffer) {
        if constexpr (IO::reading) {
            u.buffer.reset(new (std::nothrow) char[UPLOAD_BUFFER_BYTES]);
            if (!u.buffer) io.fail("no memory for an upload's buffer");
        }
        if (u.buffer) io.block(u.buffer.get(), buffered, UPLOAD_BUFFER_BYTES);
    } else {
        io.within(buffered, uint32_t(0), uint32_t(0));
    }
    u.buffered = buffered;
    io(u.bytesReceived);
    io(u.lastActivityMs);
    io(u.beganMs);
    io(u.storeBytes);
    io(u.reservedBytes);
    io(u.windowStartMs);
    io(u.windowStartBytes);
    io(u.writebackAt);
    if constexpr (IO::reading) {
        if (io.ok())
            if (const char* fault = uploadFault(u)) io.fail(fault);
    }
}

template <class IO>
void visitUploads(IO& io, UploadPointer* table) {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        UploadPointer& upload = table[i];
        bool present = upload != nullptr;
        io(present);
        if (!present) continue;
        if constexpr (IO::reading) upload.reset(new ActiveUpload);
        visitUpload(io, *upload);
        if constexpr (IO::reading) {
            if (!io.ok()) return;
        }
    }
}

// A staged record names descriptors it does not own until it is committed: dropped,
// it must not close them.
std::unique_ptr<UploadPointer[]> stagedUploads;

void forgetStagedUploads() {
    if (!stagedUploads) return;
    for (int i = 0; i < MAX_SLOTS; ++i)
        if (stagedUploads[i]) stagedUploads[i]->openFile = -1;
    stagedUploads.reset();
}

void saveUploads(SnapshotWriter& io) { visitUploads(io, peerUploads); }

void stageUploads(SnapshotReader& io) {
    forgetStagedUploads();
    stagedUploads = std::make_unique<UploadPointer[]>(MAX_SLOTS);
    visitUploads(io, stagedUploads.get());
}

void commitUploads() {
    // A file keeps its number and its offset, so the next chunk is written after the
    // last byte the old process took; the buffer goes out with the next flush.
    for (int i = 0; i < MAX_SLOTS; ++i) peerUploads[i] = std::move(stagedUploads[i]);
    stagedUploads.reset();
}

// ---- history and the folder places ----------------------------------------------------

template <class IO>
void visitHistory(IO& io, UploadsState& state) {
    io.list(state.history, MAX_HISTORY_ADDRESSES, [](IO& inner, UploadHistoryEntry& entry) {
        inner.text(entry.address, MAX_PEER_TEXT);
        inner.list(entry.startTimes, MAX_HISTORY_TIMES, [](IO& each, uint64_t& at) { each(at); });
        inner.list(entry.savedTimes, MAX_HISTORY_TIMES, [](IO& each, uint64_t& at) { each(at); });
    });
    io(state.placeBucket.fullAtMs);
}

std::unique_ptr<UploadsState> stagedHistory;

void saveHistory(SnapshotWriter& io) { visitHistory(io, uploadState); }
void stageHistory(SnapshotReader& io) {
    stagedHistory = std::make_unique<UploadsState>();
    visitHistory(io, *stagedHistory);
}
void commitHistory() {
    uploadState = std::move(*stagedHistory);
    stagedHistory.reset();
}
void discardHistory() { stagedHistory.reset(); }

// ---- counters ----------------------------------------------------------------------

template <class IO>
void visitMetrics(IO& io, UploadMetrics& m) {
    io(m.uploadsSaved);
    io(m.uploadBytesSaved);
    for (uint64_t& count : m.uploadsAbandoned) io(count);
    io(m.stalledUploadDrops);
    for (uint64_t& count : m.messagesReceived) io(count);
    for (uint64_t& count : m.errorsSent) io(count);
}

UploadMetrics stagedMetrics;

const SnapshotSection SECTIONS[] = {
    {0x4C53544F, "log store", saveLogStore, stageLogStore, commitLogStore, discardLogStore},  // "LSTO"
    {0x55504C44, "uploads", saveUploads, stageUploads, commitUploads, forgetStagedUploads},   // "UPLD"
    {0x55484953, "upload history", saveHistory, stageHistory, commitHistory, discardHistory},  // "UHIS"
    {0x554D4554, "upload metrics", [](SnapshotWriter& io) { visitMetrics(io, uploadMetrics); },
     [](SnapshotReader& io) { visitMetrics(io, stagedMetrics); }, [] { uploadMetrics = stagedMetrics; },
     [] { stagedMetrics = UploadMetrics{}; }},  // "UMET"
};

}  // namespace

std::span<const SnapshotSection> uploadsSnapshotSections() { return SECTIONS; }
