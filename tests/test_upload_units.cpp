// Unit tests of the upload rules, run in-process against the real slot table with
// socket pairs standing in for connections and the clock passed in.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "server/config.h"
#include "server/console.h"
#include "server/slots.h"
#include "tests/support/harness.h"
#include "uploads/active_upload.h"
#include "uploads/log_store.h"
#include "uploads/upload.h"

namespace {

// Builds the exact line expected for a refusal. Without a code the field is left out rather than
// set to null, so such a comparison also proves that the reply carries no code.
std::string error(const char* msg, const char* code = nullptr) {
    json e = {{"t", "error"}, {"msg", msg}};
    if (code) e["code"] = code;
    return e.dump();
}

const std::string READY = R"({"t":"logready"})";

// The order of the files matters: it decides the prefixes f0_, f1_ and so on of the stored names,
// and which file the first chunk goes to.
json beginMessage(std::vector<std::pair<std::string, int64_t>> files) {
    json list = json::array();
    for (auto& [name, size] : files) list.push_back({{"name", name}, {"size", size}});
    return {{"t", "logbegin"}, {"files", list}};
}

json chunkMessage(std::string_view bytes) { return {{"t", "logchunk"}, {"d", qt::base64Encode(bytes)}}; }

// Calls the upload functions directly on the global slot table. A test opens a slot with
// connect(), passes messages and clock values to the functions, and reads what they wrote from the
// other end of the socket pair through reply().
class UploadUnit : public ::testing::Test {
protected:
    void SetUp() override {
        config.quiet = true;
        config.logFolder = qt::makeTempDir();
        config.logsMaxMb = 2048;
        // The counters, the re-read state and the history belong to the process, not to the
        // fixture. Left as they were, they would count against the next test run in the same
        // process.
        storedUploadCount = 0;
        storedUploadBytes = 0;
        resetStoreReread();
        uploadHistory.clear();
    }
    void TearDown() override {
        // The slots go first, while the log folder still exists, so uploads in progress are ended
        // before their files are removed. The test's own ends of the socket pairs are closed after
        // that.
        for (int i = 0; i < MAX_SLOTS; ++i) disconnectSlot(i);
        for (int i = 0; i < MAX_SLOTS; ++i) {
            if (peer[i] >= 0) close(peer[i]);
            peer[i] = -1;
        }
        qt::removeTree(config.logFolder);
        config.logFolder.clear();
    }

    // A greeted slot whose connection is one end of a socket pair.
    int connect(const char* name, const char* address) {
        // Takes the lowest free slot, so an index is used again after a disconnect. The search has
        // no end of its own: the caller must leave at least one slot free.
        int index = 0;
        while (slots[index].inUse) ++index;
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        if (peer[index] >= 0) close(peer[index]);  // the slot was used and disconnected before
        ClientSlot& slot = slots[index];
        // Must come before the assignments below, which it would otherwise undo.
        resetSlot(slot);
        slot.inUse = true;
        // A new number for each connection tells two users of the same index apart.
        slot.serial = ++connectionCounter;
        slot.fd = pair[0];
        // Set directly, so no hello has to be exchanged and no welcome line stands before the
        // first reply.
        slot.saidHello = true;
        copyToFixed(slot.name, sizeof slot.name, name);
        copyToFixed(slot.address, sizeof slot.address, address);
        peer[index] = pair[1];
        // Bytes left from an earlier connection on this index must not be taken for replies to the
        // new one.
        buffer[index].clear();
        return index;
    }

