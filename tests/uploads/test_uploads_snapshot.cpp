// The uploads' tables through a snapshot, in-process, into a real store folder: an
// upload half received (its open file and the bytes its buffer has not written yet)
// and one waiting for its "logend" are read back as a new process would take them
// (each descriptor a copy at the same number, the old one closed), and both finish into
// the same folder with the right bytes. A snapshot taken while the store's worker was
// busy, or a damaged one, is refused with nothing of it put in place.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/config.h"
#include "server/slots.h"
#include "server/snapshot.h"
#include "tests/support/harness.h"
#include "tests/support/slot_peers.h"
#include "uploads/active_upload.h"
#include "uploads/finish.h"
#include "uploads/log_store.h"
#include "uploads/store_worker.h"
#include "uploads/upload.h"
#include "uploads/upload_metrics.h"
#include "uploads/upload_peers.h"
#include "uploads/uploads_snapshot.h"

namespace {

const std::string READY = R"({"t":"logready"})";
constexpr uint32_t CHUNK = 2000;

std::string writeUploads(std::vector<int>& fds) {
    auto sections = uploadsSnapshotSections();
    return writeSnapshot(sections, fds);
}

bool readUploads(const std::string& payload, const std::vector<int>& fds, std::string& why) {
    auto sections = uploadsSnapshotSections();
    return readSnapshot(sections, payload.data(), payload.size(), fds, why);
}

json beginMessage(std::vector<std::pair<std::string, int64_t>> files) {
    json list = json::array();
    for (auto& [name, size] : files) list.push_back({{"name", name}, {"size", size}});
    return {{"t", "logbegin"}, {"files", list}, {"desc", "it crashed\nat the bridge"}, {"info", "build 7"}};
}

// A file's bytes: a pattern that shows any byte lost, doubled or moved.
std::string content(size_t bytes, int seed) {
    std::string text(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) text[i] = char((i * 131 + size_t(seed) * 7 + i / 251) & 0xFF);
    return text;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool descriptorOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// What a new process holds after the descriptors came: a copy of each at the number it
// had, the old process's own closed.
void replaceWithCopy(int fd, const std::function<void()>& closeOld) {
    int copy = dup(fd);
    ASSERT_GE(copy, 0);
    closeOld();
    ASSERT_EQ(dup2(copy, fd), fd);
    close(copy);
}

class UploadsSnapshot : public ::testing::Test {
protected:
    void SetUp() override {
        config.quiet = true;
        config.logFolder = qt::makeTempDir();
        config.logsMaxMb = 2048;
        logStore = LogStoreState{};
        resetStoreReread();
        uploadState = UploadsState{};
        uploadMetrics = UploadMetrics{};
    }
    void TearDown() override {
        waitStoreWork();
        peers.closeAll();
        closeStoreFolder();
        qt::removeTree(config.logFolder);
        config.logFolder.clear();
    }
    // Sends `bytes` of `data` from `at` as chunks, as the peer would.
    void send(int index, const std::string& data, size_t at, size_t bytes) {
        for (size_t sent = 0; sent < bytes; sent += CHUNK) {
            size_t n = std::min<size_t>(CHUNK, bytes - sent);
            json chunk = {{"t", "logchunk"}, {"d", qt::base64Encode(data.substr(at + sent, n))}};
            acceptChunkAt(index, chunk, monotonicMs());
            ASSERT_TRUE(peers.silent(index)) << "a chunk was refused at " << at + sent;
        }
    }
    std::string reply(int index) {
        waitStoreWork();
        return peers.reply(index);
    }
    qt::SlotPeers peers;
};

}  // namespace

TEST_F(UploadsSnapshot, AnUploadHalfReceivedReadsBackAndFinishesIntoTheSameFolder) {
    const std::string first = content(100000, 1), second = content(3000, 2), small = content(1000, 3);
    int zoe = peers.open("203.0.113.7", "Zoe");
    int bob = peers.open("198.51.100.4", "Bob");
    beginUploadAt(zoe, beginMessage({{"a.log", 100000}, {"b.log", 3000}}), monotonicMs());
    ASSERT_EQ(reply(zoe), READY);
    beginUploadAt(bob, beginMessage({{"c.log", 1000}}), monotonicMs());
    ASSERT_EQ(reply(bob), READY);
    // 80,000 bytes of Zoe's first file: 64,000 written, 16,000 still in the buffer.
    send(zoe, first, 0, 80000);
    // Bob's one file whole: closed, waiting for "logend".
    send(bob, small, 0, 1000);
    logStore.uploadCount = 5;
    logStore.uploadBytes = 123456;
    uploadMetrics.uploadsAbandoned[ABANDON_BAD_CHUNK] = 3;
    uploadMetrics.messagesReceived[MSG_LOGCHUNK] = 41;
    ASSERT_TRUE(storeWorkIdle());

    ActiveUpload& live = *peerUploads[zoe];
    ASSERT_GE(live.openFile, 0);
    ASSERT_EQ(live.buffered, 16000u);
    const int storeNumber = storeFolder(), fileNumber = live.openFile;
    const std::string folderName = live.folderName, tempName = live.files[0].tempName;
    const std::string buffered(live.buffer.get(), live.buffered);
    const uint64_t reserved = live.reservedBytes, storeBytes = live.storeBytes, began = live.beganMs;
    const uint64_t placeFullAt = uploadState.placeBucket.fullAtMs;
    ASSERT_EQ(uploadState.history.size(), 2u);

    std::vector<int> fds;
    const std::string payload = writeUploads(fds);
    std::vector<int> expected = {storeNumber, fileNumber};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(fds, expected);

    // The tables emptied as a new process has them, the descriptors placed anew.
    replaceWithCopy(fileNumber, [&] {
        peerUploads[zoe].reset();  // closes its file
        peerUploads[bob].reset();
    });
    replaceWithCopy(storeNumber, [] { closeStoreFolder(); });
    logStore = LogStoreState{};
    uploadState = UploadsState{};
    uploadMetrics = UploadMetrics{};
    resetStoreReread();
    noteStoreError(EACCES);

    std::string why;
    ASSERT_TRUE(readUploads(payload, fds, why)) << why;
    std::vector<int> again;
    EXPECT_TRUE(writeUploads(again) == payload) << "a second snapshot differs from the first";
    EXPECT_EQ(again, fds);

    ASSERT_TRUE(peerUploads[zoe] && peerUploads[bob]);
    const ActiveUpload& back = *peerUploads[zoe];
    EXPECT_EQ(back.folderName, folderName);
    EXPECT_EQ(back.folderPath, config.logFolder + "/" + folderName);
    EXPECT_EQ(back.workingPath, config.logFolder + "/.incoming-" + folderName);
    EXPECT_EQ(back.playerName, "Zoe");
    EXPECT_EQ(back.address, "203.0.113.7");
    EXPECT_EQ(back.description, "it crashed\nat the bridge");
    EXPECT_EQ(back.info, "build 7");
    EXPECT_EQ(back.fileCount, 2);
    EXPECT_EQ(back.currentFile, 0);
    EXPECT_EQ(back.files[0].storedName, "f0_a.log");
    EXPECT_EQ(back.files[0].tempName, tempName);
    EXPECT_EQ(back.files[0].declaredSize, 100000u);
    EXPECT_EQ(back.files[0].bytesWritten, 80000u);
    EXPECT_EQ(back.files[1].declaredSize, 3000u);
    EXPECT_EQ(back.openFile, fileNumber);
    ASSERT_TRUE(back.buffer);
    EXPECT_EQ(std::string(back.buffer.get(), back.buffered), buffered);
    EXPECT_EQ(back.bytesReceived, 80000u);
    EXPECT_EQ(back.reservedBytes, reserved);
    EXPECT_EQ(back.storeBytes, storeBytes);
    EXPECT_EQ(back.beganMs, began);
    EXPECT_EQ(peerUploads[bob]->currentFile, 1);
    EXPECT_EQ(peerUploads[bob]->openFile, -1);
    EXPECT_FALSE(peerUploads[bob]->buffer);
    EXPECT_EQ(uploadState.history.size(), 2u);
    EXPECT_EQ(uploadState.history[0].startTimes.size(), 1u);
    EXPECT_EQ(uploadState.placeBucket.fullAtMs, placeFullAt);
    EXPECT_EQ(logStore.uploadCount, 5);
    EXPECT_EQ(logStore.uploadBytes, 123456u);
    EXPECT_EQ(uploadMetrics.uploadsAbandoned[ABANDON_BAD_CHUNK], 3u);
    EXPECT_EQ(uploadMetrics.messagesReceived[MSG_LOGCHUNK], 41u);
    EXPECT_TRUE(storeWritable());
    EXPECT_EQ(storeFolder(), storeNumber);  // the folder taken over, not opened again

    // Both finish into the same folder, every byte where it belongs.
    send(zoe, first, 80000, 20000);
    send(zoe, second, 0, 3000);
    finishUpload(zoe, json::object());
    EXPECT_EQ(reply(zoe), json({{"t", "logsaved"}, {"id", folderName}}).dump());
    finishUpload(bob, json::object());
    const std::string bobReply = reply(bob);
    ASSERT_NE(bobReply.find("logsaved"), std::string::npos) << bobReply;
    const std::string bobFolder = json::parse(bobReply)["id"];
    EXPECT_TRUE(fileText(config.logFolder + "/" + folderName + "/f0_a.log") == first);
    EXPECT_TRUE(fileText(config.logFolder + "/" + folderName + "/f1_b.log") == second);
    EXPECT_TRUE(fileText(config.logFolder + "/" + bobFolder + "/f0_c.log") == small);
    EXPECT_EQ(qt::listDir(config.logFolder), (std::vector<std::string>{std::min(folderName, bobFolder),
                                                                       std::max(folderName, bobFolder)}));
    EXPECT_EQ(logStore.uploadCount, 7);
}

TEST_F(UploadsSnapshot, ABusyStoreOrADamagedSnapshotIsRefusedWithNothingPutInPlace) {
    const std::string data = content(20000, 4);
    int zoe = peers.open("203.0.113.7", "Zoe");
    int bob = peers.open("198.51.100.4", "Bob");
    beginUploadAt(zoe, beginMessage({{"a.log", 20000}, {"b.log", 50}}), monotonicMs());
    ASSERT_EQ(reply(zoe), READY);
    send(zoe, data, 0, 10000);  // all of it still in the buffer
    ActiveUpload& live = *peerUploads[zoe];
    ASSERT_EQ(live.buffered, 10000u);
    std::vector<int> fds;
    const std::string good = writeUploads(fds);
    ASSERT_EQ(fds.size(), 2u);
    const std::vector<int> withoutFile = {storeFolder()};
    const std::vector<int> withoutStore = {live.openFile};

    // Written while Bob's upload was being saved: the store's worker was not idle.
    beginUploadAt(bob, beginMessage({{"c.log", 10}}), monotonicMs());
    ASSERT_EQ(reply(bob), READY);
    send(bob, data, 0, 10);
    finishUpload(bob, json::object());
    EXPECT_FALSE(storeWorkIdle());
    std::vector<int> unused;
    const std::string busy = writeUploads(unused);
    waitStoreWork();
    EXPECT_TRUE(storeWorkIdle());
    ASSERT_NE(reply(bob).find("logsaved"), std::string::npos);

    // Records a damaged process could have written, each put back after.
    auto damaged = [&](const std::function<void(ActiveUpload&)>& change) {
        ActiveUpload before;
        before.fileCount = live.fileCount;
        before.currentFile = live.currentFile;
        before.files[0].bytesWritten = live.files[0].bytesWritten;
        before.bytesReceived = live.bytesReceived;
        before.buffered = live.buffered;
        before.reservedBytes = live.reservedBytes;
        change(live);
        std::string bytes = writeUploads(unused);
        live.fileCount = before.fileCount;
        live.currentFile = before.currentFile;
        live.files[0].bytesWritten = before.files[0].bytesWritten;
        live.bytesReceived = before.bytesReceived;
        live.buffered = before.buffered;
        live.reservedBytes = before.reservedBytes;
        return bytes;
    };
    struct Case {
        const char* what;
        std::string payload;
        std::vector<int> fds;
    };
    std::string notAFlag = good;
    notAFlag[12] = 2;  // the store's first field, after its section's tag and length: a flag
    const std::vector<Case> cases = {
        {"taken while the store was busy", busy, fds},
        {"a flag neither 0 nor 1", notAFlag, fds},
        {"cut short", good.substr(0, good.size() - 9), fds},
        {"cut inside the store's section", good.substr(0, 20), fds},
        {"a byte too many", good + "x", fds},
        {"the open file not sent", good, withoutFile},
        {"the store folder not sent", good, withoutStore},
        {"a foreign section first", "QQQQ" + good.substr(4), fds},
        {"more files than an upload has", damaged([](ActiveUpload& u) { u.fileCount = MAX_UPLOAD_FILES + 1; }), fds},
        {"a file past the last", damaged([](ActiveUpload& u) { u.currentFile = u.fileCount + 1; }), fds},
        {"a file past its size", damaged([](ActiveUpload& u) {
             u.files[0].bytesWritten = u.files[0].declaredSize + 1;
             u.bytesReceived = u.files[0].bytesWritten;
         }), fds},
        {"bytes that do not add up", damaged([](ActiveUpload& u) { u.bytesReceived += 7; }), fds},
        {"a buffer past the bytes received", damaged([](ActiveUpload& u) { u.buffered += 1; }), fds},
        {"more room held than the upload needs",
         damaged([](ActiveUpload& u) { u.reservedBytes = u.storeBytes + 1; }), fds},
    };
    const ActiveUpload* const record = peerUploads[zoe].get();
    for (const Case& c : cases) {
        // Marked, so that anything the reading put in place would show.
        logStore = LogStoreState{99, 99};
        uploadState.history.clear();
        uploadMetrics.uploadsSaved = 77;
        std::string why;
        EXPECT_FALSE(readUploads(c.payload, c.fds, why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
        EXPECT_EQ(logStore.uploadCount, 99) << c.what << ": " << why;
        EXPECT_TRUE(uploadState.history.empty()) << c.what << ": " << why;
        EXPECT_EQ(uploadMetrics.uploadsSaved, 77u) << c.what << ": " << why;
        EXPECT_EQ(peerUploads[zoe].get(), record) << c.what;
        EXPECT_EQ(peerUploads[bob].get(), nullptr) << c.what;
        EXPECT_TRUE(descriptorOpen(record->openFile)) << c.what;
        EXPECT_TRUE(descriptorOpen(storeFolder())) << c.what;
    }
    std::string why;
    EXPECT_FALSE(readUploads(busy, fds, why));
    EXPECT_NE(why.find("busy"), std::string::npos) << why;

    // The upload goes on from where it was.
    const std::string folderName = record->folderName;
    send(zoe, data, 10000, 10000);
    send(zoe, data, 0, 50);
    finishUpload(zoe, json::object());
    EXPECT_NE(reply(zoe).find("logsaved"), std::string::npos);
    EXPECT_TRUE(fileText(config.logFolder + "/" + folderName + "/f0_a.log") == data) << "the bytes moved";
}
