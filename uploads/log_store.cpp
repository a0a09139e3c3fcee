#include "uploads/log_store.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "server/config.h"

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

// Placeholder until finishing uploads lands.
void finishUpload(int, const json&) {}
