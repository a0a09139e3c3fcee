// Unit tests of the upload rules, run in-process against the real slot table with
// socket pairs standing in for connections and the clock passed in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "server/config.h"
#include "server/console.h"
#include "server/slots.h"
#include "tests/support/harness.h"
#include "tests/support/slot_peers.h"
#include "uploads/active_upload.h"
#include "uploads/log_store.h"
#include "uploads/upload.h"

namespace {

std::string error(const char* msg, const char* code = nullptr) {
    json e = {{"t", "error"}, {"msg", msg}};
    if (code) e["code"] = code;
    return e.dump();
}

const std::string READY = R"({"t":"logready"})";

json beginMessage(std::vector<std::pair<std::string, int64_t>> files) {
    json list = json::array();
    for (auto& [name, size] : files) list.push_back({{"name", name}, {"size", size}});
    return {{"t", "logbegin"}, {"files", list}};
}

json chunkMessage(std::string_view bytes) { return {{"t", "logchunk"}, {"d", qt::base64Encode(bytes)}}; }

class UploadUnit : public ::testing::Test {
protected:
    void SetUp() override {
        config.quiet = true;
        config.logFolder = qt::makeTempDir();
        storedUploadCount = 0;
        uploadHistory.clear();
    }
    void TearDown() override {
        peers.closeAll();
        qt::removeTree(config.logFolder);
        config.logFolder.clear();
    }

    // A greeted slot whose connection is one end of a socket pair.
    int connect(const char* name, const char* address) {
        int index = peers.open(address, name);
        EXPECT_GE(index, 0) << "no free slot or no socket pair";
        return index;
    }
    // The next line the server wrote to the slot, or "" when none came in time.
    std::string reply(int index, int timeoutMs = 1000) { return peers.reply(index, timeoutMs); }
    bool silent(int index) { return peers.silent(index); }
    bool peerClosed(int index) { return peers.closed(index); }

    qt::SlotPeers peers;
};

}  // namespace

TEST(DecodeChunkData, StrictBase64) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"QUJDRA==", "ABCD"},
        {"+/+/", "\xfb\xff\xbf"},
        {"QR==", "A"},  // left-over bits of a padded group are ignored
        {"QUJ=", "AB"},
        {"", std::nullopt},
        {"QUJ", std::nullopt},
        {"QUJDR", std::nullopt},
        {"QU D", std::nullopt},
        {"QUJD\n", std::nullopt},
        {"QU\nJ", std::nullopt},
        {"Q===", std::nullopt},
        {"=QUJ", std::nullopt},
        {"QU=J", std::nullopt},
        {"QQ==QUJD", std::nullopt},  // padding before the last group
        {"QUI=QUJD", std::nullopt},
        {"QUJD-A==", std::nullopt},  // URL-safe alphabet is not base64 here
        {"QUJD_A==", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decodeChunkData(c.text), c.bytes) << "text '" << c.text << "'";
    }
    std::string bytes(2600, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + 3);
    EXPECT_EQ(decodeChunkData(qt::base64Encode(bytes)), bytes);
}

