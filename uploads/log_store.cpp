// The log store on disk: the folder, what it holds and how much room is left, the
// working folders of uploads in progress, and the uploads waiting for their save.
#include "uploads/log_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "server/snapshot.h"
#include "uploads/active_upload.h"
#include "uploads/store_worker.h"
#include "uploads/upload.h"
#include "uploads/upload_metrics.h"
#include "uploads/upload_peers.h"

LogStoreState logStore;

namespace {

// The re-reads for a refusal and those near the limits are timed apart, so that the
// periodic one never keeps a refusal from looking at the store as it is now.
bool storeReread = false;        // a refusal has re-read the store since start-up
uint64_t lastStoreRereadMs = 0;  // monotonic time of that re-read
bool nearReread = false;         // a re-read near the limits has been started
uint64_t lastNearRereadMs = 0;   // and when
bool rereadRunning = false;      // the worker is reading the store

// A "logbegin" that found the store looking full, waiting for the re-read.
struct WaitingBegin {
    bool waiting = false;  // the entry is in use
    int32_t serial = 0;    // the slot's occupant then
    json message;          // the request, handled again after the re-read
    uint64_t now = 0;      // its clock
};
WaitingBegin waitingBegins[MAX_SLOTS];

// A complete upload the worker is saving: the record stays here until its result.
struct SavingUpload {
    UploadPointer upload;                                  // none when the entry is free
    int32_t slot = -1;                                     // whose it is
    int32_t serial = 0;                                    // that slot's occupant then
};
SavingUpload savingUploads[MAX_SAVING_UPLOADS];

int storeFd = -1;        // the store's folder, opened once
std::string storeFdPath;  // the configured path it was opened for
int storeOpenError = 0;   // why it could not be opened

bool isWorkingFolder(const std::string& name) { return name.rfind(WORKING_PREFIX, 0) == 0; }

// A listing of the folder `dirFd` with an offset of its own, or nullptr.
DIR* listFolder(int dirFd) {
    int listing = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return nullptr;
    DIR* dir = fdopendir(listing);
    if (!dir) close(listing);
    return dir;
}

// Plain files only, links not followed: the bytes the server itself would write.
uint64_t folderBytes(int parentFd, const char* name) {
    int folder = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return 0;
    DIR* dir = fdopendir(folder);
    if (!dir) {
        close(folder);
        return 0;
    }
    uint64_t bytes = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_type == DT_DIR) continue;  // ".", "..", and folders are never counted
        struct stat info;
        if (fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            bytes += uint64_t(info.st_size);
    }
    closedir(dir);
    return bytes;
}

uint64_t clampedLeft(uint64_t limit, uint64_t used) { return used >= limit ? 0 : limit - used; }

// What the uploads in progress from `address` hold beyond what they received.
uint64_t addressAdvance(const std::string& address, const ActiveUpload* except) {
    uint64_t held = 0;
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const ClientSlot& slot = slots[i];
        const ActiveUpload* upload = peerUploads[i].get();
        if (!slot.inUse || !upload || upload == except || upload->address != address) continue;
        held += upload->reservedBytes - upload->bytesReceived;
    }
    return held;
}

// What every upload in progress holds beyond what it received.
uint64_t totalAdvance(const ActiveUpload* except) {
    uint64_t held = 0;
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const ClientSlot& slot = slots[i];
        const ActiveUpload* upload = peerUploads[i].get();
        if (!slot.inUse || !upload || upload == except) continue;
        held += upload->reservedBytes - upload->bytesReceived;
    }
    return held;
}

uint64_t addressShareLeft(const std::string& address, const ActiveUpload* except, uint64_t quota) {
    if (quota == 0) return UINT64_MAX;
    return clampedLeft(quota / ADDRESS_ADVANCE_SHARE, addressAdvance(address, except));
}

// The advance an upload may still take: its address's share and the share of all.
uint64_t advanceLeft(const ActiveUpload& upload, uint64_t quota) {
    if (quota == 0) return UINT64_MAX;
    return std::min(addressShareLeft(upload.address, &upload, quota),
                    clampedLeft(quota / TOTAL_ADVANCE_SHARE, totalAdvance(&upload)));
}

