// The log store on disk: the folder, what it holds and how much room is left, the
// working folders of uploads in progress, and the finishing of an upload with its
// description file.
#include "uploads/log_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/metrics.h"
#include "server/slots.h"
#include "uploads/active_upload.h"
#include "uploads/upload.h"

int32_t storedUploadCount = 0;
uint64_t storedUploadBytes = 0;

namespace {

bool storeReread = false;        // a full store has been re-read since start-up
uint64_t lastStoreRereadMs = 0;  // monotonic time of that re-read

bool isWorkingFolder(const std::string& name) { return name.rfind(WORKING_PREFIX, 0) == 0; }

// Plain files only, links not followed: the bytes the server itself would write.
uint64_t folderBytes(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return 0;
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

// Control bytes (0-31 and 127) become "?": a peer's text can neither forge a line
// of "info.txt" nor carry a terminal escape to whoever reads it. Texts written as
// several lines keep their line feeds and tabs.
std::string withoutControls(std::string_view text, bool keepLines) {
    std::string out(text);
    if (!keepLines) {
        maskControlBytes(out.data(), out.size());
        return out;
    }
    for (char& c : out) {
        if (c != '\n' && c != '\t') maskControlBytes(&c, 1);  // the same rule as the console's
    }
    return out;
}

// Makes the folder's own entries (files made in it, a rename into it) durable.
void syncFolder(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The description is a courtesy: an upload is saved without it, but never with a
// cut-short one that would mislead whoever reads it. Returns the bytes it holds.
uint64_t writeInfoFile(const ActiveUpload& upload) {
    std::string path = upload.workingPath + "/info.txt";
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return 0;
    std::string text = describeUpload(upload, localNow());
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    if (!closeChecked(file)) written = false;
    if (written) return text.size();
    unlink(path.c_str());
    return 0;
}

// The upload appears under its final name in one step, with its files already on
// the disk, so a crash leaves either a complete folder or a hidden working one.
bool publishUpload(const ActiveUpload& upload) {
    syncFolder(upload.workingPath);
    int moved = renameat2(AT_FDCWD, upload.workingPath.c_str(), AT_FDCWD, upload.folderPath.c_str(),
                          RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) {
        // A file system without RENAME_NOREPLACE: plain rename, but never over an entry.
        struct stat info;
        if (lstat(upload.folderPath.c_str(), &info) == 0) return false;
        moved = rename(upload.workingPath.c_str(), upload.folderPath.c_str());
    }
    if (moved != 0) return false;
    syncFolder(config.logFolder);
    return true;
}

StoreUse storedAndInProgress() {
    StoreUse use = uploadsInProgress();
    use.uploads += storedUploadCount;
    use.bytes += storedUploadBytes;
    return use;
}

}  // namespace

void ensureLogFolder() {
    // Parents first; every failure, "already exists" included, shows up later as a
    // refused upload, so none is reported here.
    const std::string& folder = config.logFolder;
    for (size_t i = 1; i < folder.size(); ++i) {
        if (folder[i] == '/' || folder[i] == '\\') mkdir(folder.substr(0, i).c_str(), 0750);
    }
    mkdir(folder.c_str(), 0750);
}

int logFolderError() {
    struct stat info;
    if (stat(config.logFolder.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    return access(config.logFolder.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

int removeWorkingFolders() {
    DIR* dir = opendir(config.logFolder.c_str());
    if (!dir) return 0;
    std::vector<std::string> leftovers;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        struct stat info;
        std::string path = config.logFolder + "/" + name;
        if (isWorkingFolder(name) && lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            leftovers.push_back(path);
    }
    closedir(dir);
    for (const std::string& path : leftovers) {
        removePlainFiles(path);
        rmdir(path.c_str());  // stays, hidden and uncounted, if someone put a folder inside
    }
    if (!leftovers.empty()) {
        logLine("deleted %d unfinished upload(s) left by an earlier run", int(leftovers.size()));
    }
    return int(leftovers.size());
}

StoreUse readStore(const std::string& logFolder) {
    // Costs a listing of every upload folder: about one system call per stored
    // file, which is why a running server does it only when the store looks full.
    StoreUse use;
    DIR* dir = opendir(logFolder.c_str());
    if (!dir) return use;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || isWorkingFolder(name)) continue;
        struct stat info;
        std::string path = logFolder + "/" + name;
        if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        ++use.uploads;
        use.bytes += folderBytes(path);
    }
    closedir(dir);
    return use;
}

void countStoredUploads() {
    StoreUse use = readStore(config.logFolder);
    storedUploadCount = use.uploads;
    storedUploadBytes = use.bytes;
}

std::string storeSummary() {
    char text[160];
    if (storeQuotaBytes(config.logsMaxMb) == 0) {
        snprintf(text, sizeof text, "%d already there, %llu bytes, no byte limit", int(storedUploadCount),
                 static_cast<unsigned long long>(storedUploadBytes));
    } else {
        snprintf(text, sizeof text, "%d already there, %llu bytes of at most %lld MB", int(storedUploadCount),
                 static_cast<unsigned long long>(storedUploadBytes), static_cast<long long>(config.logsMaxMb));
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
    for (const ClientSlot& slot : slots) {
        if (!slot.inUse || !slot.upload) continue;
        ++use.uploads;
        use.bytes += slot.upload->storeBytes;
    }
    return use;
}

bool storeHasRoom(uint64_t adding, uint64_t now) {
    uint64_t quota = storeQuotaBytes(config.logsMaxMb);
    if (!storeFull(storedAndInProgress(), adding, quota)) return true;
    if (storeReread && now < lastStoreRereadMs + STORE_REREAD_MS) return false;
    storeReread = true;
    lastStoreRereadMs = now;
    countStoredUploads();
    return !storeFull(storedAndInProgress(), adding, quota);
}

void resetStoreReread() {
    storeReread = false;
    lastStoreRereadMs = 0;
}

std::string workingFolderName(const std::string& folderName) { return WORKING_PREFIX + folderName; }

std::string describeUpload(const ActiveUpload& upload, const LocalTime& received) {
    char line[160];
    snprintf(line, sizeof line, "received : %04u-%02u-%02u %02u:%02u:%02u (server local time)\n",
             unsigned(received.year), unsigned(received.month), unsigned(received.day),
             unsigned(received.hour), unsigned(received.minute), unsigned(received.second));
    std::string text = line;
    text += "player   : " + withoutControls(upload.playerName, false) + "\n";
    text += "address  : " + withoutControls(upload.address, false) + "\n";
    text += "info     : " + withoutControls(upload.info, true) + "\n";
    for (int32_t i = 0; i < upload.fileCount; ++i) {
        const UploadFile& file = upload.files[i];
        snprintf(line, sizeof line, " (%u bytes)\n", unsigned(file.declaredSize));
        text += "file     : " + withoutControls(file.storedName, false) + line;
    }
    text += "\nthe player's description:\n" + withoutControls(upload.description, true) + "\n";
    return text;
}

void finishUpload(int index, const json&) {
    ClientSlot& slot = slots[index];
    if (!slot.upload) {
        sendError(index, "no upload in progress");
        return;
    }
    ActiveUpload& upload = *slot.upload;
    if (upload.currentFile != upload.fileCount) {
        sendError(index, "the upload is incomplete");
        abandonUpload(index, "ended early");
        return;
    }
    // Every data file was closed, and its close checked, when its last byte came.
    uint64_t infoBytes = writeInfoFile(upload);
    if (!publishUpload(upload)) {
        sendError(index, "the server cannot store logs right now", "full");
        abandonUpload(index, "save failed");
        return;
    }
    logLine("upload from '%s' (%s) saved: %s (%u bytes)", upload.playerName.c_str(),
            upload.address.c_str(), upload.folderName.c_str(), unsigned(upload.bytesReceived));
    ++storedUploadCount;
    storedUploadBytes += upload.bytesReceived + infoBytes;
    ++metrics.uploadsSaved;
    metrics.uploadBytesSaved += upload.bytesReceived;
    json reply = {{"t", "logsaved"}, {"id", upload.folderName}};
    slot.upload.reset();
    sendMessage(index, reply);
}
