// Writing a file by name so that a crash leaves the old text or the new one, never a
// part of it, and nothing planted in its folder can turn the write elsewhere: every
// file the server writes by name (the ban file, the store's files) goes this way.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

// fdatasync for a file, fsync for a folder; a descriptor that cannot be synced at all
// (EINVAL) is no failure.
bool syncToDisk(int fd, bool folder);

struct SafeWrite {
    mode_t mode = 0666;       // the new file's permissions, before the umask
    bool replace = false;     // take the place of what the name holds; else a taken name fails the write
    bool syncFolder = false;  // sync the folder after the rename, so that the rename itself lasts
    bool (*sync)(int fd, bool folder) = syncToDisk;  // how the bytes reach the disk
};

// Writes `text` to `name`, relative to the folder `dirFd` (AT_FDCWD: a path), the safe
// way: a temporary file beside it (temporaryName), created exclusively and never
// through a link, written, synced, renamed to `name`; removed on any failure. Returns
// whether `name` now holds the text; on failure `error` (when given) holds errno's
// value.
bool writeFileSafelyAt(int dirFd, const std::string& name, std::string_view text, const SafeWrite& how = {},
                       int* error = nullptr);
// The same in the folder at `folder`.
bool writeFileSafely(const std::string& folder, const std::string& name, std::string_view text,
                     const SafeWrite& how = {}, int* error = nullptr);

// Renames without ever replacing what is at `to`: RENAME_NOREPLACE, or where the
// kernel or a filter refuses that flag (EINVAL, ENOSYS), a test and a plain rename,
// which is sound where only the server writes in the folder. The names are relative
// to the folders' descriptors (AT_FDCWD: paths).
bool renameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to);
bool renameNoReplace(const std::string& from, const std::string& to);

// The name a file is written under before it takes `name` (a base name): hidden, and
// no one can guess it (".NAME.<16 hex digits>"). The store's data files, written chunk
// by chunk and renamed at their save, are named so too.
std::string temporaryName(const std::string& name);
// Writes all of it, across short writes and interruptions.
bool writeAll(int fd, const char* data, size_t length);
// 16 hexadecimal digits from the system's random source.
std::string randomHex();

// Testing only: renameNoReplace acts as on a kernel without RENAME_NOREPLACE.
extern std::atomic<bool> forceRenameFallback;
