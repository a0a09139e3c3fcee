// Log uploads: starting them within the limits, chunks, abandoning them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "server/json_name.h"
#include "server/safe_write.h"  // writeAll, and the store's names
#include "uploads/upload_metrics.h"

struct ActiveUpload;
struct UploadHistoryEntry;
struct PlaceBucket;

// What a peer is told whenever the store cannot take its upload, at any step.
constexpr const char* STORE_UNAVAILABLE_TEXT = "the server cannot store logs right now";
// A chunk or an end with no upload begun.
constexpr const char* NO_UPLOAD_TEXT = "no upload in progress";

void beginUpload(int index, const json& message);
void abandonUpload(int index, UploadAbandon reason);
// An upload that ends unsaved: counted, its folder place given back, and its
// console line printed. Its files are the caller's to remove.
void noteAbandoned(const ActiveUpload& upload, UploadAbandon reason);
void checkStalledUploads(uint64_t now);

// The handlers with the monotonic clock passed in, so that the time rules can be
// driven by tests; the routes pass monotonicMs(). A chunk's line is taken with
// acceptChunkLine; acceptChunkAt takes a decoded document, for the tests.
void beginUploadAt(int index, const json& message, uint64_t now);
void acceptChunkAt(int index, const json& message, uint64_t now);

// The chunk handler on the "d" member as the line reader found it, and on its text
// (nullptr when "d" is missing or not a string).
struct MemberText;
void acceptChunkLine(int index, const MemberText& data, uint64_t now);
void acceptChunkText(int index, const char* text, size_t length, uint64_t now);

// Letters, digits, "-" and "." kept, every other byte "_", leading dots dropped,
// "x" when nothing is left; at most maxLength bytes.
std::string safeNamePart(std::string_view text, size_t maxLength);

// Drops start times older than the window and tells whether one more upload fits.
bool uploadRateAllows(UploadHistoryEntry& entry, uint64_t now);
// Drops saved times older than the window and tells whether one more upload fits
// beside them and the address's `inProgress` uploads (received or being saved).
bool addressPaceAllows(UploadHistoryEntry& entry, int inProgress, uint64_t now);
// The server-wide bucket of folder places: whether one is free, taking one (an
// accepted upload) and giving it back (an upload that ends unsaved).
bool placeAvailable(const PlaceBucket& bucket, uint64_t now);
void takePlace(PlaceBucket& bucket, uint64_t now);
void givePlaceBack(PlaceBucket& bucket);
// The bytes an upload of `declared` bytes begun at `beganMs` must have received by
// `now`: PACE_BYTES_PER_S after PACE_GRACE_MS, up to all of them.
uint64_t paceOwed(uint64_t declared, uint64_t beganMs, uint64_t now);
// Drops every history entry whose start and saved times have all left the window, and gives
// memory back once the list is far smaller than what it holds.
void pruneUploadHistory(uint64_t now);
// The entry of `address`, made when there is none; when MAX_HISTORY_ADDRESSES are
// held, the one whose latest upload is oldest gives way.
UploadHistoryEntry& uploadHistoryOf(const char* address);
// No chunk for UPLOAD_STALL_MS, or too slow: a rate window over with less than
// MIN_WINDOW_BYTES received in it while more than that was still to come, or fewer
// bytes received than paceOwed.
bool uploadStalled(const ActiveUpload& upload, uint64_t now);
// Starts the next rate window once the current one is over.
void nextRateWindow(ActiveUpload& upload, uint64_t now);
// Sum of the declared sizes.
uint64_t declaredBytes(const ActiveUpload& upload);

// First free name among base, base_2 .. base_98, else base_99 untested. Free means
// no entry of any kind under the name nor under its working folder's name, in the
// folder `dirFd` (or the folder at that path).
std::string chooseFolderNameAt(int dirFd, const std::string& base);
std::string chooseFolderName(const std::string& logFolder, const std::string& base);

// Creates the current file inside the upload's working folder, exclusively and under
// its hidden temporary name.
bool openCurrentFile(ActiveUpload& upload);
// Writes what the upload's buffer holds; false when any byte was refused.
bool flushUploadBuffer(ActiveUpload& upload);
// Deletes every entry of the folder `dirFd` that is not a directory (links followed).
void removePlainFilesAt(int dirFd);
// Deletes the plain files of the folder `name` inside `dirFd` (never through a link),
// then the folder, which stays only if someone put a folder inside.
void removeFolderAt(int dirFd, const std::string& name);

// Strict base64: groups of four, "=" only as the tail of the last group.
std::optional<std::string> decodeChunkData(std::string_view text);
// The same into `out`: the decoded length, or CHUNK_INVALID when the text is not
// strict base64 or its bytes would not fit in `capacity`.
constexpr size_t CHUNK_INVALID = SIZE_MAX;
size_t decodeChunkInto(std::string_view text, char* out, size_t capacity);
