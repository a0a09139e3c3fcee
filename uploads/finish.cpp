// The end of an upload ("logend"): a complete one is handed to the store's worker
// with its description file, "info.txt"; the store tells its result ("logsaved").
#include "uploads/finish.h"

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/console.h"
#include "server/envelope.h"
#include "server/slots.h"
#include "server/text.h"
#include "uploads/active_upload.h"
#include "uploads/log_store.h"
#include "uploads/store_worker.h"
#include "uploads/upload.h"
#include "uploads/upload_peers.h"

namespace {

// Control bytes (0-31 and 127) become "?": a peer's text can neither forge a line
// of "info.txt" nor carry a terminal escape to whoever reads it.
std::string withoutControls(std::string_view text) {
    std::string out(text);
    maskControlBytes(out.data(), out.size());
    return out;
}

// Texts written as several lines keep their line feeds (a CR just before one is
// dropped) and tabs; other control bytes become "?". The one-line fields indent their
// continuation lines under the values, so none of them can read as a field of its
// own; the description stands last, after every field, and keeps its lines as typed.
constexpr char CONTINUATION[] = "\n           ";  // as wide as "info     : "
std::string asLines(std::string_view text, bool indented) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c == '\n') {
            out += indented ? CONTINUATION : "\n";
            continue;
        }
        if (c != '\t') maskControlBytes(&c, 1);  // the same rule as the console's
        out.push_back(c);
    }
    return out;
}

}  // namespace

std::string describeUpload(const ActiveUpload& upload, const LocalTime& received) {
    char line[160];
    snprintf(line, sizeof line, "received : %04u-%02u-%02u %02u:%02u:%02u (server local time)\n",
             unsigned(received.year), unsigned(received.month), unsigned(received.day),
             unsigned(received.hour), unsigned(received.minute), unsigned(received.second));
    std::string text = line;
    text += "player   : " + withoutControls(upload.playerName) + "\n";
    text += "address  : " + withoutControls(upload.address) + "\n";
    text += "info     : " + asLines(upload.info, true) + "\n";
    for (int32_t i = 0; i < upload.fileCount; ++i) {
        const UploadFile& file = upload.files[i];
        snprintf(line, sizeof line, " (%u bytes)\n", unsigned(file.declaredSize));
        text += "file     : " + withoutControls(file.storedName) + line;
    }
    text += "\nthe player's description:\n" + asLines(upload.description, false) + "\n";
    return text;
}

void finishUpload(int index, const json&) {
    if (!peerUploads[index]) {
        sendError(index, NO_UPLOAD_TEXT);
        return;
    }
    ActiveUpload& upload = *peerUploads[index];
    if (upload.currentFile != upload.fileCount) {
        sendError(index, "the upload is incomplete");
        abandonUpload(index, ABANDON_ENDED_EARLY);
        return;
    }
    // Every data file was written and closed, its close checked, when its last byte
    // came; the worker syncs, renames and publishes, and "logsaved" waits for it.
    const int entry = freeSavingEntry();
    if (entry < 0) {
        sendError(index, STORE_UNAVAILABLE_TEXT, "full");
        abandonUpload(index, ABANDON_SAVE_FAILED);
        return;
    }
    StoreJob job;
    job.kind = JOB_SAVE;
    job.saving = entry;
    job.storeFd = storeFolder();
    job.workingName = workingFolderName(upload.folderName);
    job.folderName = upload.folderName;
    job.fileCount = upload.fileCount;
    for (int32_t i = 0; i < upload.fileCount; ++i) job.files[i] = {upload.files[i].tempName, upload.files[i].storedName};
    job.infoText = describeUpload(upload, localNow());
    holdForSaving(entry, index);
    submitStoreJob(std::move(job));
}