    // The next line the server wrote to the slot, or "" when none came in time.
    std::string reply(int index, int timeoutMs = 1000) {
        // Lines may arrive in pieces or several at once. The buffer is searched before the socket
        // is read, and what follows the first line feed stays there for the next call. A closed
        // connection gives "" as well.
        uint64_t deadline = qt::nowMs() + uint64_t(timeoutMs);
        for (;;) {
            size_t at = buffer[index].find('\n');
            if (at != std::string::npos) {
                std::string text = buffer[index].substr(0, at);
                buffer[index].erase(0, at + 1);
                return text;
            }
            uint64_t now = qt::nowMs();
            if (now >= deadline) return "";
            pollfd p{peer[index], POLLIN, 0};
            // A time-out and an interrupted wait both go back to the top, where the deadline
            // decides whether to go on.
            if (poll(&p, 1, int(deadline - now)) <= 0) continue;
            char chunk[4096];
            ssize_t n = recv(peer[index], chunk, sizeof chunk, 0);
            if (n <= 0) return "";
            buffer[index].append(chunk, size_t(n));
        }
    }
    bool silent(int index) { return reply(index, 0).empty(); }
    // Reading 0 bytes means the other end has closed. A waiting byte would be read instead and
    // give false, so pending replies have to be fetched with reply() first.
    bool peerClosed(int index) {
        char byte;
        pollfd p{peer[index], POLLIN, 0};
        return poll(&p, 1, 1000) == 1 && recv(peer[index], &byte, 1, MSG_DONTWAIT) == 0;
    }

    int peer[MAX_SLOTS] = {};
    std::string buffer[MAX_SLOTS];

public:
    UploadUnit() {
        // The initializer fills the array with 0, which is a valid descriptor. TearDown closes
        // each entry that is not negative and would then close standard input.
        for (int& fd : peer) fd = -1;
    }
};

}  // namespace

TEST(DecodeChunkData, StrictBase64) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    // No value means the text is refused. In "QR==" the letters stand for 16 and 17, in bits
    // 010000 and 010001: the first eight bits are "A" and the last four are dropped. Empty text is
    // refused too, so an accepted chunk carries at least one byte.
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
    // As 7 is odd, each run of 256 steps produces every byte value once. 2600 is 866 groups of
    // three and 2 bytes over, so the text also ends in padding.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + 3);
    EXPECT_EQ(decodeChunkData(qt::base64Encode(bytes)), bytes);
}

TEST(SafeNamePart, KeepsNamesInsideTheFolder) {
    struct Case {
        const char* text;
        size_t maxLength;
        const char* safe;
    };
    // Bytes outside the accepted set become "_" one by one, so the two bytes of the "ë" give two.
    // Then leading dots go: "../../etc/passwd" turns into ".._.._etc_passwd" and then
    // "_.._etc_passwd". If nothing is left, the result is "x".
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
    // The function just answers whether a start is allowed; the caller has to record it. After the
    // loop the entry holds the twelve times 1000 to 1011.
    for (uint64_t k = 0; k < 12; ++k) {
        ASSERT_TRUE(uploadRateAllows(entry, 1000 + k));
        entry.startTimes.push_back(1000 + k);
    }
    EXPECT_FALSE(uploadRateAllows(entry, 1000 + 3600000));  // exactly an hour still counts
    EXPECT_TRUE(uploadRateAllows(entry, 1000 + 3600001));
    // The allowed call removed the expired time 1000 and added nothing, so 12 - 1 = 11 remain and
    // 1001 is the oldest.
    EXPECT_EQ(entry.startTimes.size(), 11u);
    EXPECT_EQ(entry.startTimes.front(), 1001u);

    ActiveUpload upload;
    upload.lastActivityMs = 5000;
    EXPECT_FALSE(uploadStalled(upload, 5000 + 60000));
    EXPECT_TRUE(uploadStalled(upload, 5000 + 60001));
    // In unsigned milliseconds 4000 - 5000 would wrap round to an enormous age, so this order of
    // times needs care in the function.
    EXPECT_FALSE(uploadStalled(upload, 4000));  // a clock read before the last chunk
}