// Starts a re-read of the store on the worker, unless one runs.
void startReread() {
    if (rereadRunning) return;
    rereadRunning = true;
    StoreJob job;
    job.kind = JOB_REREAD;
    job.storeFd = storeFolder();
    submitStoreJob(std::move(job));
}

bool rereadDue(bool done, uint64_t last, uint64_t now, uint64_t interval) {
    return !rereadRunning && (!done || now < last || now - last >= interval);
}

// A re-read for a refusal, when the last one is old enough; false when none starts.
bool rereadForRefusal(uint64_t now) {
    if (!rereadDue(storeReread, lastStoreRereadMs, now, STORE_REREAD_MS)) return false;
    storeReread = true;
    lastStoreRereadMs = now;
    startReread();
    return true;
}

// The re-read is done: each waiting "logbegin" is handled again, in slot order.
void resumeWaitingBegins() {
    for (int i = 0; i < MAX_SLOTS; ++i) {
        WaitingBegin& entry = waitingBegins[i];
        if (!entry.waiting) continue;
        WaitingBegin begin = std::move(entry);
        entry = WaitingBegin{};
        if (sameOccupant(i, begin.serial)) beginUploadAt(i, begin.message, begin.now);
    }
}

void saveDone(StoreJob& job) {
    SavingUpload& entry = savingUploads[job.saving];
    const ActiveUpload& upload = *entry.upload;
    const bool connected = sameOccupant(entry.slot, entry.serial);
    if (job.saved) {
        logLine("upload from '%s' (%s) saved: %s (%u bytes)", upload.playerName.c_str(), upload.address.c_str(),
                upload.folderName.c_str(), unsigned(upload.bytesReceived));
        ++logStore.uploadCount;
        logStore.uploadBytes += upload.bytesReceived + job.infoBytes;
        uploadHistoryOf(upload.address.c_str()).savedTimes.push_back(upload.lastActivityMs);
        ++uploadMetrics.uploadsSaved;
        uploadMetrics.uploadBytesSaved += upload.bytesReceived;
        if (connected) sendMessage(entry.slot, json{{"t", "logsaved"}, {"id", upload.folderName}});
    } else {
        // The worker has removed what it could; the console line is the abandon's.
        if (connected) sendError(entry.slot, STORE_UNAVAILABLE_TEXT, "full");
        noteAbandoned(upload, ABANDON_SAVE_FAILED);
    }
    entry = SavingUpload{};
}

StoreUse storedAndInProgress() {
    StoreUse use = uploadsInProgress();
    use.uploads += logStore.uploadCount;
    use.bytes += logStore.uploadBytes;
    return use;
}

// The same with what uploads in progress have received, not what they hold.
StoreUse storedAndReceived() {
    StoreUse use;
    use.uploads = logStore.uploadCount;
    use.bytes = logStore.uploadBytes;
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const ClientSlot& slot = slots[i];
        if (!slot.inUse || !peerUploads[i]) continue;
        ++use.uploads;
        use.bytes += peerUploads[i]->bytesReceived;
    }
    for (const SavingUpload& entry : savingUploads) {
        if (!entry.upload) continue;
        ++use.uploads;
        use.bytes += entry.upload->storeBytes;
    }
    return use;
}

}  // namespace

void ensureLogFolder() {
    // Parents first; every failure, "already exists" included, shows up later as a
    // refused upload, so none is reported here.
    if (config.logFolderRefused) return;
    const std::string& folder = config.logFolder;
    for (size_t i = 1; i < folder.size(); ++i) {
        if (folder[i] == '/' || folder[i] == '\\') mkdir(folder.substr(0, i).c_str(), 0750);
    }
    mkdir(folder.c_str(), 0750);
}

