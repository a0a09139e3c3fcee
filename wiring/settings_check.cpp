#include "wiring/settings_check.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "operator/bans.h"
#include "server/console.h"

namespace {

struct SettingCheck {
    std::string (*fault)(const ServerConfig&);  // the fault line without its line feed, or ""
    bool endsStart;                              // a start refuses to run with it
};

// The folder a path names its entry in: "." for a bare name, "/" for one in the root.
std::string parentOf(const std::string& path) {
    size_t cut = path.find_last_of("/\\");
    if (cut == std::string::npos) return ".";
    return cut == 0 ? "/" : path.substr(0, cut);
}

std::string adminSocketFault(const ServerConfig& settings) {
    const std::string& path = settings.adminSocket;
    if (path.empty()) return {};
    const size_t longest = sizeof(sockaddr_un{}.sun_path) - 1;
    if (path.size() > longest)
        return "--admin-socket " + path + " is longer than " + std::to_string(longest) +
               " bytes, the most a socket's path may hold";
    std::string folder = parentOf(path);
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return "--admin-socket " + path + ": there is no folder " + folder;
    return {};
}

// The nearest folder that exists must take new entries: the log folder is made
// below it, or is it.
std::string logFolderFault(const ServerConfig& settings) {
    const std::string& folder = settings.logFolder;
    if (settings.logFolderRefused)
        return "no --logdir: a server run from " + parentOf(folder) +
               " keeps no store there, so uploads would be refused (give --logdir PATH)";
    std::string existing = folder;
    struct stat info {};
    for (size_t step = 0; stat(existing.c_str(), &info) != 0; ++step) {
        std::string parent = parentOf(existing);
        if (parent == existing || step > folder.size())
            return "--logdir " + folder + " cannot be made: " + existing + " cannot be looked at (" +
                   strerror(errno) + ")";
        existing = parent;
    }
    const std::string subject =
        existing == folder ? "--logdir " + folder : "--logdir " + folder + " cannot be made: " + existing;
    if (!S_ISDIR(info.st_mode)) return subject + " is not a folder";
    if (access(existing.c_str(), W_OK | X_OK) != 0) return subject + " cannot be written (" + strerror(errno) + ")";
    return {};
}

// A missing ban file is an empty list; one that cannot be read or held whole ends
// the start, as it would leave bans of the file unapplied.
std::string banFileFault(const ServerConfig& settings) {
    if (settings.bansFile.empty()) return {};
    const std::string& path = settings.bansFile;
    std::string text;
    int error = 0;
    if (!readBanFile(path, text, error)) {
        if (error == ENOENT) return {};
        if (error == EFBIG)
            return "ban file " + path + " is over " + std::to_string(MAX_BAN_FILE) + " bytes, which a start does not read";
        if (error == EAGAIN) return "ban file " + path + " " + banReadFailure(error);
        return "ban file " + path + " cannot be read (" + strerror(error) + ")";
    }
    BanList list;
    std::string refusal = banFileRefusal(parseBanFile(text, wallNow(), list));
    return refusal.empty() ? std::string() : "ban file " + path + " " + refusal;
}

// Bans made over the admin socket are kept only when the file can be written anew.
std::string banSaveCheck(const ServerConfig& settings) {
    if (settings.bansFile.empty() || !banFileFault(settings).empty()) return {};
    std::string fault = banSaveFault(settings.bansFile);
    if (fault.empty()) return {};
    return "ban file " + settings.bansFile + " cannot be saved: " + fault +
           " -- bans made with qorn_client admin ban would last for this run only";
}

// One line per check.
const SettingCheck SETTING_CHECKS[] = {
    {adminSocketFault, true},
    {logFolderFault, false},
    {banFileFault, true},
    {banSaveCheck, false},
};

}  // namespace

std::string settingFaults(const ServerConfig& settings, bool everything) {
    std::string faults;
    for (const SettingCheck& check : SETTING_CHECKS) {
        if (!everything && !check.endsStart) continue;
        std::string fault = check.fault(settings);
        if (!fault.empty()) faults += fault + "\n";
    }
    return faults;
}
