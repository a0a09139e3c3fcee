// The log store on disk: the folder, its count of uploads, and the finishing of an
// upload with its description file.
#include "uploads/log_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "server/config.h"
#include "server/console.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "uploads/active_upload.h"
#include "uploads/upload.h"

void ensureLogFolder() {
    // Parents first; every failure, "already exists" included, shows up later as a
    // refused upload, so none is reported here.
    const std::string& folder = config.logFolder;
    for (size_t i = 1; i < folder.size(); ++i) {
        if (folder[i] == '/' || folder[i] == '\\') mkdir(folder.substr(0, i).c_str(), 0750);
    }
    mkdir(folder.c_str(), 0750);
}

void countStoredUploads() {
    storedUploadCount = 0;
    DIR* dir = opendir(config.logFolder.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info;
        std::string path = config.logFolder + "/" + name;
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) ++storedUploadCount;
    }
    closedir(dir);
}

std::string describeUpload(const ActiveUpload& upload, const LocalTime& received) {
    char line[160];
    snprintf(line, sizeof line, "received : %04u-%02u-%02u %02u:%02u:%02u (server local time)\n",
             unsigned(received.year), unsigned(received.month), unsigned(received.day),
             unsigned(received.hour), unsigned(received.minute), unsigned(received.second));
    std::string text = line;
    text += "player   : " + upload.playerName + "\n";
    text += "address  : " + upload.address + "\n";
    text += "info     : " + upload.info + "\n";
    for (int32_t i = 0; i < upload.fileCount; ++i) {
        const UploadFile& file = upload.files[i];
        snprintf(line, sizeof line, " (%u bytes)\n", unsigned(file.declaredSize));
        text += "file     : " + file.storedName + line;
    }
    text += "\nthe player's description:\n" + upload.description + "\n";
    return text;
}

// The description is a courtesy: an upload is saved without it, but never with a
// cut-short one that would mislead whoever reads it.
static void writeInfoFile(const ActiveUpload& upload) {
    std::string path = upload.folderPath + "/info.txt";
    FILE* file = fopen(path.c_str(), "wb");
    if (!file) return;
    std::string text = describeUpload(upload, localNow());
    bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    if (!closeChecked(file)) written = false;
    if (!written) unlink(path.c_str());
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
    writeInfoFile(upload);
    logLine("upload from '%s' (%s) saved: %s (%u bytes)", upload.playerName.c_str(),
            upload.address.c_str(), upload.folderName.c_str(), unsigned(upload.bytesReceived));
    ++storedUploadCount;
    json reply = {{"t", "logsaved"}, {"id", upload.folderName}};
    slot.upload.reset();
    sendMessage(index, reply);
}
