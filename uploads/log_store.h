// The log store on disk: the folder, what it holds, its limits, and the uploads
// waiting for their save (uploads/finish.h hands them over).
#pragma once

#include <cstdint>
#include <string>

#include "server/console.h"
#include "server/json_name.h"

struct ActiveUpload;
struct SnapshotReader;
struct SnapshotWriter;

// The store's figures are read again on the worker when a refusal for lack of room
// would be sent, at most once per STORE_REREAD_MS, and every STORE_NEAR_REREAD_MS
// while it is within a tenth of either limit: room the operator frees is used at once.
constexpr uint64_t STORE_REREAD_MS = 1000;
constexpr uint64_t STORE_NEAR_REREAD_MS = 5000;
constexpr uint64_t BYTES_PER_MB = 1048576;
constexpr char WORKING_PREFIX[] = ".incoming-";     // working folder: prefix + final name

// What the store holds, or what uploads in progress will add to it.
struct StoreUse {
    int32_t uploads = 0;  // upload folders
    uint64_t bytes = 0;   // bytes of the plain files inside them
};

// Saved uploads as the server sees them: counted at start-up and at each re-read,
// plus every upload saved since. Working folders are never part of them.
struct LogStoreState {
    int32_t uploadCount = 0;
    uint64_t uploadBytes = 0;
};
extern LogStoreState logStore;

void ensureLogFolder();
// The store's folder, opened once (its path resolved then, links included) with
// O_DIRECTORY and O_NOFOLLOW: every file of the store is made relative to it, so a
// folder swapped for another or for a link afterwards is never written through.
// -1 while it cannot be opened; it is tried again at the next upload until it opens.
int storeFolder();
// Closes it once the worker's jobs are done (tests, which change the log folder).
void closeStoreFolder();
// Whether uploads can be written now, as last found: at start, at each upload's folder
// and at a reload. A change is a console line; the store is not watched otherwise,
// since the loop does not wait on the disk.
bool storeWritable();
void noteStoreError(int error);  // 0: the folder took an upload's folder
// The console line of a log folder that cannot take uploads (error: errno's value).
void reportStoreUnwritable(int error);

// Why uploads cannot be stored in the log folder (it is missing, not a folder, or
// not writable): the system error number, or 0 when they can.
int logFolderError();
// Start-up: deletes the working folders a killed server left behind, with one
// console line when there were any; returns how many.
int removeWorkingFolders();
void countStoredUploads();
// The upload folders of the folder `dirFd` (directories, links followed, working
// folders left out) and the bytes of the plain files directly inside each; and the
// same for the folder at a path.
StoreUse readStoreAt(int dirFd);
StoreUse readStore(const std::string& logFolder);
// "12 already there, 3145728 bytes of at most 2048 MB", for the banner.
std::string storeSummary();

// The byte quota of --logs-max-mb; 0 when there is none.
uint64_t storeQuotaBytes(int64_t megabytes);
// Whether `use` (saved and in progress together) leaves no room for `adding` more
// bytes in one more folder.
bool storeFull(const StoreUse& use, uint64_t adding, uint64_t quotaBytes);
// What the uploads in progress hold: one folder each, and the room each holds in
// reserve (received bytes and advance; all of it while being saved).
StoreUse uploadsInProgress();

enum StoreRoom : int32_t {
    ROOM_YES = 0,        // it fits
    ROOM_NONE = 1,       // it does not
    ROOM_REREADING = 2,  // it does not yet: the store is being read again
};
// Whether an upload of `adding` bytes fits beside what is stored and what the uploads
// in progress received (not their advances). A store that looks full is read again,
// off the loop, so that folders removed by hand make room, but at most once per
// STORE_REREAD_MS; the start-up count is not a re-read.
StoreRoom storeRoomFor(uint64_t adding, uint64_t now);
// Whether `use` is within a tenth of the folder limit or of the byte quota.
bool storeNearLimits(const StoreUse& use, uint64_t quotaBytes);
// Each turn: near the limits, the store is read again every STORE_NEAR_REREAD_MS.
void refreshStoreFigures(uint64_t now);
// A chunk found no room: the next upload sees the store as it is.
void rereadAfterRefusal(uint64_t now);
// Holds slot `index`'s "logbegin" until the re-read is done, then handles it again.
void waitForReread(int index, const json& message, uint64_t now);
// Forgets the last re-read (tests, and a fresh start).
void resetStoreReread();
// Whether the slot's occupant has a "logbegin" waiting for a re-read or an upload
// being saved.
bool uploadBusy(int index);
// Uploads from `address` being received or saved.
int uploadsOfAddress(const std::string& address);

// Whether the uploads in progress from the upload's address hold its whole share of
// advance (1/8 of the quota); such an upload is refused.
bool addressAdvanceHeld(const ActiveUpload& upload);
// The room a new upload takes at once: its whole size up to UPLOAD_ADVANCE_BYTES,
// within what its address and all uploads together may still hold in advance and
// the room not held by others (0: it holds what comes, chunk by chunk).
uint64_t firstAdvance(const ActiveUpload& upload);
// Takes room for the upload up to `needed` bytes and, where there is room and the
// shares allow, a further advance; false when not even `needed` fits.
bool extendReserve(ActiveUpload& upload, uint64_t needed);
// The pure rule: the bytes the upload holds once it asks for `needed`, with `room`
// left in the store and `shareLeft` of advance; 0 when it cannot.
uint64_t reserveAfter(uint64_t reserved, uint64_t needed, uint64_t storeBytes, uint64_t room, uint64_t shareLeft);

std::string workingFolderName(const std::string& folderName);

// The saving table, where a complete upload waits for its save: a free entry, or -1
// when every one is taken.
int freeSavingEntry();
// Moves slot `index`'s upload into saving entry `entry`, until its job's result.
void holdForSaving(int entry, int index);

// True only when no store job is outstanding, no "logbegin" waits for a re-read and
// no upload is being saved: the state a snapshot may be taken in, since none of
// those can be handed to another process.
bool storeWorkIdle();
// The store's own state in a snapshot (server/snapshot.h): its folder's descriptor
// and path, the writable flags, the re-read times and the saved uploads' figures.
// The stage refuses a snapshot taken while the store was not idle.
void saveLogStore(SnapshotWriter& io);
void stageLogStore(SnapshotReader& io);
void commitLogStore();
void discardLogStore();
