// The store's background worker: the job and result queues with their lock, the
// eventfd the loop watches, and the disk calls that run on the thread.
//
//   loop                         worker
//   submitStoreJob  -- jobs -->  runStoreJob (syncs, renames, re-read)
//   storeJobDone   <-- results, eventfd written
//
// The queues are fixed rings of MAX_STORE_JOBS; a job moves in and its result moves
// out, so nothing is shared while the thread works on it.
#include "uploads/store_worker.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "server/console.h"
#include "server/poller.h"
#include "server/random.h"
#include "uploads/upload.h"

namespace {

struct Ring {
    StoreJob entries[MAX_STORE_JOBS];
    int head = 0;   // oldest entry
    int count = 0;  // entries held
    bool push(StoreJob&& job) {
        if (count == MAX_STORE_JOBS) return false;
        entries[(head + count) % MAX_STORE_JOBS] = std::move(job);
        ++count;
        return true;
    }
    StoreJob pop() {
        StoreJob job = std::move(entries[head]);
        entries[head] = StoreJob{};  // its texts go back now, not at the next use
        head = (head + 1) % MAX_STORE_JOBS;
        --count;
        return job;
    }
};

// What the thread shares with the loop, made with the first job (its rings are about
// 300 KB that a server without uploads never touches). Never destroyed: a process
// that ends without a stop (a test program) must not tear it down under an idle thread.
struct Shared {
    std::mutex lock;               // guards the rings, busy and stopping
    std::condition_variable wake;  // a job came, or stop
    std::condition_variable idle;  // a result came
    Ring jobs;                     // handed over, not started
    Ring results;                  // finished, not handled
    bool busy = false;             // the thread holds a job
    bool stopping = false;         // the thread ends once the jobs are done
};
Shared* shared = nullptr;
int outstanding = 0;             // handed over, result not handled (loop only)
int doneSignal = -1;             // eventfd: results are waiting
// Never destroyed: a thread object still joinable at exit would end the process.
std::thread* worker = nullptr;
std::atomic<int> syncDelayMs{0};
bool writebackWaiting[MAX_SLOTS];  // a write-back of that slot's file is handed over

// The store's folder is synced by the save once everything is in it, and no name in
// it is ever replaced.
const SafeWrite STORE_WRITE = {0666, false, false, syncDescriptor};

void workerMain() {
    std::unique_lock<std::mutex> held(shared->lock);
    for (;;) {
        shared->wake.wait(held, [] { return shared->stopping || shared->jobs.count > 0; });
        if (shared->jobs.count == 0) return;  // stopping, and nothing left
        StoreJob job = shared->jobs.pop();
        shared->busy = true;
        held.unlock();
        runStoreJob(job);
        held.lock();
        shared->busy = false;
        shared->results.push(std::move(job));  // never full: every result was a job first
        shared->idle.notify_all();
        uint64_t one = 1;
        if (write(doneSignal, &one, sizeof one) < 0) {
            // The counter cannot overflow from here; the loop also looks at every turn
            // of a wait, so nothing is lost.
        }
    }
}

// Handles every result that is waiting, outside the lock: a handler may hand over
// new jobs.
void takeResults() {
    while (shared) {
        StoreJob job;
        {
            std::lock_guard<std::mutex> held(shared->lock);
            if (shared->results.count == 0) return;
            job = shared->results.pop();
        }
        --outstanding;
        if (job.kind == JOB_WRITEBACK) {
            writebackWaiting[job.slot] = false;
            continue;
        }
        storeJobDone(job);
    }
}

void signalled(int fd, uint32_t, intptr_t) {
    uint64_t count;
    if (read(fd, &count, sizeof count) < 0) {
        // EAGAIN: another read took it; the results are looked at anyway.
    }
    takeResults();
}

bool startWorker() {
    if (worker) return true;
    if (!shared) shared = new (std::nothrow) Shared;
    if (!shared) return false;
    doneSignal = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (doneSignal < 0) return false;
    if (!watchDescriptor(doneSignal, IO_READ, signalled, 0)) {
        close(doneSignal);
        doneSignal = -1;
        return false;
    }
    if (const char* delay = getenv("QORN_TEST_SYNC_DELAY_MS"); delay && *delay) syncDelayMs = atoi(delay);
    shared->stopping = false;
    try {
        worker = new std::thread(workerMain);
    } catch (...) {
        worker = nullptr;
        unwatchDescriptor(doneSignal);
        close(doneSignal);
        doneSignal = -1;
        return false;
    }
    return true;
}

void runSave(StoreJob& job) {
    // Every name is relative to the store's descriptor and to the working folder's,
    // opened without following a link: nothing is written through a swapped folder.
    int working = openat(job.storeFd, job.workingName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = working >= 0;
    // The data files were written and closed on the loop; their bytes reach the disk
    // here, then each takes its name.
    for (int32_t i = 0; ok && i < job.fileCount; ++i) {
        const SaveFile& file = job.files[i];
        int fd = openat(working, file.tempName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            ok = false;
            break;
        }
        if (!syncDescriptor(fd, false)) ok = false;
        close(fd);
        if (ok) ok = renameNoReplaceAt(working, file.tempName, working, file.storedName);
    }
    // The description is a courtesy: an upload is saved without it.
    if (ok && writeFileSafelyAt(working, "info.txt", job.infoText, STORE_WRITE)) job.infoBytes = job.infoText.size();
    // The upload appears under its final name in one step, with its files already on
    // the disk, so a crash leaves either a complete folder or a hidden working one.
    if (ok) ok = syncDescriptor(working, true);
    if (working >= 0) close(working);
    if (ok) ok = renameNoReplaceAt(job.storeFd, job.workingName, job.storeFd, job.folderName);
    if (ok) syncDescriptor(job.storeFd, true);  // the rename is done; a failed sync cannot undo it
    if (!ok) {
        // Everything an unsaved upload wrote goes; a folder someone put inside stays.
        removeFolderAt(job.storeFd, job.workingName);
        job.infoBytes = 0;
    }
    job.saved = ok;
}

}  // namespace

void submitStoreJob(StoreJob&& job) {
    ++outstanding;
    if (startWorker()) {
        std::lock_guard<std::mutex> held(shared->lock);
        if (shared->jobs.push(std::move(job))) {
            shared->wake.notify_one();
            return;
        }
    }
    // No thread, or (never, by the bounds) no room: the job waits on the disk here.
    runStoreJob(job);
    --outstanding;
    if (job.kind == JOB_WRITEBACK) writebackWaiting[job.slot] = false;
    else storeJobDone(job);
}

void waitStoreWork() {
    while (outstanding > 0 && shared) {
        {
            std::unique_lock<std::mutex> held(shared->lock);
            shared->idle.wait(held, [] { return shared->results.count > 0 || (shared->jobs.count == 0 && !shared->busy); });
        }
        if (doneSignal >= 0) {
            uint64_t count;
            if (read(doneSignal, &count, sizeof count) < 0) {
                // nothing signalled yet: the results are taken all the same
            }
        }
        int before = outstanding;
        takeResults();
        if (outstanding == before && worker == nullptr) break;  // nothing can come
    }
}

int storeJobsOutstanding() { return outstanding; }

void stopStoreWorker() {
    waitStoreWork();
    if (!worker) return;
    {
        std::lock_guard<std::mutex> held(shared->lock);
        shared->stopping = true;
    }
    shared->wake.notify_all();
    worker->join();
    delete worker;
    worker = nullptr;
    unwatchDescriptor(doneSignal);
    close(doneSignal);
    doneSignal = -1;
}

void runStoreJob(StoreJob& job) {
    switch (job.kind) {
    case JOB_SAVE:
        runSave(job);
        break;
    case JOB_REREAD:
        job.use = readStoreAt(job.storeFd);
        break;
    case JOB_WRITEBACK:
        // Starts the writes and returns; how much is done by the save's sync is the
        // disk's business, not this job's.
        sync_file_range(job.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        close(job.fd);
        break;
    }
}

void startWriteback(int index, int fd) {
    if (index < 0 || index >= MAX_SLOTS || writebackWaiting[index]) return;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;  // only a hint
    writebackWaiting[index] = true;
    StoreJob job;
    job.kind = JOB_WRITEBACK;
    job.slot = index;
    job.fd = copy;
    submitStoreJob(std::move(job));
}

bool syncDescriptor(int fd, bool folder) {
    bool ok = syncToDisk(fd, folder);
    if (int delay = syncDelayMs.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    return ok;
}
