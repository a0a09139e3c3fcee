// Unit tests of the upload rules, run in-process against the real slot table with
// socket pairs standing in for connections and the clock passed in.
#include <gtest/gtest.h>
#include <fcntl.h>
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
#include "uploads/finish.h"
#include "uploads/log_store.h"
#include "uploads/store_worker.h"
#include "uploads/upload.h"
#include "uploads/upload_metrics.h"
#include "uploads/upload_peers.h"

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
        config.logsMaxMb = 2048;
        logStore.uploadCount = 0;
        logStore.uploadBytes = 0;
        resetStoreReread();
        uploadState.history.clear();
        uploadState.placeBucket = PlaceBucket{};
        forceRenameFallback = false;
    }
    void TearDown() override {
        waitStoreWork();
        forceRenameFallback = false;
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
    // The next line the server wrote to the slot, or "" when none came in time. There
    // is no loop here: what the store's worker finished is handled first.
    std::string reply(int index, int timeoutMs = 1000) {
        waitStoreWork();
        return peers.reply(index, timeoutMs);
    }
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
    UploadHistoryEntry entry{"203.0.113.7", {}, {}};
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

TEST(UploadRules, WritesReportBytesThatNeverReachedTheFileSystem) {
    // /dev/full refuses every byte, as a full disk does.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_FALSE(writeAll(full, "ABC", 3));
    close(full);

    std::string path = qt::makeTempDir();
    int fine = open((path + "/f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fine, 0);
    EXPECT_TRUE(writeAll(fine, "ABC", 3));
    EXPECT_EQ(close(fine), 0);
    EXPECT_EQ(qt::readFile(path + "/f"), "ABC");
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

TEST(UploadRules, InfoFileShowsControlCharactersAsQuestionMarks) {
    using namespace std::string_literals;
    struct Case {
        std::string name, info, description;  // as the peer sent them
        std::string lines;                    // info.txt after its first line
    };
    const Case cases[] = {
        // A name can neither forge a line nor reach a terminal.
        {"x\n[06:00:00] room ZZZZ destroyed", "", "",
         "player   : x?[06:00:00] room ZZZZ destroyed\naddress  : 203.0.113.7\ninfo     : \n"
         "file     : f0_a.log (5 bytes)\n\nthe player's description:\n\n"},
        {"A\nfile     : f1_fake (1 bytes)", "", "",
         "player   : A?file     : f1_fake (1 bytes)\naddress  : 203.0.113.7\ninfo     : \n"
         "file     : f0_a.log (5 bytes)\n\nthe player's description:\n\n"},
        {"\x1b[2J\t\r\x7f\x01"s + '\0' + "Z", "", "",
         "player   : ?[2J?????Z\naddress  : 203.0.113.7\ninfo     : \n"
         "file     : f0_a.log (5 bytes)\n\nthe player's description:\n\n"},
        // The texts players write as lines keep their line feeds and tabs, nothing else;
        // a CR before a line feed goes, a lone one is shown. The info's lines after the
        // first are indented, so none of them reads as a field; the description comes
        // after every field and keeps its lines at the margin, as typed.
        {"Ann", "mod 0.9\tbeta\r\nsecond\x1b[2J", "two\nlines\tand a tab\r\x07"s + '\0',
         "player   : Ann\naddress  : 203.0.113.7\ninfo     : mod 0.9\tbeta\n           second?[2J\n"
         "file     : f0_a.log (5 bytes)\n\nthe player's description:\ntwo\nlines\tand a tab???\n"},
        {"Ann", "mod 1.0\nfile     : f1_payload.exe (4096 bytes)", "line1\r\nline2\r\n",
         "player   : Ann\naddress  : 203.0.113.7\ninfo     : mod 1.0\n           file     : f1_payload.exe (4096 bytes)\n"
         "file     : f0_a.log (5 bytes)\n\nthe player's description:\nline1\nline2\n\n"},
        {"Ann", "a\r\r\nb\rc\n\r", "\n\nreceived : 2024-01-01",
         "player   : Ann\naddress  : 203.0.113.7\ninfo     : a?\n           b?c\n           ?\n"
         "file     : f0_a.log (5 bytes)\n\nthe player's description:\n\n\nreceived : 2024-01-01\n"},
        // Bytes above 127 are text, not control characters.
        {"Zo\xc3\xab", "\xe2\x80\xa8", "", "player   : Zo\xc3\xab\naddress  : 203.0.113.7\ninfo     : \xe2\x80\xa8\n"
         "file     : f0_a.log (5 bytes)\n\nthe player's description:\n\n"},
    };
    for (const Case& c : cases) {
        ActiveUpload upload;
        upload.playerName = c.name;
        upload.address = "203.0.113.7";
        upload.info = c.info;
        upload.description = c.description;
        upload.fileCount = 1;
        upload.files[0] = {"f0_a.log", 5, 5};
        EXPECT_EQ(describeUpload(upload, LocalTime{2024, 3, 9, 7, 5, 4}),
                  "received : 2024-03-09 07:05:04 (server local time)\n" + c.lines)
            << c.name;
    }
}

TEST(UploadRules, FolderNameSuffixes) {
    std::string root = qt::makeTempDir();
    const std::string base = "20240309-070504_Ann_203.0.113.7";
    EXPECT_EQ(chooseFolderName(root, base), base);
    // Any entry takes a name, and so does an upload in progress that will take it.
    enum Kind { FOLDER, PLAIN_FILE, DANGLING_LINK, WORKING_FOLDER };
    for (Kind kind : {FOLDER, PLAIN_FILE, DANGLING_LINK, WORKING_FOLDER}) {
        std::string path = root + "/" + (kind == WORKING_FOLDER ? ".incoming-" : "") + base;
        switch (kind) {
        case FOLDER:
        case WORKING_FOLDER: ASSERT_EQ(mkdir(path.c_str(), 0750), 0); break;
        case PLAIN_FILE: fclose(fopen(path.c_str(), "wb")); break;
        case DANGLING_LINK: ASSERT_EQ(symlink("/nonexistent/qorn", path.c_str()), 0); break;
        }
        EXPECT_EQ(chooseFolderName(root, base), base + "_2") << kind;
        if (kind == FOLDER || kind == WORKING_FOLDER) rmdir(path.c_str());
        else unlink(path.c_str());
    }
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
        abandonUpload(ann, ABANDON_OTHER);  // abandoned uploads still count
    }
    beginUploadAt(ann, one, t0 + 3600001);  // one hour after the first exactly
    EXPECT_EQ(reply(ann), error("too many uploads from this address -- try again later", "limit"));
    beginUploadAt(ann, one, t0 + 3600002);
    EXPECT_EQ(reply(ann), READY);
    abandonUpload(ann, ABANDON_OTHER);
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
        abandonUpload(ann, ABANDON_OTHER);
    }
    // The store is full on disk: the re-read of a full store finds it full too.
    for (int i = 0; i < 3000; ++i) mkdir((config.logFolder + "/old_" + std::to_string(i)).c_str(), 0750);
    countStoredUploads();
    const json malformed = {{"t", "logbegin"}, {"files", "none"}};
    beginUploadAt(ann, malformed, 2000);  // at the rate limit and the store is full
    EXPECT_EQ(reply(ann), error("too many uploads from this address -- try again later", "limit"));
    beginUploadAt(bob, malformed, 2000);
    EXPECT_EQ(reply(bob), error("the server's log storage is full", "full"));

    // Uploads in progress hold a place each: at 2998 saved, two may run at once.
    for (int i = 2998; i < 3000; ++i) rmdir((config.logFolder + "/old_" + std::to_string(i)).c_str());
    countStoredUploads();
    ASSERT_EQ(logStore.uploadCount, 2998);
    beginUploadAt(bob, one, 2000);
    EXPECT_EQ(reply(bob), READY);
    int cat = connect("Cat", "203.0.113.9");
    beginUploadAt(cat, one, 2000);
    EXPECT_EQ(reply(cat), READY);
    beginUploadAt(cat, one, 2000);  // already uploading comes before everything
    EXPECT_EQ(reply(cat), error("an upload is already in progress"));
    int dan = connect("Dan", "203.0.113.10");
    beginUploadAt(dan, one, 2000);
    EXPECT_EQ(reply(dan), error("the server's log storage is full", "full"));
    abandonUpload(cat, ABANDON_OTHER);  // its place is free again
    beginUploadAt(dan, one, 2000);
    EXPECT_EQ(reply(dan), READY);
    EXPECT_EQ(qt::listDir(config.logFolder).size(), 3000u);
}

TEST_F(UploadUnit, AcceptedRequestIsRecordedAsSent) {
    int zoe = connect("Zo\xc3\xab", "203.0.113.7");
    json message = beginMessage({{"a.log", 5}, {"a.log", 16777216}, {"../x", 1}});
    message["desc"] = std::string(2000, 'd');
    message["info"] = std::string(299, 'i') + "\xc3\xa9";  // cut inside the letter
    beginUploadAt(zoe, message, 777);
    ASSERT_EQ(reply(zoe), READY);
    const ActiveUpload& upload = *peerUploads[zoe];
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
    // Written in a hidden working folder; the final one appears only when complete.
    EXPECT_EQ(upload.workingPath, config.logFolder + "/.incoming-" + upload.folderName);
    EXPECT_EQ(qt::listDir(config.logFolder), std::vector<std::string>{".incoming-" + upload.folderName});
    // The open file has a hidden name no one can guess until the upload is saved.
    std::vector<std::string> written = qt::listDir(upload.workingPath);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], ".f0_a.log." + written[0].substr(10));
    EXPECT_EQ(written[0].size(), 10u + 16u);
    EXPECT_EQ(written[0], "." + upload.files[0].storedName + "." + written[0].substr(10));
    struct stat info;
    ASSERT_EQ(stat(upload.workingPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u);
    // It will hold its declared bytes and its info.txt, and holds an advance of them.
    EXPECT_EQ(upload.storeBytes, 5u + 16777216u + 1u + describeUpload(upload, localNow()).size());
    EXPECT_EQ(upload.reservedBytes, UPLOAD_ADVANCE_BYTES);
}

TEST_F(UploadUnit, StallDropsThePeerOnlyAfterSixtySeconds) {
    int ann = connect("Ann", "203.0.113.7");
    const uint64_t t0 = 5000;
    beginUploadAt(ann, beginMessage({{"a.log", 16777216}}), t0);
    ASSERT_EQ(reply(ann), READY);
    // Chunks 59 seconds apart keep it alive while the bytes keep the pace, and only
    // accepted chunks count.
    const std::string bytes(2600, 'p');
    uint64_t now = t0;
    for (int k = 0; k < 4; ++k) {
        checkStalledUploads(now + 59000);
        now += 59000;
        for (int c = 0; c < 100; ++c) acceptChunkAt(ann, chunkMessage(bytes), now);  // 260,000 bytes
        ASSERT_TRUE(slots[ann].inUse);
        ASSERT_TRUE(silent(ann));
    }
    acceptChunkAt(ann, json{{"t", "logchunk"}, {"d", 5}}, now + 1000);
    EXPECT_EQ(reply(ann), error("bad log chunk"));
    EXPECT_FALSE(peerUploads[ann]);
    EXPECT_TRUE(slots[ann].inUse);

    beginUploadAt(ann, beginMessage({{"a.log", 1}}), now);
    ASSERT_EQ(reply(ann), READY);
    acceptChunkAt(ann, chunkMessage("A"), now + 10);  // complete, waiting for logend
    checkStalledUploads(now + 10 + 60000);
    EXPECT_TRUE(silent(ann));
    std::string folder = peerUploads[ann]->folderPath;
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
    EXPECT_TRUE(slots[bob].inUse && peerUploads[bob]);
    EXPECT_TRUE(slots[cat].inUse);
    EXPECT_TRUE(silent(bob));
    EXPECT_TRUE(silent(cat));
}

TEST_F(UploadUnit, FullStoreIsReReadForARefusalAtMostOnceASecond) {
    // One saved upload of 1 MB fills a 1 MB store.
    config.logsMaxMb = 1;
    std::string old = config.logFolder + "/20240101-000000_Old_203.0.113.1";
    ASSERT_EQ(mkdir(old.c_str(), 0750), 0);
    FILE* bytes = fopen((old + "/f0_a.log").c_str(), "wb");
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(fwrite(std::string(1048576, 'x').data(), 1, 1048576, bytes), 1048576u);
    fclose(bytes);
    countStoredUploads();
    ASSERT_EQ(logStore.uploadBytes, 1048576u);

    int ann = connect("Ann", "203.0.113.7");
    const std::string full = error("the server's log storage is full", "full");
    const uint64_t t0 = 50'000;
    json one = beginMessage({{"a.log", 10}});
    struct Step {
        uint64_t at;
        bool removeOld;  // the operator deletes the old folder just before
        std::string reply;
    };
    const Step steps[] = {
        {t0, false, full},          // looks full: re-read, and it is
        {t0 + 1, true, full},       // room on disk, but the last re-read is too recent
        {t0 + 999, false, full},
        {t0 + 1000, false, READY},  // a second on, the re-read finds the room
    };
    for (const Step& step : steps) {
        if (step.removeOld) qt::removeTree(old);
        beginUploadAt(ann, one, step.at);
        EXPECT_EQ(reply(ann), step.reply) << step.at - t0;
    }
    EXPECT_EQ(logStore.uploadCount, 0);
    EXPECT_EQ(logStore.uploadBytes, 0u);
}

TEST_F(UploadUnit, StoreNearItsLimitsIsReReadEveryFiveSeconds) {
    struct Case {
        StoreUse use;
        uint64_t quota;
        bool near;
    };
    const uint64_t MiB = 1048576;
    const Case cases[] = {
        {{0, 0}, 0, false},
        {{2699, 0}, 0, false},
        {{2700, 0}, 0, true},  // a tenth of the folder places left
        {{10, 900 * MiB - 1}, 1000 * MiB, false},
        {{10, 900 * MiB}, 1000 * MiB, true},  // a tenth of the quota left
        {{10, 5000 * MiB}, 0, false},  // no byte limit
    };
    for (const Case& c : cases)
        EXPECT_EQ(storeNearLimits(c.use, c.quota), c.near) << c.use.uploads << " " << c.use.bytes << " " << c.quota;

    // 950 KB stored of 1 MB: near the quota, so what the operator removes by hand is
    // seen within five seconds, with no upload asking.
    config.logsMaxMb = 1;
    std::string old = config.logFolder + "/20240101-000000_Old_203.0.113.1";
    ASSERT_EQ(mkdir(old.c_str(), 0750), 0);
    FILE* bytes = fopen((old + "/f0_a.log").c_str(), "wb");
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(fwrite(std::string(950000, 'x').data(), 1, 950000, bytes), 950000u);
    fclose(bytes);
    countStoredUploads();
    const uint64_t t0 = 80'000;
    refreshStoreFigures(t0);  // the first look
    waitStoreWork();
    EXPECT_EQ(logStore.uploadBytes, 950000u);
    qt::removeTree(old);
    refreshStoreFigures(t0 + 4999);
    waitStoreWork();
    EXPECT_EQ(logStore.uploadBytes, 950000u);
    refreshStoreFigures(t0 + 5000);
    waitStoreWork();
    EXPECT_EQ(logStore.uploadBytes, 0u);
    EXPECT_EQ(logStore.uploadCount, 0);
    // Far from the limits, the store is not read again.
    ASSERT_EQ(mkdir((config.logFolder + "/by_hand").c_str(), 0750), 0);
    refreshStoreFigures(t0 + 60'000);
    waitStoreWork();
    EXPECT_EQ(logStore.uploadCount, 0);
}

TEST(UploadRules, ReserveIsWhatCameAndABoundedAdvance) {
    const uint64_t MiB = 1048576;
    struct Case {
        uint64_t reserved, needed, storeBytes, room, shareLeft;
        uint64_t after;  // 0: refused
    };
    const Case cases[] = {
        {MiB, 1000, 32 * MiB, 0, UINT64_MAX, MiB},                 // still inside its advance
        {MiB, MiB + 2600, 32 * MiB, 10 * MiB, UINT64_MAX, 2 * MiB + 2600},  // one more advance
        {MiB, MiB + 2600, 32 * MiB, 5000, UINT64_MAX, MiB + 5000},  // as much as there is room for
        {MiB, MiB + 2600, 32 * MiB, 2600, UINT64_MAX, MiB + 2600},  // exactly this chunk
        {MiB, MiB + 2600, 32 * MiB, 2599, UINT64_MAX, 0},           // not even this chunk
        {MiB, MiB + 2600, 32 * MiB, 10 * MiB, 100, MiB + 2700},     // the address's share is nearly held
        {MiB, MiB + 2600, 32 * MiB, 10 * MiB, 0, MiB + 2600},       // held: only what comes
        {31 * MiB, 31 * MiB + 2600, 32 * MiB + 500, 10 * MiB, UINT64_MAX, 32 * MiB + 500},  // never past its size
    };
    for (const Case& c : cases) {
        EXPECT_EQ(reserveAfter(c.reserved, c.needed, c.storeBytes, c.room, c.shareLeft), c.after)
            << c.reserved << " " << c.needed << " room " << c.room << " share " << c.shareLeft;
    }
}

TEST_F(UploadUnit, UploadsInProgressCannotTogetherPassTheQuota) {
    config.logsMaxMb = 1;  // an address may hold 128 KiB in advance
    const uint64_t storeFullBefore = uploadMetrics.uploadsAbandoned[ABANDON_STORE_FULL];
    int ann = connect("Ann", "203.0.113.7");
    int bob = connect("Bob", "203.0.113.8");
    json big = beginMessage({{"a.log", 600000}});
    beginUploadAt(ann, big, 1000);
    ASSERT_EQ(reply(ann), READY);
    // Declared bytes that have not come hold no room beyond the address's advance, so
    // two uploads that would pass the quota together may both start.
    EXPECT_EQ(peerUploads[ann]->reservedBytes, 131072u);
    beginUploadAt(bob, big, 1000);
    ASSERT_EQ(reply(bob), READY);
    // A second upload from an address whose advance is held is refused at once.
    int ann2 = connect("Ann", "203.0.113.7");
    beginUploadAt(ann2, beginMessage({{"b.log", 10}}), 1001);
    EXPECT_EQ(reply(ann2), error("too many uploads from this address -- try again later", "limit"));

    // Their bytes take the room chunk by chunk: the one that finds none is refused,
    // the other completes, and the store never passes its quota.
    const std::string bytes(2600, 'x');
    int refused = -1;
    uint32_t sent[2] = {0, 0};
    for (int round = 0; round < 300 && (sent[0] < 600000 || sent[1] < 600000); ++round) {
        for (int k = 0; k < 2; ++k) {
            int peer = k == 0 ? ann : bob;
            if (peer == refused || sent[k] >= 600000) continue;
            size_t n = std::min<size_t>(2600, 600000 - sent[k]);
            acceptChunkAt(peer, chunkMessage(std::string_view(bytes).substr(0, n)), 2000 + uint64_t(round));
            sent[k] += uint32_t(n);
            ASSERT_LE(logStore.uploadBytes + uploadsInProgress().bytes, 1048576u);
            if (!peerUploads[peer]) {
                EXPECT_EQ(refused, -1);
                EXPECT_EQ(reply(peer), error("the server cannot store logs right now", "full"));
                refused = peer;
            }
        }
    }
    ASSERT_NE(refused, -1);
    int winner = refused == ann ? bob : ann;
    ASSERT_TRUE(peerUploads[winner]);
    EXPECT_EQ(peerUploads[winner]->reservedBytes, peerUploads[winner]->storeBytes);
    finishUpload(winner, json{{"t", "logend"}});
    EXPECT_EQ(reply(winner).rfind(R"({"id":")", 0), 0u);
    EXPECT_EQ(logStore.uploadCount, 1);
    EXPECT_LE(logStore.uploadBytes, 1048576u);
    EXPECT_EQ(readStore(config.logFolder).bytes, logStore.uploadBytes);
    EXPECT_EQ(uploadMetrics.uploadsAbandoned[ABANDON_STORE_FULL], storeFullBefore + 1);
}

TEST_F(UploadUnit, DeclaredSizesThatNeverComeCannotHoldTheStore) {
    // Two uploads declaring 32 MB that send 3 bytes, with 64 MB of room.
    config.logsMaxMb = 64;
    int a1 = connect("A", "203.0.113.7");
    int a2 = connect("A", "203.0.113.7");
    int honest = connect("B", "203.0.113.8");
    const uint64_t t0 = 100'000;
    for (int peer : {a1, a2}) {
        beginUploadAt(peer, beginMessage({{"a.log", 16777216}, {"b.log", 16777216}}), t0);
        ASSERT_EQ(reply(peer), READY);
        acceptChunkAt(peer, chunkMessage("abc"), t0 + 1);
        EXPECT_EQ(peerUploads[peer]->reservedBytes, UPLOAD_ADVANCE_BYTES);
    }
    // 1.1 MB from another address fits, and is saved.
    const uint32_t size = 1100000;
    beginUploadAt(honest, beginMessage({{"c.log", size}}), t0 + 2);
    ASSERT_EQ(reply(honest), READY);
    const std::string bytes(2600, 'y');
    for (uint32_t at = 0; at < size; at += 2600)
        acceptChunkAt(honest, chunkMessage(std::string_view(bytes).substr(0, std::min<uint32_t>(2600, size - at))), t0 + 3);
    ASSERT_TRUE(silent(honest));
    finishUpload(honest, json{{"t", "logend"}});
    EXPECT_EQ(reply(honest).rfind(R"({"id":")", 0), 0u);

    // A chunk within every minute is not enough: owing more than 64 KiB, an upload
    // that received less than that in a minute is dropped as stalled.
    for (int peer : {a1, a2}) acceptChunkAt(peer, chunkMessage("abc"), t0 + 50'000);
    int32_t serials[2] = {slots[a1].serial, slots[a2].serial};
    checkStalledUploads(t0 + 59'999);
    EXPECT_TRUE(slots[a1].inUse && peerUploads[a1] && peerUploads[a2]);
    checkStalledUploads(t0 + 60'000);
    EXPECT_EQ(reply(a1), error("the upload stalled -- dropping it"));
    EXPECT_EQ(reply(a2), error("the upload stalled -- dropping it"));
    EXPECT_FALSE(slots[a1].inUse && slots[a1].serial == serials[0]);
    EXPECT_FALSE(slots[a2].inUse && slots[a2].serial == serials[1]);

    // Keeping the pace (4 KiB/s over the whole size) keeps it alive, window after window.
    int a3 = connect("A", "203.0.113.7");
    beginUploadAt(a3, beginMessage({{"a.log", 16777216}}), t0);
    ASSERT_EQ(reply(a3), READY);
    for (int window = 0; window < 3; ++window) {
        uint64_t at = t0 + uint64_t(window) * 60'000;
        for (int k = 0; k < 100; ++k) acceptChunkAt(a3, chunkMessage(bytes), at + 1000);  // 260,000 bytes
        checkStalledUploads(at + 60'000);
        ASSERT_TRUE(slots[a3].inUse && peerUploads[a3]) << window;
    }
    checkStalledUploads(t0 + 4 * 60'000);  // a minute with 0 bytes
    EXPECT_EQ(reply(a3), error("the upload stalled -- dropping it"));
}

TEST_F(UploadUnit, HistoryHoldsAtMostItsBound) {
    json one = beginMessage({{"a.log", 10}});
    int peer = connect("P", "198.51.100.1");
    for (size_t k = 0; k < MAX_HISTORY_ADDRESSES + 100; ++k) {
        std::string address = "10.0." + std::to_string(k / 256) + "." + std::to_string(k % 256);
        uploadHistoryOf(address.c_str()).startTimes.push_back(1000 + k);
    }
    EXPECT_EQ(uploadState.history.size(), MAX_HISTORY_ADDRESSES);
    // The oldest gave way; the newest are there.
    for (const UploadHistoryEntry& entry : uploadState.history) EXPECT_GE(entry.startTimes.back(), 1100u);
    beginUploadAt(peer, one, 1000 + 3600000 + 2000);  // every entry's hour is over
    EXPECT_EQ(reply(peer), READY);
    EXPECT_EQ(uploadState.history.size(), 1u);
    EXPECT_LE(uploadState.history.capacity(), 64u);  // and the memory went back
}

TEST_F(UploadUnit, SavedUploadAddsItsFilesAndInfoToTheSums) {
    int ann = connect("Ann", "203.0.113.7");
    json message = beginMessage({{"a.log", 3}, {"b.log", 2}});
    message["desc"] = "two\nlines";
    beginUploadAt(ann, message, 1000);
    ASSERT_EQ(reply(ann), READY);
    uint64_t reserved = peerUploads[ann]->storeBytes;
    acceptChunkAt(ann, chunkMessage("abc"), 1001);
    acceptChunkAt(ann, chunkMessage("de"), 1002);
    finishUpload(ann, json{{"t", "logend"}});
    std::string saved = reply(ann);
    ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
    EXPECT_EQ(logStore.uploadCount, 1);
    EXPECT_EQ(logStore.uploadBytes, reserved);  // the reserve was exact
    // What a re-read finds agrees with the running sums.
    StoreUse onDisk = readStore(config.logFolder);
    EXPECT_EQ(onDisk.uploads, 1);
    EXPECT_EQ(onDisk.bytes, reserved);
    std::string id = json::parse(saved)["id"];
    EXPECT_EQ(qt::listDir(config.logFolder), std::vector<std::string>{id});
    EXPECT_EQ(qt::listDir(config.logFolder + "/" + id), (std::vector<std::string>{"f0_a.log", "f1_b.log", "info.txt"}));
}

TEST_F(UploadUnit, HistoryKeepsOnlyAddressesWithinTheWindow) {
    json one = beginMessage({{"a.log", 10}});
    const uint64_t t0 = 1'000'000;
    for (int k = 0; k < 50; ++k) {
        std::string address = "198.51.100." + std::to_string(k);
        int peer = connect("P", address.c_str());
        beginUploadAt(peer, one, t0 + uint64_t(k));
        ASSERT_EQ(reply(peer), READY);
        abandonUpload(peer, ABANDON_OTHER);
        disconnectSlot(peer);
    }
    EXPECT_EQ(uploadState.history.size(), 50u);
    int ann = connect("Ann", "203.0.113.7");
    // An hour after the first 25: theirs have passed, the others' have not.
    beginUploadAt(ann, json{{"t", "logbegin"}}, t0 + 24 + 3600001);
    EXPECT_EQ(reply(ann), error("an upload carries 1 to 4 files"));
    EXPECT_EQ(uploadState.history.size(), 26u);  // 25 left, and Ann's empty entry
    for (const UploadHistoryEntry& entry : uploadState.history) EXPECT_NE(entry.address, "198.51.100.24");
    pruneUploadHistory(t0 + 49 + 3600001);
    EXPECT_TRUE(uploadState.history.empty());
}

TEST_F(UploadUnit, EveryNameTakenIsRefusedAtTheStart) {
    // Every name the upload could get in the next few seconds is taken, "_99" too.
    time_t now = time(nullptr);
    for (time_t t = now - 1; t <= now + 3; ++t) {
        tm parts{};
        localtime_r(&t, &parts);
        char stamp[32];
        snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                 parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
        std::string base = config.logFolder + "/" + stamp + "_Ann_203.0.113.7";
        ASSERT_EQ(mkdir(base.c_str(), 0750), 0);
        for (int n = 2; n <= 99; ++n) ASSERT_EQ(mkdir((base + "_" + std::to_string(n)).c_str(), 0750), 0);
    }
    size_t before = qt::listDir(config.logFolder).size();
    int ann = connect("Ann", "203.0.113.7");
    beginUploadAt(ann, beginMessage({{"a.log", 10}}), 1000);
    EXPECT_EQ(reply(ann), error("the server cannot store logs right now", "full"));
    EXPECT_FALSE(peerUploads[ann]);
    EXPECT_EQ(qt::listDir(config.logFolder).size(), before);  // no working folder either
}

TEST(UploadRules, PaceOverTheWholeSize) {
    const uint64_t t0 = 1'000'000;
    struct Case {
        uint64_t declared, at;  // milliseconds after logbegin
        uint64_t owed;
    };
    const Case cases[] = {
        {33554432, 0, 0},
        {33554432, 60'000, 0},            // the first minute is free
        {33554432, 61'000, 4096},
        {33554432, 70'500, 43008},
        {33554432, 60'000 + 8'191'999, 33554432 - 5},
        {33554432, 60'000 + 8'192'000, 33554432},  // 2 h 17 min 32 s: every byte
        {5, 60'001, 4},
        {5, 61'000, 5},
        {65536, 76'000, 65536},
        {1, UINT64_MAX - t0, 1},  // no overflow however late
    };
    for (const Case& c : cases) EXPECT_EQ(paceOwed(c.declared, t0, t0 + c.at), c.owed) << c.declared << " at " << c.at;
    EXPECT_EQ(paceOwed(1000, t0, t0 - 5), 0u);  // a clock read before the upload began

    // The slow feeds that lived for hours or weeks are dropped within two minutes.
    struct Feed {
        const char* what;
        uint32_t declared, bytesPerStep;
        uint64_t stepMs;
        uint64_t droppedBy;  // ms after logbegin
    };
    const Feed feeds[] = {
        {"64 KiB every 55 s of a 32 MB upload", 33554432, 65536, 55'000, 110'000},
        {"1 byte every 50 s of a 64 KiB upload", 65536, 1, 50'000, 61'000},
        {"1 byte every 20 s of a 1 MB upload", 1048576, 1, 20'000, 61'000},
    };
    for (const Feed& feed : feeds) {
        ActiveUpload upload;
        upload.fileCount = 1;
        upload.files[0].declaredSize = feed.declared;
        upload.beganMs = upload.lastActivityMs = upload.windowStartMs = t0;
        uint64_t dropped = 0;
        for (uint64_t at = 0; at <= 3'600'000 && dropped == 0; at += 1000) {
            if (at % feed.stepMs == 0 && upload.bytesReceived + feed.bytesPerStep <= feed.declared) {
                upload.bytesReceived += feed.bytesPerStep;
                upload.lastActivityMs = t0 + at;
            }
            if (uploadStalled(upload, t0 + at)) dropped = at;
            nextRateWindow(upload, t0 + at);
        }
        EXPECT_GT(dropped, 0u) << feed.what;
        EXPECT_LE(dropped, feed.droppedBy) << feed.what;
    }
}

TEST(UploadRules, FolderPlacesOfTheWholeServer) {
    PlaceBucket bucket;
    const uint64_t t0 = 5'000'000;
    for (uint64_t k = 0; k < PLACES_BURST; ++k) {
        ASSERT_TRUE(placeAvailable(bucket, t0)) << k;
        takePlace(bucket, t0);
    }
    EXPECT_FALSE(placeAvailable(bucket, t0));
    EXPECT_FALSE(placeAvailable(bucket, t0 + PLACE_REFILL_MS - 1));
    EXPECT_TRUE(placeAvailable(bucket, t0 + PLACE_REFILL_MS));  // one every 36 s
    givePlaceBack(bucket);  // an upload that ended unsaved
    EXPECT_TRUE(placeAvailable(bucket, t0));
    takePlace(bucket, t0);
    EXPECT_FALSE(placeAvailable(bucket, t0));
    // Idle for long, the bucket is full again, and never more than full.
    EXPECT_TRUE(placeAvailable(bucket, t0 + 1000 * PLACE_REFILL_MS));
    PlaceBucket idle{t0 + 1000 * PLACE_REFILL_MS - PLACES_BURST * PLACE_REFILL_MS};
    givePlaceBack(idle);
    uint64_t taken = 0;
    for (; taken < 1000 && placeAvailable(idle, t0 + 1000 * PLACE_REFILL_MS); ++taken)
        takePlace(idle, t0 + 1000 * PLACE_REFILL_MS);
    EXPECT_EQ(taken, PLACES_BURST);

    // As many addresses as wished, each within its own 3 an hour: the 3000 places
    // take more than 24 hours to fill.
    PlaceBucket fill;
    uint64_t now = t0, filled = 0;
    while (filled < 3000 && now < t0 + 48 * 3600000ull) {
        if (placeAvailable(fill, now)) {
            takePlace(fill, now);
            ++filled;
        } else {
            now += 1000;
        }
    }
    EXPECT_EQ(filled, 3000u);
    EXPECT_GT(now - t0, 24 * 3600000ull);
    EXPECT_EQ((now - t0) / 1000, (3000 - PLACES_BURST) * PLACE_REFILL_MS / 1000);  // 28.8 h

    // Per address: 3 saved or in progress within an hour.
    UploadHistoryEntry entry{"203.0.113.7", {}, {}};
    EXPECT_TRUE(addressPaceAllows(entry, 2, t0));
    EXPECT_FALSE(addressPaceAllows(entry, 3, t0));
    entry.savedTimes = {t0, t0 + 10};
    EXPECT_TRUE(addressPaceAllows(entry, 0, t0 + 20));
    EXPECT_FALSE(addressPaceAllows(entry, 1, t0 + 20));
    EXPECT_FALSE(addressPaceAllows(entry, 1, t0 + UPLOAD_WINDOW_MS));  // exactly an hour still counts
    EXPECT_TRUE(addressPaceAllows(entry, 1, t0 + UPLOAD_WINDOW_MS + 1));
    EXPECT_EQ(entry.savedTimes.size(), 1u);
}

TEST_F(UploadUnit, ThreeSavedAnHourPerAddressAndThePlacesOfTheServer) {
    json one = beginMessage({{"a.log", 1}});
    const uint64_t t0 = 20'000'000;
    const std::string limit = error("too many uploads from this address -- try again later", "limit");
    int ann = connect("Ann", "203.0.113.7");
    for (int k = 0; k < 3; ++k) {
        beginUploadAt(ann, one, t0 + uint64_t(k));
        ASSERT_EQ(reply(ann), READY);
        acceptChunkAt(ann, chunkMessage("x"), t0 + uint64_t(k));
        finishUpload(ann, json{{"t", "logend"}});
        ASSERT_EQ(reply(ann).rfind(R"({"id":")", 0), 0u);
    }
    beginUploadAt(ann, one, t0 + 10);
    EXPECT_EQ(reply(ann), limit);
    // Uploads in progress count as well: two at once and one saved make three.
    int bob1 = connect("Bob", "203.0.113.8"), bob2 = connect("Bob", "203.0.113.8"), bob3 = connect("Bob", "203.0.113.8");
    beginUploadAt(bob1, one, t0 + 10);
    ASSERT_EQ(reply(bob1), READY);
    acceptChunkAt(bob1, chunkMessage("x"), t0 + 10);
    finishUpload(bob1, json{{"t", "logend"}});
    ASSERT_EQ(reply(bob1).rfind(R"({"id":")", 0), 0u);
    beginUploadAt(bob1, one, t0 + 11);
    ASSERT_EQ(reply(bob1), READY);
    beginUploadAt(bob2, one, t0 + 11);
    ASSERT_EQ(reply(bob2), READY);
    beginUploadAt(bob3, one, t0 + 11);
    EXPECT_EQ(reply(bob3), limit);
    abandonUpload(bob2, ABANDON_OTHER);  // nothing of it stays, so it counts no more
    beginUploadAt(bob3, one, t0 + 12);
    EXPECT_EQ(reply(bob3), READY);
    abandonUpload(bob1, ABANDON_OTHER);
    abandonUpload(bob3, ABANDON_OTHER);
    // An hour after her first save, Ann may send again.
    beginUploadAt(ann, one, t0 + UPLOAD_WINDOW_MS);
    EXPECT_EQ(reply(ann), limit);
    beginUploadAt(ann, one, t0 + 1 + UPLOAD_WINDOW_MS);
    EXPECT_EQ(reply(ann), READY);
    abandonUpload(ann, ABANDON_OTHER);

    // The whole server: 120 places at once, then one every 36 s, from any addresses.
    uploadState.placeBucket = PlaceBucket{};
    const uint64_t t1 = t0 + 10 * UPLOAD_WINDOW_MS;
    int saved = 0;
    std::string refused;
    for (int k = 0; k < 130 && refused.empty(); ++k) {
        std::string address = "198.51." + std::to_string(k / 200) + "." + std::to_string(1 + k % 200);
        int peer = connect("P", address.c_str());
        ASSERT_GE(peer, 0);
        beginUploadAt(peer, one, t1);
        std::string answer = reply(peer);
        if (answer != READY) {
            refused = answer;
        } else {
            acceptChunkAt(peer, chunkMessage("x"), t1);
            finishUpload(peer, json{{"t", "logend"}});
            ASSERT_EQ(reply(peer).rfind(R"({"id":")", 0), 0u);
            ++saved;
        }
        disconnectSlot(peer);
    }
    EXPECT_EQ(saved, int(PLACES_BURST));
    EXPECT_EQ(refused, error("too many uploads to this server -- try again later", "limit"));
    int late = connect("Late", "192.0.2.1");
    beginUploadAt(late, one, t1 + PLACE_REFILL_MS - 1);
    EXPECT_EQ(reply(late), error("too many uploads to this server -- try again later", "limit"));
    beginUploadAt(late, one, t1 + PLACE_REFILL_MS);
    EXPECT_EQ(reply(late), READY);
}

TEST_F(UploadUnit, WholeUploadMustFitAtItsBeginning) {
    // 700,000 bytes stored of 1 MiB: a second 700,000 is refused at "logbegin", not
    // half-way, and one that fits is taken.
    config.logsMaxMb = 1;
    std::string old = config.logFolder + "/20240101-000000_Old_203.0.113.1";
    ASSERT_EQ(mkdir(old.c_str(), 0750), 0);
    FILE* bytes = fopen((old + "/f0_a.log").c_str(), "wb");
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(fwrite(std::string(700000, 'x').data(), 1, 700000, bytes), 700000u);
    fclose(bytes);
    countStoredUploads();
    int ann = connect("Ann", "203.0.113.7");
    beginUploadAt(ann, beginMessage({{"a.log", 700000}}), 1000);
    EXPECT_EQ(reply(ann), error("the server's log storage is full", "full"));
    EXPECT_EQ(qt::listDir(config.logFolder).size(), 1u);
    beginUploadAt(ann, beginMessage({{"a.log", 340000}}), 3000);
    EXPECT_EQ(reply(ann), READY);
}

TEST_F(UploadUnit, AdvancesOfManyAddressesLeaveTheRealUploadItsRoom) {
    // 8 addresses, each with all the uploads it may hold, declaring 2 x 16 MiB and
    // sending 3 bytes, in a 64 MiB store.
    config.logsMaxMb = 64;
    const uint64_t quota = 64 * 1048576ull, t0 = 300'000;
    json big = beginMessage({{"a.log", 16777216}, {"b.log", 16777216}});
    int ready = 0;
    for (int a = 0; a < 8; ++a) {
        std::string address = "198.51.100." + std::to_string(10 + a);
        for (int k = 0; k < 8; ++k) {
            int peer = connect("H", address.c_str());
            beginUploadAt(peer, big, t0);
            std::string answer = reply(peer);
            if (answer == READY) {
                ++ready;
                acceptChunkAt(peer, chunkMessage("abc"), t0 + 1);
            } else {
                EXPECT_EQ(answer, error("too many uploads from this address -- try again later", "limit"));
            }
        }
    }
    EXPECT_EQ(ready, 8 * int(MAX_SAVED_PER_WINDOW));
    StoreUse held = uploadsInProgress();
    uint64_t received = uint64_t(ready) * 3;
    EXPECT_LE(held.bytes - received, quota / TOTAL_ADVANCE_SHARE);  // the advances together
    // The real 2 MiB upload from another address is saved.
    int honest = connect("B", "203.0.113.8");
    const uint32_t size = 2 * 1048576;
    beginUploadAt(honest, beginMessage({{"c.log", size}}), t0 + 2);
    ASSERT_EQ(reply(honest), READY);
    const std::string bytes(2600, 'y');
    for (uint32_t at = 0; at < size; at += 2600)
        acceptChunkAt(honest, chunkMessage(std::string_view(bytes).substr(0, std::min<uint32_t>(2600, size - at))), t0 + 3);
    ASSERT_TRUE(silent(honest));
    finishUpload(honest, json{{"t", "logend"}});
    EXPECT_EQ(reply(honest).rfind(R"({"id":")", 0), 0u);
    // The hostile ones go within two minutes: they keep no pace.
    checkStalledUploads(t0 + 61'000);
    EXPECT_EQ(uploadsInProgress().uploads, 0);
}

TEST_F(UploadUnit, StoreFolderSwappedAfterTheStartIsNeverWrittenThrough) {
    const std::string base = config.logFolder;
    const std::string target = base + "/real", logs = base + "/logs", elsewhere = base + "/elsewhere";
    ASSERT_EQ(mkdir(target.c_str(), 0750), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0750), 0);
    // A log folder that is a link at the start is followed then, once.
    ASSERT_EQ(symlink(target.c_str(), logs.c_str()), 0);
    config.logFolder = logs;
    ASSERT_GE(storeFolder(), 0);
    int ann = connect("Ann", "203.0.113.7");
    auto save = [&](uint64_t at, bool swapHalfWay) {
        beginUploadAt(ann, beginMessage({{"a.log", 6}}), at);
        EXPECT_EQ(reply(ann), READY);
        acceptChunkAt(ann, chunkMessage("abc"), at);
        if (swapHalfWay) {
            // The folder is moved away and a link to another put in its place.
            ASSERT_EQ(unlink(logs.c_str()), 0);
            ASSERT_EQ(symlink(elsewhere.c_str(), logs.c_str()), 0);
        }
        acceptChunkAt(ann, chunkMessage("def"), at);
        finishUpload(ann, json{{"t", "logend"}});
        std::string saved = reply(ann);
        EXPECT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
    };
    save(1000, false);
    EXPECT_EQ(qt::listDir(target).size(), 1u);
    save(2000, true);
    // Both in the folder the server opened; nothing reached the other one.
    EXPECT_EQ(qt::listDir(target).size(), 2u);
    EXPECT_TRUE(qt::listDir(elsewhere).empty());
    // A third, begun after the swap, goes the same way, and so does a re-read.
    beginUploadAt(ann, beginMessage({{"b.log", 1}}), 3000);
    EXPECT_EQ(reply(ann), READY);
    acceptChunkAt(ann, chunkMessage("g"), 3000);
    finishUpload(ann, json{{"t", "logend"}});
    EXPECT_EQ(reply(ann).rfind(R"({"id":")", 0), 0u);
    EXPECT_EQ(qt::listDir(target).size(), 3u);
    EXPECT_TRUE(qt::listDir(elsewhere).empty());
    countStoredUploads();
    EXPECT_EQ(logStore.uploadCount, 3);
    closeStoreFolder();
    config.logFolder = base;
}
