#include "server/safe_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "server/console.h"
#include "server/random.h"

std::atomic<bool> forceRenameFallback{false};

bool syncToDisk(int fd, bool folder) { return (folder ? fsync(fd) : fdatasync(fd)) == 0 || errno == EINVAL; }

bool writeFileSafelyAt(int dirFd, const std::string& name, std::string_view text, const SafeWrite& how, int* error) {
    int unused = 0;
    int& failure = error ? *error : unused;
    // Beside the file: a planted link at a fixed name could otherwise turn the write
    // into one over the link's target.
    const size_t slash = name.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 4 && fd < 0; ++attempt) {  // a name taken already is tried anew
        temporary = name.substr(0, base) + temporaryName(name.substr(base));
        fd = openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        failure = errno;
        return false;
    }
    errno = 0;
    bool ok = writeAll(fd, text.data(), text.size()) && how.sync(fd, false);
    if (!ok) failure = errno ? errno : EIO;
    if (close(fd) != 0 && ok) {
        ok = false;
        failure = errno;
    }
    if (ok) {
        ok = how.replace ? renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) == 0
                         : renameNoReplaceAt(dirFd, temporary, dirFd, name);
        if (!ok) failure = errno ? errno : EEXIST;
    }
    if (!ok) {
        unlinkat(dirFd, temporary.c_str(), 0);
        return false;
    }
    if (how.syncFolder) {
        // The folder as named beside the file; a folder that cannot be opened for
        // reading is still written in, only not synced.
        std::string folder = base == 0 ? "." : base == 1 ? "/" : name.substr(0, base - 1);
        int dir = openat(dirFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            how.sync(dir, true);  // the rename is done; a failed sync cannot undo it
            close(dir);
        }
    }
    return true;
}

bool writeFileSafely(const std::string& folder, const std::string& name, std::string_view text, const SafeWrite& how,
                     int* error) {
    int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        if (error) *error = errno;
        return false;
    }
    bool ok = writeFileSafelyAt(dirFd, name, text, how, error);
    close(dirFd);
    return ok;
}

bool renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
    if (!forceRenameFallback) {
        if (renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno != EINVAL && errno != ENOSYS) return false;
    }
    // Between the test and the rename only the server itself could put something
    // there, and it does not: its names are taken before they are used.
    struct stat info;
    if (fstatat(toDir, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT) return false;
    return renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0;
}

bool renameNoReplace(const std::string& from, const std::string& to) {
    return renameNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

std::string temporaryName(const std::string& name) { return "." + name + "." + randomHex(); }

bool writeAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

std::string randomHex() {
    unsigned char bytes[8];
    if (!drawRandom(bytes, sizeof bytes)) {
        // No random source at all: still unique in this process, only guessable.
        static std::atomic<uint64_t> counter{0};
        uint64_t mixed = (monotonicMs() << 20) ^ uint64_t(getpid()) ^ (++counter * 0x9E3779B97F4A7C15ull);
        for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mixed >> (8 * i));
    }
    char text[17];
    for (size_t i = 0; i < sizeof bytes; ++i) snprintf(text + 2 * i, 3, "%02x", unsigned(bytes[i]));
    return std::string(text, 16);
}