TEST(UploadRules, CloseReportsBytesThatNeverReachedTheDisk) {
    // /dev/full takes buffered bytes happily and fails only when they are flushed.
    FILE* full = fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    ASSERT_EQ(fwrite("ABC", 1, 3, full), 3u);
    // All three bytes were accepted above, so the result of closing is the one place where this
    // loss shows.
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
    // The time is a parameter, which makes the text repeatable. Month, day and clock fields are
    // filled to two digits: 3 becomes 03.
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
    // Empty texts keep their lines, so the layout stays the same. The number of file lines follows
    // fileCount: the second entry is still in the array but is no longer printed.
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
    // Each replaced byte gives one "?", so the length stays the same. In the third name the escape
    // byte gives the first "?", "[2J" stays, and tab, carriage return, 0x7f, 0x01 and the zero
    // byte give the next five before the "Z".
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
        // The texts players write as lines keep their line feeds and tabs, nothing else.
        {"Ann", "mod 0.9\tbeta\r\nsecond\x1b[2J", "two\nlines\tand a tab\r\x07"s + '\0',
         "player   : Ann\naddress  : 203.0.113.7\ninfo     : mod 0.9\tbeta?\nsecond?[2J\n"
         "file     : f0_a.log (5 bytes)\n\nthe player's description:\ntwo\nlines\tand a tab???\n"},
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
        // Calls that follow links report a link without a target as absent, so the check has to
        // see the link itself.
        case DANGLING_LINK: ASSERT_EQ(symlink("/nonexistent/qorn", path.c_str()), 0); break;
        }
        EXPECT_EQ(chooseFolderName(root, base), base + "_2") << kind;
        // Each entry is removed again, so the next kind is tested with everything else free.
        if (kind == FOLDER || kind == WORKING_FOLDER) rmdir(path.c_str());
        else unlink(path.c_str());
    }
    mkdir((root + "/" + base).c_str(), 0750);
    EXPECT_EQ(chooseFolderName(root, base), base + "_2");
    // With the plain name this takes everything up to "_97", so the search has to walk to "_98".
    for (int n = 2; n <= 97; ++n) mkdir((root + "/" + base + "_" + std::to_string(n)).c_str(), 0750);
    EXPECT_EQ(chooseFolderName(root, base), base + "_98");
    mkdir((root + "/" + base + "_98").c_str(), 0750);
    EXPECT_EQ(chooseFolderName(root, base), base + "_99");
    mkdir((root + "/" + base + "_99").c_str(), 0750);
    // The function can therefore return a name that is in use, and its caller must cope with that;
    // EveryNameTakenIsRefusedAtTheStart covers that side.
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
    // The accepted starts lie at t0 + 1, t0 + 1001 and so on to t0 + 11001. The first is now
    // exactly 3600000 ms old and still counts, so there are twelve.
    beginUploadAt(ann, one, t0 + 3600001);  // one hour after the first exactly
    EXPECT_EQ(reply(ann), error("too many uploads from this address -- try again later", "limit"));
    // One millisecond later the first start has expired, which leaves eleven and room for this
    // one.
    beginUploadAt(ann, one, t0 + 3600002);
    EXPECT_EQ(reply(ann), READY);
    abandonUpload(ann, "test");
    // The upload just accepted made it twelve again, and the next to expire is the start at t0 +
    // 1001.
    beginUploadAt(ann, one, t0 + 3600003);
    EXPECT_EQ(reply(ann), error("too many uploads from this address -- try again later", "limit"));

    // The history is per address text: another peer is unaffected.
    int bob = connect("Bob", "203.0.113.8");
    beginUploadAt(bob, one, t0 + 3600003);
    EXPECT_EQ(reply(bob), READY);
    // The abandoned uploads left no folders behind, so what remains is the working folder of Bob's
    // upload.
    EXPECT_EQ(qt::listDir(config.logFolder).size(), 1u);
}