TEST(SafeNamePart, KeepsNamesInsideTheFolder) {
    struct Case {
        const char* text;
        size_t maxLength;
        const char* safe;
    };
    const Case cases[] = {
        {"game log 1.txt", 60, "game_log_1.txt"},
        {"../../etc/passwd", 60, "_.._etc_passwd"},
        {"...", 60, "x"},
        {"", 60, "x"},
        {"203.0.113.7", 40, "203.0.113.7"},
        {"Zo\xc3\xab", 24, "Zo__"},
        {".hidden", 60, "hidden"},
        {"abcdefghij", 4, "abcd"},
        {"..abcdef", 4, "ab"},  // the cut comes first, then the dots go
        {"a\\b:c*d", 60, "a_b_c_d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(safeNamePart(c.text, c.maxLength), c.safe) << "text '" << c.text << "'";
    }
}

TEST(UploadRules, HourlyWindowAndStall) {
    UploadHistoryEntry entry{"203.0.113.7", {}};
    for (uint64_t k = 0; k < 12; ++k) {
        ASSERT_TRUE(uploadRateAllows(entry, 1000 + k));
        entry.startTimes.push_back(1000 + k);
    }
    EXPECT_FALSE(uploadRateAllows(entry, 1000 + 3600000));  // exactly an hour still counts
    EXPECT_TRUE(uploadRateAllows(entry, 1000 + 3600001));
    EXPECT_EQ(entry.startTimes.size(), 11u);
    EXPECT_EQ(entry.startTimes.front(), 1001u);

    ActiveUpload upload;
    upload.lastActivityMs = 5000;
    EXPECT_FALSE(uploadStalled(upload, 5000 + 60000));
    EXPECT_TRUE(uploadStalled(upload, 5000 + 60001));
    EXPECT_FALSE(uploadStalled(upload, 4000));  // a clock read before the last chunk
}

TEST(UploadRules, CloseReportsBytesThatNeverReachedTheDisk) {
    // /dev/full takes buffered bytes happily and fails only when they are flushed.
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(fwrite("ABC", 1, 3, full), 3u);
    EXPECT_FALSE(closeChecked(full));

    std::string path = qt::makeTempDir();
    FILE* fine = fopen((path + "/f").c_str(), "wb");
    ASSERT_NE(fine, nullptr);
    ASSERT_EQ(fwrite("ABC", 1, 3, fine), 3u);
    EXPECT_TRUE(closeChecked(fine));
    qt::removeTree(path);
}

TEST(UploadRules, InfoFileText) {
    ActiveUpload upload;
    upload.playerName = "Ann";
    upload.address = "203.0.113.7";
    upload.info = "mod 0.9";
    upload.description = "crashed at load";
    upload.fileCount = 2;
    upload.files[0] = {"f0_game.log", 3000, 3000};
    upload.files[1] = {"f1_mod.log", 12, 12};
    EXPECT_EQ(describeUpload(upload, LocalTime{2024, 3, 9, 7, 5, 4}),
              "received : 2024-03-09 07:05:04 (server local time)\n"
              "player   : Ann\n"
              "address  : 203.0.113.7\n"
              "info     : mod 0.9\n"
              "file     : f0_game.log (3000 bytes)\n"
              "file     : f1_mod.log (12 bytes)\n"
              "\n"
              "the player's description:\n"
              "crashed at load\n");
    upload.info.clear();
    upload.description.clear();
    upload.fileCount = 1;
    EXPECT_EQ(describeUpload(upload, LocalTime{2024, 12, 31, 23, 59, 59}),
              "received : 2024-12-31 23:59:59 (server local time)\n"
              "player   : Ann\n"
              "address  : 203.0.113.7\n"
              "info     : \n"
              "file     : f0_game.log (3000 bytes)\n"
              "\n"
              "the player's description:\n"
              "\n");
}

TEST(UploadRules, FolderNameSuffixes) {
    std::string root = qt::makeTempDir();
    const std::string base = "20240309-070504_Ann_203.0.113.7";
    EXPECT_EQ(chooseFolderName(root, base), base);
    // Something that is not a folder does not take the name (creating it then fails).
    FILE* stray = fopen((root + "/" + base).c_str(), "wb");
    fclose(stray);
    EXPECT_EQ(chooseFolderName(root, base), base);
    unlink((root + "/" + base).c_str());
    mkdir((root + "/" + base).c_str(), 0750);
    EXPECT_EQ(chooseFolderName(root, base), base + "_2");
    for (int n = 2; n <= 97; ++n) mkdir((root + "/" + base + "_" + std::to_string(n)).c_str(), 0750);
    EXPECT_EQ(chooseFolderName(root, base), base + "_98");
    mkdir((root + "/" + base + "_98").c_str(), 0750);
    EXPECT_EQ(chooseFolderName(root, base), base + "_99");
    mkdir((root + "/" + base + "_99").c_str(), 0750);
    EXPECT_EQ(chooseFolderName(root, base), base + "_99");  // taken, yet not tested
    qt::removeTree(root);
}

TEST_F(UploadUnit, TwelveAnHourWithTheClockPassedIn) {
    int ann = connect("Ann", "203.0.113.7");
    const uint64_t t0 = 10'000'000;
    json one = beginMessage({{"a.log", 10}});
    for (uint64_t k = 0; k < 12; ++k) {
        // A refused request in between counts for nothing.
        beginUploadAt(ann, json{{"t", "logbegin"}}, t0 + k * 1000);
        ASSERT_EQ(reply(ann), error("an upload carries 1 to 4 files"));
        beginUploadAt(ann, one, t0 + k * 1000 + 1);
        ASSERT_EQ(reply(ann), READY) << "upload " << k;
        abandonUpload(ann, "test");  // abandoned uploads still count
    }
    beginUploadAt(ann, one, t0 + 3600001);  // one hour after the first exactly
    EXPECT_EQ(reply(ann), error("too many uploads from this address -- try again later", "limit"));
    beginUploadAt(ann, one, t0 + 3600002);
    EXPECT_EQ(reply(ann), READY);
    abandonUpload(ann, "test");
    beginUploadAt(ann, one, t0 + 3600003);
    EXPECT_EQ(reply(ann), error("too many uploads from this address -- try again later", "limit"));

    // The history is per address text: another peer is unaffected.
    int bob = connect("Bob", "203.0.113.8");
    beginUploadAt(bob, one, t0 + 3600003);
    EXPECT_EQ(reply(bob), READY);
    EXPECT_EQ(qt::listDir(config.logFolder).size(), 1u);
}

TEST_F(UploadUnit, LimitsAreTestedBeforeTheRequest) {
    int ann = connect("Ann", "203.0.113.7");
    int bob = connect("Bob", "203.0.113.8");
    json one = beginMessage({{"a.log", 10}});
    for (uint64_t k = 0; k < 12; ++k) {
        beginUploadAt(ann, one, 1000 + k);
        ASSERT_EQ(reply(ann), READY);
        abandonUpload(ann, "test");
    }
    storedUploadCount = 3000;
    const json malformed = {{"t", "logbegin"}, {"files", "none"}};
    beginUploadAt(ann, malformed, 2000);  // at the rate limit and the store is full
    EXPECT_EQ(reply(ann), error("too many uploads from this address -- try again later", "limit"));
    beginUploadAt(bob, malformed, 2000);
    EXPECT_EQ(reply(bob), error("the server's log storage is full", "full"));
    storedUploadCount = 2999;  // uploads in progress are not counted
    beginUploadAt(bob, one, 2000);
    EXPECT_EQ(reply(bob), READY);
    int cat = connect("Cat", "203.0.113.9");
    beginUploadAt(cat, one, 2000);
    EXPECT_EQ(reply(cat), READY);
    beginUploadAt(cat, one, 2000);  // already uploading comes before everything
    EXPECT_EQ(reply(cat), error("an upload is already in progress"));
    EXPECT_EQ(qt::listDir(config.logFolder).size(), 2u);
}

TEST_F(UploadUnit, AcceptedRequestIsRecordedAsSent) {
    int zoe = connect("Zo\xc3\xab", "203.0.113.7");
    json message = beginMessage({{"a.log", 5}, {"a.log", 16777216}, {"../x", 1}});
    message["desc"] = std::string(2000, 'd');
    message["info"] = std::string(299, 'i') + "\xc3\xa9";  // cut inside the letter
    beginUploadAt(zoe, message, 777);
    ASSERT_EQ(reply(zoe), READY);
    const ActiveUpload& upload = *slots[zoe].upload;
    EXPECT_EQ(upload.fileCount, 3);
    EXPECT_EQ(upload.files[0].storedName, "f0_a.log");
    EXPECT_EQ(upload.files[1].storedName, "f1_a.log");
    EXPECT_EQ(upload.files[2].storedName, "f2__x");  // ".._x" loses its dots
    EXPECT_EQ(upload.files[1].declaredSize, 16777216u);
    EXPECT_EQ(upload.description, std::string(1500, 'd'));
    EXPECT_EQ(upload.info, std::string(299, 'i') + "\xc3");
    EXPECT_EQ(upload.playerName, "Zo\xc3\xab");
    EXPECT_EQ(upload.lastActivityMs, 777u);
    LocalTime t = localNow();
    char stamp[32];
    snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    // The clock may have turned over a second since the upload began.
    EXPECT_EQ(upload.folderName.substr(15), "_Zo___203.0.113.7");
    EXPECT_LE(upload.folderName.substr(0, 15), std::string(stamp));
    EXPECT_EQ(upload.folderName.size(), std::string(stamp).size() + 17);
    EXPECT_EQ(upload.folderPath, config.logFolder + "/" + upload.folderName);
    EXPECT_EQ(qt::listDir(upload.folderPath), std::vector<std::string>{"f0_a.log"});
    struct stat info;
    ASSERT_EQ(stat(upload.folderPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u);
}

TEST_F(UploadUnit, StallDropsThePeerOnlyAfterSixtySeconds) {
    int ann = connect("Ann", "203.0.113.7");
    const uint64_t t0 = 5000;
    beginUploadAt(ann, beginMessage({{"a.log", 5}}), t0);
    ASSERT_EQ(reply(ann), READY);
    // A chunk every 59 seconds keeps it alive, and only accepted chunks count.
    uint64_t now = t0;
    for (int k = 0; k < 4; ++k) {
        checkStalledUploads(now + 59000);
        now += 59000;
        acceptChunkAt(ann, chunkMessage("A"), now);
        ASSERT_TRUE(slots[ann].inUse);
        ASSERT_TRUE(silent(ann));
    }
    acceptChunkAt(ann, json{{"t", "logchunk"}, {"d", 5}}, now + 1000);
    EXPECT_EQ(reply(ann), error("bad log chunk"));
    EXPECT_FALSE(slots[ann].upload);
    EXPECT_TRUE(slots[ann].inUse);

    beginUploadAt(ann, beginMessage({{"a.log", 1}}), now);
    ASSERT_EQ(reply(ann), READY);
    acceptChunkAt(ann, chunkMessage("A"), now + 10);  // complete, waiting for logend
    checkStalledUploads(now + 10 + 60000);
    EXPECT_TRUE(silent(ann));
    std::string folder = slots[ann].upload->folderPath;
    int32_t serial = slots[ann].serial;
    checkStalledUploads(now + 10 + 60001);
    EXPECT_EQ(reply(ann), error("the upload stalled -- dropping it"));
    EXPECT_TRUE(peerClosed(ann));
    EXPECT_FALSE(slots[ann].inUse && slots[ann].serial == serial);
    struct stat info;
    EXPECT_NE(stat(folder.c_str(), &info), 0);
}

TEST_F(UploadUnit, StallCheckLeavesOtherSlotsAlone) {
    int ann = connect("Ann", "203.0.113.7");
    int bob = connect("Bob", "203.0.113.8");
    int cat = connect("Cat", "203.0.113.9");
    beginUploadAt(ann, beginMessage({{"a.log", 5}}), 1000);
    beginUploadAt(bob, beginMessage({{"a.log", 5}}), 30000);
    ASSERT_EQ(reply(ann), READY);
    ASSERT_EQ(reply(bob), READY);
    checkStalledUploads(80000);
    EXPECT_EQ(reply(ann), error("the upload stalled -- dropping it"));
    EXPECT_FALSE(slots[ann].inUse);
    EXPECT_TRUE(slots[bob].inUse && slots[bob].upload);
    EXPECT_TRUE(slots[cat].inUse);
    EXPECT_TRUE(silent(bob));
    EXPECT_TRUE(silent(cat));
}