int storeFolder() {
    if (storeFd >= 0 && storeFdPath == config.logFolder) return storeFd;
    closeStoreFolder();
    if (config.logFolderRefused) {  // never made, even where root could write it now
        storeOpenError = EACCES;
        return -1;
    }
    ensureLogFolder();
    // The operator's path is followed once, here, links and all; from then on only the
    // folder it led to is used.
    char* resolved = realpath(config.logFolder.c_str(), nullptr);
    if (!resolved) {
        storeOpenError = errno;
        return -1;
    }
    storeFd = open(resolved, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    storeOpenError = storeFd < 0 ? errno : 0;
    free(resolved);
    if (storeFd >= 0) storeFdPath = config.logFolder;
    return storeFd;
}

void closeStoreFolder() {
    // No job of the worker may hold the number once it is closed and reused (with
    // none handed over, the wait returns at once).
    if (storeFd >= 0) waitStoreWork();
    if (storeFd >= 0) close(storeFd);
    storeFd = -1;
    storeFdPath.clear();
}

namespace {
bool writable = true;
bool writableKnown = false;
}  // namespace

bool storeWritable() { return writable; }

void noteStoreError(int error) {
    bool now = error == 0;
    bool changed = writableKnown && now != writable;
    writable = now;
    writableKnown = true;
    if (!changed) return;
    if (now)
        logLine("the log folder %s can be written again: uploads from players are stored", config.logFolder.c_str());
    else
        reportStoreUnwritable(error);
}

void reportStoreUnwritable(int error) {
    logLine("!! the log folder %s cannot be made or written (error %d): uploads from players will be refused",
            config.logFolder.c_str(), error);
}

int logFolderError() {
    if (storeFolder() < 0) return storeOpenError;
    return access(config.logFolder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

int removeWorkingFolders() {
    const int store = storeFolder();
    DIR* dir = store >= 0 ? listFolder(store) : nullptr;
    if (!dir) return 0;
    std::vector<std::string> leftovers;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        struct stat info;
        if (isWorkingFolder(name) && fstatat(store, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode))
            leftovers.push_back(name);
    }
    closedir(dir);
    // Stays, hidden and uncounted, if someone put a folder inside.
    for (const std::string& name : leftovers) removeFolderAt(store, name);
    if (!leftovers.empty()) {
        logLine("deleted %d unfinished upload(s) left by an earlier run", int(leftovers.size()));
    }
    return int(leftovers.size());
}

StoreUse readStoreAt(int dirFd) {
    // Costs a listing of every upload folder: about one system call per stored
    // file, which is why a running server does it on the worker, and only near or
    // at the limits.
    StoreUse use;
    DIR* dir = dirFd >= 0 ? listFolder(dirFd) : nullptr;
    if (!dir) return use;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || isWorkingFolder(name)) continue;
        struct stat info;
        if (fstatat(dirFd, name.c_str(), &info, 0) != 0 || !S_ISDIR(info.st_mode)) continue;
        ++use.uploads;
        use.bytes += folderBytes(dirFd, name.c_str());
    }
    closedir(dir);
    return use;
}