TEST_F(UploadUnit, LimitsAreTestedBeforeTheRequest) {
    int ann = connect("Ann", "203.0.113.7");
    int bob = connect("Bob", "203.0.113.8");
    json one = beginMessage({{"a.log", 10}});
    // Uses up Ann's allowance for the hour, so that her next request meets the rate limit.
    for (uint64_t k = 0; k < 12; ++k) {
        beginUploadAt(ann, one, 1000 + k);
        ASSERT_EQ(reply(ann), READY);
        abandonUpload(ann, "test");
    }
    // The store is full on disk: the re-read of a full store finds it full too.
    for (int i = 0; i < 3000; ++i) mkdir((config.logFolder + "/old_" + std::to_string(i)).c_str(), 0750);
    countStoredUploads();
    // The list of files is a string, which is an error of its own. Getting the answer about a
    // limit instead shows that the request's content had not been judged yet. Ann is over both
    // limits and hears of the rate, so that one is tested before the store.
    const json malformed = {{"t", "logbegin"}, {"files", "none"}};
    beginUploadAt(ann, malformed, 2000);  // at the rate limit and the store is full
    EXPECT_EQ(reply(ann), error("too many uploads from this address -- try again later", "limit"));
    beginUploadAt(bob, malformed, 2000);
    EXPECT_EQ(reply(bob), error("the server's log storage is full", "full"));

    // Uploads in progress hold a place each: at 2998 saved, two may run at once.
    for (int i = 2998; i < 3000; ++i) rmdir((config.logFolder + "/old_" + std::to_string(i)).c_str());
    // The folders were removed without the server's knowledge, so its running count has to be
    // taken again from the disk.
    countStoredUploads();
    ASSERT_EQ(storedUploadCount, 2998);
    // 2998 saved and Bob's upload make 2999, and Cat's below makes 3000. That leaves no place for
    // Dan until Cat's upload is abandoned.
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
    abandonUpload(cat, "test");  // its place is free again
    beginUploadAt(dan, one, 2000);
    EXPECT_EQ(reply(dan), READY);
    // The 2998 old folders and the working folders of Bob and Dan.
    EXPECT_EQ(qt::listDir(config.logFolder).size(), 3000u);
}

