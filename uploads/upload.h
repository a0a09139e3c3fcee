// Log uploads: starting them within the limits, chunks, abandoning them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "server/json_name.h"

struct ActiveUpload;
struct UploadHistoryEntry;

void beginUpload(int slot, const json& message);
void acceptChunk(int slot, const json& message);
void abandonUpload(int slot, const char* reason);
void checkStalledUploads(uint64_t now);

// The handlers with the monotonic clock passed in, so that the time rules can be
// driven by tests; the handlers above pass monotonicMs().
void beginUploadAt(int slot, const json& message, uint64_t now);
void acceptChunkAt(int slot, const json& message, uint64_t now);

// Letters, digits, "-" and "." kept, every other byte "_", leading dots dropped,
// "x" when nothing is left; at most maxLength bytes.
std::string safeNamePart(std::string_view text, size_t maxLength);

// Drops start times older than the window and tells whether one more upload fits.
bool uploadRateAllows(UploadHistoryEntry& entry, uint64_t now);
bool uploadStalled(const ActiveUpload& upload, uint64_t now);

// First free name among base, base_2 .. base_98, else base_99 untested. Free means
// nothing there or something that is not a directory.
std::string chooseFolderName(const std::string& logFolder, const std::string& base);

bool openCurrentFile(ActiveUpload& upload);

// Flushes and closes; false when any byte may not have reached the file system.
bool closeChecked(FILE* file);

// Strict base64: groups of four, "=" only as the tail of the last group.
std::optional<std::string> decodeChunkData(std::string_view text);
