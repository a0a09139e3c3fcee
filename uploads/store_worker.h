// The log store's one background thread. Every call that may wait on the disk for
// long (the syncs of a finished upload, its renames, the re-read of a full store)
// runs there, so the loop never does; the loop hands jobs over through a fixed queue
// and learns of each finished one through an eventfd it watches. The thread owns
// nothing but these disk calls: it reads only its job and writes only its result.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "server/safe_write.h"
#include "server/slots.h"
#include "uploads/active_upload.h"
#include "uploads/log_store.h"

// A save per slot at most, a write-back per slot, and one re-read.
constexpr int MAX_SAVING_UPLOADS = MAX_SLOTS;
constexpr int MAX_STORE_JOBS = MAX_SAVING_UPLOADS + MAX_SLOTS + 1;
// Every so many bytes written, the disk is asked to start writing a file back, so
// that the sync at its save finds little left to do.
constexpr uint64_t WRITEBACK_BYTES = 4194304;

enum StoreJobKind : int32_t {
    JOB_SAVE = 0,       // sync, rename and publish a complete upload
    JOB_REREAD = 1,     // count the store's folders and bytes again
    JOB_WRITEBACK = 2,  // start writing back what a file holds so far
};

struct SaveFile {
    std::string tempName;    // as written, inside the working folder
    std::string storedName;  // its name once saved
};

struct StoreJob {
    StoreJobKind kind = JOB_SAVE;
    int32_t saving = -1;                    // entry of the saving table (JOB_SAVE)
    int32_t slot = -1;                      // JOB_WRITEBACK: whose file
    int fd = -1;                            // JOB_WRITEBACK: a duplicate of its descriptor, closed there
    int storeFd = -1;                       // the store's folder (the loop's, not closed here)
    std::string workingName;                // JOB_SAVE: the hidden folder written so far, in the store
    std::string folderName;                 // JOB_SAVE: its final name
    SaveFile files[MAX_UPLOAD_FILES];       // JOB_SAVE: the data files
    int32_t fileCount = 0;                  // JOB_SAVE: entries of files
    std::string infoText;                   // JOB_SAVE: info.txt, written last
    bool saved = false;                     // result: the folder is in place and durable
    uint64_t infoBytes = 0;                 // result: bytes of info.txt, 0 when it could not be written
    StoreUse use;                           // result of JOB_REREAD
};

// Hands a job to the worker, started on first use. Without a worker (the thread
// could not start) the job runs here and its result is handled at once.
void submitStoreJob(StoreJob&& job);
// Waits until every job handed over has finished and handles their results: a stop,
// and the in-process tests, which have no loop to watch the eventfd.
void waitStoreWork();
// waitStoreWork, then ends the thread; the next job starts it again.
void stopStoreWorker();
// Jobs handed over whose result the loop has not handled yet.
int storeJobsOutstanding();
// Defined with the store: what the loop does with a finished job.
void storeJobDone(StoreJob& job);
// Hands a write-back of the slot's open file to the worker, unless one is waiting.
void startWriteback(int index, int fd);

// ---- the disk calls, run on the worker ----
// Runs one job; the in-process tests call it directly too.
void runStoreJob(StoreJob& job);
// syncToDisk (server/safe_write.h); with the testing switch below it also sleeps.
bool syncDescriptor(int fd, bool folder);
// Testing only. The environment variable QORN_TEST_SYNC_DELAY_MS, read when the
// worker starts, makes every sync of the store also sleep that long: a stand-in for a
// slow disk in the tests and the "disk" benchmark; it is not an operator setting.
// (forceRenameFallback, server/safe_write.h, is the other switch its tests use.)