TEST_F(UploadUnit, AcceptedRequestIsRecordedAsSent) {
    int zoe = connect("Zo\xc3\xab", "203.0.113.7");
    json message = beginMessage({{"a.log", 5}, {"a.log", 16777216}, {"../x", 1}});
    message["desc"] = std::string(2000, 'd');
    // 299 + 2 = 301 bytes, one over the limit. The cut counts bytes, not letters, so the first
    // half of the last letter stays at the end.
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
    // Written in a hidden working folder; the final one appears only when complete.
    EXPECT_EQ(upload.workingPath, config.logFolder + "/.incoming-" + upload.folderName);
    EXPECT_EQ(qt::listDir(config.logFolder), std::vector<std::string>{".incoming-" + upload.folderName});
    // Just the first of the three files exists at the start.
    EXPECT_EQ(qt::listDir(upload.workingPath), std::vector<std::string>{"f0_a.log"});
    struct stat info;
    ASSERT_EQ(stat(upload.workingPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0750u);
    // It holds its declared bytes and its info.txt in reserve.
    EXPECT_EQ(upload.storeBytes, 5u + 16777216u + 1u + describeUpload(upload, localNow()).size());
}

TEST_F(UploadUnit, StallDropsThePeerOnlyAfterSixtySeconds) {
    int ann = connect("Ann", "203.0.113.7");
    const uint64_t t0 = 5000;
    beginUploadAt(ann, beginMessage({{"a.log", 5}}), t0);
    ASSERT_EQ(reply(ann), READY);
    // A chunk every 59 seconds keeps it alive, and only accepted chunks count.
    uint64_t now = t0;
    // Each round checks at an age of 59000 ms, under the limit, and the accepted chunk then starts
    // the time anew. Four rounds bring 4 of the 5 bytes, so the upload is still open afterwards.
    for (int k = 0; k < 4; ++k) {
        checkStalledUploads(now + 59000);
        now += 59000;
        acceptChunkAt(ann, chunkMessage("A"), now);
        ASSERT_TRUE(slots[ann].inUse);
        ASSERT_TRUE(silent(ann));
    }
    // The data is a number instead of text. That ends the upload, but the connection stays and can
    // begin another one.
    acceptChunkAt(ann, json{{"t", "logchunk"}, {"d", 5}}, now + 1000);
    EXPECT_EQ(reply(ann), error("bad log chunk"));
    EXPECT_FALSE(slots[ann].upload);
    EXPECT_TRUE(slots[ann].inUse);

    beginUploadAt(ann, beginMessage({{"a.log", 1}}), now);
    ASSERT_EQ(reply(ann), READY);
    // All bytes are there, yet without logend the upload is still in progress and the time limit
    // goes on, counted from this last chunk.
    acceptChunkAt(ann, chunkMessage("A"), now + 10);  // complete, waiting for logend
    checkStalledUploads(now + 10 + 60000);
    EXPECT_TRUE(silent(ann));
    // Copied now because the upload is gone after the drop. This is the path of the final folder,
    // which must not exist at the end.
    std::string folder = slots[ann].upload->folderPath;
    int32_t serial = slots[ann].serial;
    checkStalledUploads(now + 10 + 60001);
    EXPECT_EQ(reply(ann), error("the upload stalled -- dropping it"));
    EXPECT_TRUE(peerClosed(ann));
    // Compares the serial too, so an index already taken by a later connection would not count as
    // Ann's.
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
    // Ann has been idle for 79000 ms and is dropped, Bob for 50000 ms and is kept. Cat has no
    // upload that could stall.
    checkStalledUploads(80000);
    EXPECT_EQ(reply(ann), error("the upload stalled -- dropping it"));
    EXPECT_FALSE(slots[ann].inUse);
    EXPECT_TRUE(slots[bob].inUse && slots[bob].upload);
    EXPECT_TRUE(slots[cat].inUse);
    EXPECT_TRUE(silent(bob));
    EXPECT_TRUE(silent(cat));
}

TEST_F(UploadUnit, FullStoreIsReReadAtMostOnceAMinute) {
    // One saved upload of 1 MB fills a 1 MB store.
    config.logsMaxMb = 1;
    std::string old = config.logFolder + "/20240101-000000_Old_203.0.113.1";
    ASSERT_EQ(mkdir(old.c_str(), 0750), 0);
    FILE* bytes = fopen((old + "/f0_a.log").c_str(), "wb");
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(fwrite(std::string(1048576, 'x').data(), 1, 1048576, bytes), 1048576u);
    fclose(bytes);
    // Takes over what is on disk. The sum equals the file's size, 1048576 bytes, so the folder
    // itself adds nothing and the quota of 1 MB is met exactly.
    countStoredUploads();
    ASSERT_EQ(storedUploadBytes, 1048576u);

    int ann = connect("Ann", "203.0.113.7");
    const std::string full = error("the server's log storage is full", "full");
    const uint64_t t0 = 50'000;
    json one = beginMessage({{"a.log", 10}});
    struct Step {
        uint64_t at;
        bool removeOld;  // the operator deletes the old folder just before
        std::string reply;
    };
    // The two refusals in between do not restart the minute: it runs from the re-read at t0, or
    // the last step would be refused as well.
    const Step steps[] = {
        {t0, false, full},           // looks full: re-read, and it is
        {t0 + 1, true, full},        // room on disk, but the last re-read is too recent
        {t0 + 59'999, false, full},
        {t0 + 60'000, false, READY}, // a minute on, the re-read finds the room
    };
    for (const Step& step : steps) {
        if (step.removeOld) qt::removeTree(old);
        beginUploadAt(ann, one, step.at);
        EXPECT_EQ(reply(ann), step.reply) << step.at - t0;
    }
    // Ann's upload is running, but the sums cover saved uploads; one in progress is accounted for
    // through its own reserve.
    EXPECT_EQ(storedUploadCount, 0);
    EXPECT_EQ(storedUploadBytes, 0u);
}

TEST_F(UploadUnit, UploadsInProgressCannotTogetherPassTheQuota) {
    config.logsMaxMb = 1;
    int ann = connect("Ann", "203.0.113.7");
    int bob = connect("Bob", "203.0.113.8");
    const std::string full = error("the server's log storage is full", "full");
    json big = beginMessage({{"a.log", 600000}});
    beginUploadAt(ann, big, 1000);
    ASSERT_EQ(reply(ann), READY);
    beginUploadAt(bob, big, 1000);  // 2 x 600000 would pass 1048576
    EXPECT_EQ(reply(bob), full);
    // What is left after Ann's reserve (files and info.txt) fits, one byte more does not.
    uint64_t left = 1048576 - slots[ann].upload->storeBytes;
    // info.txt's length depends on the size's digits: measure it with six of them.
    beginUploadAt(bob, beginMessage({{"b.log", 100000}}), 1001);
    ASSERT_EQ(reply(bob), READY);
    // What remains beside the 100000 declared bytes is the reserve for info.txt.
    uint64_t infoBytes = slots[bob].upload->storeBytes - 100000;
    abandonUpload(bob, "test");
    // The measured length holds for sizes of six digits. The two bounds make sure that the exact
    // fit and the size one byte above it both have six.
    ASSERT_GE(left - infoBytes, 100000u);
    ASSERT_LT(left - infoBytes, 999999u);
    beginUploadAt(bob, beginMessage({{"b.log", int64_t(left - infoBytes)}}), 1002);
    EXPECT_EQ(reply(bob), READY);
    abandonUpload(bob, "test");
    beginUploadAt(bob, beginMessage({{"b.log", int64_t(left - infoBytes + 1)}}), 1003);
    EXPECT_EQ(reply(bob), full);
    abandonUpload(ann, "test");  // its reserve goes with it
    // Bob's request for 600000 bytes, refused at the start of the test, now fits because nothing
    // else holds a reserve.
    beginUploadAt(bob, big, 1004);
    EXPECT_EQ(reply(bob), READY);
}

TEST_F(UploadUnit, SavedUploadAddsItsFilesAndInfoToTheSums) {
    int ann = connect("Ann", "203.0.113.7");
    json message = beginMessage({{"a.log", 3}, {"b.log", 2}});
    message["desc"] = "two\nlines";
    beginUploadAt(ann, message, 1000);
    ASSERT_EQ(reply(ann), READY);
    // Read before the upload is finished, as the slot no longer holds it afterwards.
    uint64_t reserved = slots[ann].upload->storeBytes;
    // A chunk does not name its file. The three bytes complete a.log, so the next two go to b.log.
    acceptChunkAt(ann, chunkMessage("abc"), 1001);
    acceptChunkAt(ann, chunkMessage("de"), 1002);
    finishUpload(ann, json{{"t", "logend"}});
    std::string saved = reply(ann);
    ASSERT_EQ(saved.rfind(R"({"id":")", 0), 0u) << saved;
    EXPECT_EQ(storedUploadCount, 1);
    EXPECT_EQ(storedUploadBytes, reserved);  // the reserve was exact
    // What a re-read finds agrees with the running sums.
    StoreUse onDisk = readStore(config.logFolder);
    EXPECT_EQ(onDisk.uploads, 1);
    EXPECT_EQ(onDisk.bytes, reserved);
    std::string id = json::parse(saved)["id"];
    // The id in the reply is the name of the saved folder. It is the one entry left, so the hidden
    // working folder has gone.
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
        abandonUpload(peer, "test");
        // Frees the slot, so all fifty rounds can share one index while their addresses differ.
        disconnectSlot(peer);
    }
    EXPECT_EQ(uploadHistory.size(), 50u);
    int ann = connect("Ann", "203.0.113.7");
    // An hour after the first 25: theirs have passed, the others' have not.
    beginUploadAt(ann, json{{"t", "logbegin"}}, t0 + 24 + 3600001);
    EXPECT_EQ(reply(ann), error("an upload carries 1 to 4 files"));
    // A start at t0 + k is now 3600001 + 24 - k ms old, which is over an hour for k up to 24. That
    // removes 25 of the 50 addresses. Ann has an entry although her request was refused.
    EXPECT_EQ(uploadHistory.size(), 26u);  // 25 left, and Ann's empty entry
    for (const UploadHistoryEntry& entry : uploadHistory) EXPECT_NE(entry.address, "198.51.100.24");
    // Now the youngest start, at t0 + 49, is 3600001 ms old. Entries without any start, such as
    // Ann's, go as well.
    pruneUploadHistory(t0 + 49 + 3600001);
    EXPECT_TRUE(uploadHistory.empty());
}

TEST_F(UploadUnit, EveryNameTakenIsRefusedAtTheStart) {
    // Every name the upload could get in the next few seconds is taken, "_99" too.
    time_t now = time(nullptr);
    // The folder name comes from the real clock, not from the time passed in. Five seconds are
    // covered, each with the plain name and "_2" to "_99", so the request below must come within
    // about three seconds.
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
    EXPECT_FALSE(slots[ann].upload);
    EXPECT_EQ(qt::listDir(config.logFolder).size(), before);  // no working folder either
}