StoreUse readStore(const std::string& logFolder) {
    int dirFd = open(logFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    StoreUse use = readStoreAt(dirFd);
    if (dirFd >= 0) close(dirFd);
    return use;
}

void countStoredUploads() {
    StoreUse use = readStoreAt(storeFolder());
    logStore.uploadCount = use.uploads;
    logStore.uploadBytes = use.bytes;
}

std::string storeSummary() {
    char text[160];
    if (storeQuotaBytes(config.logsMaxMb) == 0) {
        snprintf(text, sizeof text, "%d already there, %llu bytes, no byte limit", int(logStore.uploadCount),
                 static_cast<unsigned long long>(logStore.uploadBytes));
    } else {
        snprintf(text, sizeof text, "%d already there, %llu bytes of at most %lld MB", int(logStore.uploadCount),
                 static_cast<unsigned long long>(logStore.uploadBytes), static_cast<long long>(config.logsMaxMb));
    }
    return text;
}

uint64_t storeQuotaBytes(int64_t megabytes) {
    if (megabytes <= 0) return 0;
    if (uint64_t(megabytes) > UINT64_MAX / BYTES_PER_MB) return UINT64_MAX;
    return uint64_t(megabytes) * BYTES_PER_MB;
}

bool storeFull(const StoreUse& use, uint64_t adding, uint64_t quotaBytes) {
    if (use.uploads >= MAX_STORED_UPLOADS) return true;
    return quotaBytes != 0 && (use.bytes > quotaBytes || adding > quotaBytes - use.bytes);
}

StoreUse uploadsInProgress() {
    StoreUse use;
    for (int i = 0; i < MAX_SLOTS; ++i) {
        const ClientSlot& slot = slots[i];
        if (!slot.inUse || !peerUploads[i]) continue;
        ++use.uploads;
        use.bytes += peerUploads[i]->reservedBytes;
    }
    for (const SavingUpload& entry : savingUploads) {
        if (!entry.upload) continue;
        ++use.uploads;
        use.bytes += entry.upload->storeBytes;
    }
    return use;
}

StoreRoom storeRoomFor(uint64_t adding, uint64_t now) {
    uint64_t quota = storeQuotaBytes(config.logsMaxMb);
    if (!storeFull(storedAndReceived(), adding, quota)) return ROOM_YES;
    if (rereadRunning) return ROOM_REREADING;
    if (!rereadForRefusal(now)) return ROOM_NONE;
    if (rereadRunning) return ROOM_REREADING;
    // Done at once, without a worker.
    return storeFull(storedAndReceived(), adding, quota) ? ROOM_NONE : ROOM_YES;
}

bool storeNearLimits(const StoreUse& use, uint64_t quotaBytes) {
    if (use.uploads >= MAX_STORED_UPLOADS - MAX_STORED_UPLOADS / 10) return true;
    return quotaBytes != 0 && use.bytes >= quotaBytes - quotaBytes / 10;
}

void refreshStoreFigures(uint64_t now) {
    if (!rereadDue(nearReread, lastNearRereadMs, now, STORE_NEAR_REREAD_MS)) return;
    if (!storeNearLimits(storedAndInProgress(), storeQuotaBytes(config.logsMaxMb))) return;
    nearReread = true;
    lastNearRereadMs = now;
    startReread();
}

void rereadAfterRefusal(uint64_t now) { rereadForRefusal(now); }

int uploadsOfAddress(const std::string& address) {
    int count = 0;
    for (int i = 0; i < MAX_SLOTS; ++i) count += slots[i].inUse && peerUploads[i] && peerUploads[i]->address == address;
    for (const SavingUpload& entry : savingUploads) count += entry.upload && entry.upload->address == address;
    return count;
}

void waitForReread(int index, const json& message, uint64_t now) {
    WaitingBegin& entry = waitingBegins[index];
    entry.waiting = true;
    entry.serial = slots[index].serial;
    entry.message = message;
    entry.now = now;
}

bool uploadBusy(int index) {
    const ClientSlot& slot = slots[index];
    if (waitingBegins[index].waiting && waitingBegins[index].serial == slot.serial) return true;
    for (const SavingUpload& entry : savingUploads) {
        if (entry.upload && entry.slot == index && entry.serial == slot.serial) return true;
    }
    return false;
}

uint64_t reserveAfter(uint64_t reserved, uint64_t needed, uint64_t storeBytes, uint64_t room, uint64_t shareLeft) {
    uint64_t ahead = std::min(UPLOAD_ADVANCE_BYTES, shareLeft);
    uint64_t want = std::min(storeBytes, needed > UINT64_MAX - ahead ? UINT64_MAX : needed + ahead);
    if (want <= reserved) return reserved;
    uint64_t granted = reserved + std::min(want - reserved, room);
    return granted < needed ? 0 : granted;
}

bool addressAdvanceHeld(const ActiveUpload& upload) {
    uint64_t quota = storeQuotaBytes(config.logsMaxMb);
    return quota != 0 && addressShareLeft(upload.address, &upload, quota) == 0;
}

uint64_t firstAdvance(const ActiveUpload& upload) {
    uint64_t quota = storeQuotaBytes(config.logsMaxMb);
    uint64_t room = quota == 0 ? UINT64_MAX : clampedLeft(quota, storedAndInProgress().bytes);
    return std::min({upload.storeBytes, UPLOAD_ADVANCE_BYTES, advanceLeft(upload, quota), room});
}

bool extendReserve(ActiveUpload& upload, uint64_t needed) {
    // Passes over the slots for the room and the shares: once per advance (a MiB) of
    // an upload, not per chunk, unless the shares are held.
    uint64_t quota = storeQuotaBytes(config.logsMaxMb);
    uint64_t room = UINT64_MAX;
    if (quota != 0) room = clampedLeft(quota, storedAndInProgress().bytes);
    uint64_t reserved = reserveAfter(upload.reservedBytes, needed, upload.storeBytes, room, advanceLeft(upload, quota));
    if (reserved == 0) return false;
    upload.reservedBytes = reserved;
    return true;
}

void resetStoreReread() {
    storeReread = false;
    lastStoreRereadMs = 0;
    nearReread = false;
    lastNearRereadMs = 0;
}

std::string workingFolderName(const std::string& folderName) { return WORKING_PREFIX + folderName; }

int freeSavingEntry() {
    for (int entry = 0; entry < MAX_SAVING_UPLOADS; ++entry)
        if (!savingUploads[entry].upload) return entry;
    return -1;
}

void holdForSaving(int entry, int index) {
    SavingUpload& saving = savingUploads[entry];
    saving.slot = index;
    saving.serial = slots[index].serial;
    saving.upload = std::move(peerUploads[index]);
}

void storeJobDone(StoreJob& job) {
    switch (job.kind) {
    case JOB_SAVE:
        saveDone(job);
        break;
    case JOB_REREAD:
        // Saves handed over before the re-read are in what it found, and their results
        // came first; later ones are still counted as in progress.
        logStore.uploadCount = job.use.uploads;
        logStore.uploadBytes = job.use.bytes;
        rereadRunning = false;
        resumeWaitingBegins();
        break;
    case JOB_WRITEBACK:
        break;  // nothing to tell
    }
}

// ---- the snapshot ----------------------------------------------------------------

bool storeWorkIdle() {
    if (storeJobsOutstanding() > 0 || rereadRunning) return false;
    for (const WaitingBegin& entry : waitingBegins)
        if (entry.waiting) return false;
    for (const SavingUpload& entry : savingUploads)
        if (entry.upload) return false;
    return true;
}

namespace {

constexpr size_t MAX_STORE_PATH = 4096;

// The store's variables gathered in one record, so that one visit writes and reads
// them. The waiting "logbegin"s and the saving table are empty whenever a snapshot
// may be taken (storeWorkIdle), so they are not in it.
struct StoreRecord {
    bool idle = true;  // the writer's store was idle; a reader takes nothing else
    bool storeReread = false;
    uint64_t lastStoreRereadMs = 0;
    bool nearReread = false;
    uint64_t lastNearRereadMs = 0;
    int storeFd = -1;
    std::string storeFdPath;
    int32_t storeOpenError = 0;
    bool writable = true;
    bool writableKnown = false;
    LogStoreState figures;
};

template <class IO>
void visitStore(IO& io, StoreRecord& r) {
    io(r.idle);
    if constexpr (IO::reading) {
        if (!r.idle) io.fail("taken while the log store's worker was busy");
    }
    io(r.storeReread);
    io(r.lastStoreRereadMs);
    io(r.nearReread);
    io(r.lastNearRereadMs);
    io.descriptor(r.storeFd);
    io.text(r.storeFdPath, MAX_STORE_PATH);
    io(r.storeOpenError);
    io(r.writable);
    io(r.writableKnown);
    io.within(r.figures.uploadCount, int32_t(0), INT32_MAX);
    io(r.figures.uploadBytes);
}

std::unique_ptr<StoreRecord> stagedStore;

}  // namespace

void saveLogStore(SnapshotWriter& io) {
    StoreRecord r;
    r.idle = storeWorkIdle();
    r.storeReread = storeReread;
    r.lastStoreRereadMs = lastStoreRereadMs;
    r.nearReread = nearReread;
    r.lastNearRereadMs = lastNearRereadMs;
    r.storeFd = storeFd;
    r.storeFdPath = storeFdPath;
    r.storeOpenError = storeOpenError;
    r.writable = writable;
    r.writableKnown = writableKnown;
    r.figures = logStore;
    visitStore(io, r);
}

void stageLogStore(SnapshotReader& io) {
    stagedStore = std::make_unique<StoreRecord>();
    visitStore(io, *stagedStore);
}

void commitLogStore() {
    // The worker's thread and its eventfd are this process's own, started with its
    // first job; the folder's descriptor is the one the old process had open.
    StoreRecord& r = *stagedStore;
    storeReread = r.storeReread;
    lastStoreRereadMs = r.lastStoreRereadMs;
    nearReread = r.nearReread;
    lastNearRereadMs = r.lastNearRereadMs;
    rereadRunning = false;
    storeFd = r.storeFd;
    storeFdPath = std::move(r.storeFdPath);
    storeOpenError = r.storeOpenError;
    writable = r.writable;
    writableKnown = r.writableKnown;
    logStore = r.figures;
    stagedStore.reset();
}

void discardLogStore() { stagedStore.reset(); }
