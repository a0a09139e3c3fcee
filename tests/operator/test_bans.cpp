// The ban rules as pure functions with the clock passed in: ranges, durations, the
// list, the file's lines, and the atomic write.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "operator/admin.h"
#include "operator/bans.h"
#include "tests/support/harness.h"

namespace {

// Serves as the fixed "now" of the tests; other moments are written as T0 plus seconds, so T0 +
// 3600 must print as 09:00:00Z on the same day.
constexpr int64_t T0 = 1797667200;  // 2026-12-19T08:00:00Z

Ban makeBan(const char* range, int64_t until, const char* reason = "") {
    Ban ban;
    EXPECT_TRUE(parseRange(range, ban.network, ban.bits)) << range;
    ban.forever = until == BAN_FOREVER;
    ban.until = ban.forever ? 0 : until;
    ban.added = T0;
    snprintf(ban.reason, sizeof ban.reason, "%s", reason);
    return ban;
}

TEST(BanRanges, ParsedNormalisedAndShown) {
    struct Case {
        const char* text;
        bool ok;
        const char* shown;  // rangeText of the result
    } cases[] = {
        {"203.0.113.7", true, "203.0.113.7"},
        {"203.0.113.7/32", true, "203.0.113.7"},
        {"203.0.113.7/24", true, "203.0.113.0/24"},
        {"10.20.30.40/8", true, "10.0.0.0/8"},
        {"0.0.0.0/0", true, "0.0.0.0/0"},
        {"127.0.0.2/31", true, "127.0.0.2/31"},
        {"203.0.113.7/33", false, ""},
        {"203.0.113.7/", false, ""},
        {"203.0.113.7/-1", false, ""},
        {"203.0.113.7/ 8", false, ""},
        {"203.0.113", false, ""},
        {"10.1", false, ""},
        {"256.0.0.1", false, ""},
        {"example.org", false, ""},
        {"::1", false, ""},
        {"", false, ""},
        {" 1.2.3.4", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t network = 1;
        uint8_t bits = 7;
        ASSERT_EQ(parseRange(c.text, network, bits), c.ok);
        if (c.ok) {
            EXPECT_EQ(rangeText(network, bits), c.shown);
        }
    }
    uint32_t network;
    uint8_t bits;
    ASSERT_TRUE(parseRange("127.0.0.2/31", network, bits));
    EXPECT_FALSE(rangeCovers(network, bits, 0x7F000001));  // 127.0.0.1
    EXPECT_TRUE(rangeCovers(network, bits, 0x7F000002));
    EXPECT_TRUE(rangeCovers(network, bits, 0x7F000003));
    EXPECT_FALSE(rangeCovers(network, bits, 0x7F000004));
    ASSERT_TRUE(parseRange("0.0.0.0/0", network, bits));
    // With a prefix of 0 no bit is compared, so even the highest address is covered. That length
    // is an edge case for a mask made by shifting, since shifting a 32-bit value by 32 is
    // undefined in C++.
    EXPECT_TRUE(rangeCovers(network, bits, 0xFFFFFFFF));
}

// Text is written in the largest unit that divides the seconds evenly: 7d becomes 1w and 120m
// becomes 2h, but 90 seconds is no whole number of minutes and stays 90s, and 3650 days is no
// whole number of weeks and stays in days. The limit is inclusive, so 3650d is taken and 3651d is
// refused.
TEST(BanDurations, ReadAndWritten) {
    struct Case {
        const char* text;
        bool ok;
        int64_t seconds;
        const char* shown;
    } cases[] = {
        {"90s", true, 90, "90s"},      {"30m", true, 1800, "30m"},     {"1h", true, 3600, "1h"},
        {"7d", true, 604800, "1w"},    {"2w", true, 1209600, "2w"},    {"120m", true, 7200, "2h"},
        {"forever", true, BAN_FOREVER, "forever"},
        {"3650d", true, MAX_BAN_SECONDS, "3650d"},
        {"3651d", false, 0, ""},       {"0s", false, 0, ""},          {"1y", false, 0, ""},
        {"h", false, 0, ""},           {"1", false, 0, ""},           {"-1h", false, 0, ""},
        {"1.5h", false, 0, ""},        {"1H", false, 0, ""},          {"999999999w", false, 0, ""},
        {"", false, 0, ""},            {"Forever", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int64_t seconds = 0;
        ASSERT_EQ(parseDuration(c.text, seconds), c.ok);
        // After a refusal only the return value counts; what is left in seconds is not part of the
        // contract tested here.
        if (!c.ok) continue;
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_EQ(durationText(seconds), c.shown);
    }
}

TEST(BanTimes, UtcRoundTripAndRefusals) {
    EXPECT_EQ(utcText(T0), "2026-12-19T08:00:00Z");
    int64_t back = 0;
    ASSERT_TRUE(parseUtc("2026-12-19T08:00:00Z", back));
    EXPECT_EQ(back, T0);
    // The shape alone is not enough: April has 30 days and no day has an hour 25, so fields out of
    // range must be refused rather than rolled over into the next day or month. The space for T,
    // the missing Z and the numeric offset show that exactly one spelling is read.
    for (const char* bad : {"2026-04-31T08:00:00Z", "2026-12-19 08:00:00Z", "2026-12-19T08:00:00", "2026-12-19T08:00:00+01",
                            "2026-12-19T25:00:00Z", "tomorrow", ""}) {
        EXPECT_FALSE(parseUtc(bad, back)) << bad;
    }
}

TEST(BanReasons, OneCleanLineOfBoundedLength) {
    // Carriage return and line feed each become one space, hence the two spaces in the middle,
    // while blanks at both ends are trimmed. A reason must stay on one line because the ban file
    // holds one ban per line.
    EXPECT_EQ(cleanReason("  flooding\r\nthe lobby\t "), "flooding  the lobby");
    EXPECT_EQ(cleanReason("\x01\x7f"), "");
    std::string longText(200, 'x');
    EXPECT_EQ(cleanReason(longText).size(), MAX_BAN_REASON);
    // 119 bytes and a two-byte letter: the letter would be cut in half, so it goes.
    std::string cut = std::string(119, 'a') + "\xc3\xa9";
    EXPECT_EQ(cleanReason(cut), std::string(119, 'a'));
}

TEST(BanList, AddReplaceCoverExpireAndRemove) {
    BanList list;
    // putBan returns the index at which the ban now stands: a new range is appended, a known one
    // keeps its place.
    EXPECT_EQ(putBan(list, makeBan("203.0.113.0/24", T0 + 60, "first")), 0);
    EXPECT_EQ(putBan(list, makeBan("198.51.100.7", BAN_FOREVER)), 1);
    // The count is set by hand here so that the replacement below has something to carry over;
    // makeBan leaves it alone.
    list.entries[0].refused = 5;
    // The same range again replaces the ban and keeps its refusal count.
    EXPECT_EQ(putBan(list, makeBan("203.0.113.9/24", T0 + 120, "second")), 0);
    EXPECT_EQ(list.count, 2);
    EXPECT_STREQ(list.entries[0].reason, "second");
    EXPECT_EQ(list.entries[0].refused, 5u);

    // Addresses are passed as plain numbers with the first octet highest: CB.00.71.05 is
    // 203.0.113.5. The result is the index of the covering ban, or -1 for none.
    EXPECT_EQ(coveringBan(list, 0xCB007105, T0), 0);           // 203.0.113.5
    EXPECT_EQ(coveringBan(list, 0xC6336407, T0 + 999999), 1);  // 198.51.100.7, forever
    EXPECT_EQ(coveringBan(list, 0xC6336408, T0), -1);
    // A ban ends at its time exactly.
    EXPECT_EQ(coveringBan(list, 0xCB007105, T0 + 119), 0);
    // The replaced ban runs until T0 + 120 and is live only while now is less than that, so 119 is
    // still covered and 120 is not.
    EXPECT_EQ(coveringBan(list, 0xCB007105, T0 + 120), -1);

    std::string ended;
    // dropEnded uses the same boundary as coveringBan, returns how many bans it removed and adds
    // one line with the range of each to the string.
    EXPECT_EQ(dropEnded(list, T0 + 119, &ended), 0);
    EXPECT_EQ(dropEnded(list, T0 + 120, &ended), 1);
    EXPECT_EQ(ended, "203.0.113.0/24\n");
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(findBan(list, 0xC6336407, 32), 0);
    removeBan(list, 0);
    EXPECT_EQ(list.count, 0);

    // Each ban gets a network of its own, so none replaces another and the returned index must
    // climb by one until the table is full.
    for (int i = 0; i < MAX_BANS; ++i) {
        Ban ban;
        ban.network = uint32_t(i);
        ASSERT_EQ(putBan(list, ban), i);
    }
    Ban more;
    more.network = 0x0A000000;
    // A full table refuses a new range with -1, so callers must check the result before using it
    // as an index.
    EXPECT_EQ(putBan(list, more), -1);
}

TEST(BanFile, LinesRoundTripAndDamageIsSkippedAndCounted) {
    Ban timed = makeBan("203.0.113.0/24", T0 + 3600, "flooding the lobby");
    Ban forever = makeBan("198.51.100.7", BAN_FOREVER);
    // The fields are range, end, time of making and reason, separated by one space. The reason
    // comes last because it may hold spaces itself.
    EXPECT_EQ(banLine(timed), "203.0.113.0/24 2026-12-19T09:00:00Z 2026-12-19T08:00:00Z flooding the lobby");
    // With an empty reason the line ends after the time of making, without a trailing space.
    EXPECT_EQ(banLine(forever), "198.51.100.7 forever 2026-12-19T08:00:00Z");

    BanList list;
    putBan(list, timed);
    putBan(list, forever);
    std::string text = banFileText(list);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // "# ".
    EXPECT_EQ(text.rfind("# ", 0), 0u);
    BanList back;
    BanFileReport report = parseBanFile(text, T0, back);
    EXPECT_EQ(report.loaded, 2);
    EXPECT_EQ(report.ignored, 0);
    ASSERT_EQ(back.count, 2);
    EXPECT_EQ(banLine(back.entries[0]), banLine(timed));
    EXPECT_EQ(banLine(back.entries[1]), banLine(forever));

    // An hour later the timed ban has ended: it is dropped without a complaint.
    report = parseBanFile(text, T0 + 3600, back);
    EXPECT_EQ(report.loaded, 1);
    EXPECT_EQ(report.ignored, 0);

    // Comments and blank lines are neither loaded nor ignored, yet they count in the line numbers:
    // the first bad line is the fourth of the file although it is only the second that is meant as
    // a ban.
    std::string damaged =
        "# comment\n"
        "\n"
        "10.0.0.0/8 forever 2026-12-19T08:00:00Z ok\n"
        "10.0.0.0/8 someday 2026-12-19T08:00:00Z\n"         // line 4: not a time
        "10.0.0.0/40 forever 2026-12-19T08:00:00Z\n"        // line 5: not a range
        "\x01\x02\xff garbage\n"                            // line 6
        "10.1.0.0/16 forever\n"                             // line 7: no time of making, which may be left out
        "  \r\n"
        "192.0.2.1 forever 2026-12-19T08:00:00Z\r\n";       // Windows line ends are fine
    report = parseBanFile(damaged, T0, back);
    EXPECT_EQ(report.loaded, 3);
    EXPECT_EQ(report.ignored, 3);
    EXPECT_EQ(report.firstIgnored, 4);
    EXPECT_STREQ(back.entries[0].reason, "ok");
    EXPECT_EQ(rangeText(back.entries[1].network, back.entries[1].bits), "10.1.0.0/16");
    EXPECT_FALSE(back.entries[1].addedKnown);
    EXPECT_EQ(rangeText(back.entries[2].network, back.entries[2].bits), "192.0.2.1");

    // Valid bans beyond what the list may hold are counted apart: the file is then
    // refused whole, never taken in part.
    std::string many;
    for (int i = 0; i < 8; ++i) many += "10.0.0." + std::to_string(i) + " forever 2026-12-19T08:00:00Z\n";
    // With a limit of 5, the eight valid bans split into 5 loaded and 3 beyond. Reading goes on
    // past the limit, so the junk line at the end is still counted as ignored.
    report = parseBanFile(many + "junk\n", T0, back, 5);
    EXPECT_EQ(report.loaded, 5);
    EXPECT_EQ(report.beyond, 3);
    EXPECT_EQ(report.ignored, 1);
    EXPECT_EQ(banFileRefusal(report, 5), "holds 3 ban(s) more than the 5 the server holds");
    // Eight bans with a limit of 8 fill the list exactly, which is no reason to refuse the file;
    // an empty text from banFileRefusal means accepted.
    report = parseBanFile(many, T0, back, 8);
    EXPECT_EQ(report.beyond, 0);
    EXPECT_EQ(banFileRefusal(report, 8), "");
}

// The largest file a start reads, filled with the shortest distinct ban lines there
// are, fits the table whole.
TEST(BanFile, TheLargestFileTheServerReadsFitsTheTable) {
    std::string text;
    BanList list;
    for (uint32_t a = 0; ; ++a) {
        std::string line = std::to_string(a >> 24 & 255) + "." + std::to_string(a >> 16 & 255) + "." +
                           std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255) + " forever\n";
        // Stops before the line that would push the text over the limit, so the text never exceeds
        // what readBanFile accepts.
        if (text.size() + line.size() > MAX_BAN_FILE) break;
        text += line;
    }
    BanFileReport report = parseBanFile(text, T0, list);
    EXPECT_EQ(report.beyond, 0);
    EXPECT_EQ(report.ignored, 0);
    EXPECT_GT(report.loaded, 50000);
    EXPECT_LE(report.loaded, MAX_BANS);
    // Bans keep the order of the file, and address number n was written as line n counted from 0,
    // so index and address are equal. The last line loaded must be found and the next number must
    // not.
    EXPECT_EQ(findBan(list, 0x00000005, 32), 5);
    EXPECT_EQ(coveringBan(list, uint32_t(report.loaded - 1), T0), report.loaded - 1);
    EXPECT_EQ(coveringBan(list, uint32_t(report.loaded), T0), -1);
    BanList again;
    EXPECT_EQ(parseBanFile(banFileText(list), T0, again).loaded, report.loaded);
}

// The index finds the same ban a walk of the list would: the first live one in the
// list's order, whatever the prefix lengths, through replacements and removals.
TEST(BanList, TheIndexAnswersAsAWalkOfTheListWould) {
    BanList list;
    putBan(list, makeBan("10.1.2.0/24", T0 + 60, "timed"));   // 0
    putBan(list, makeBan("10.0.0.0/8", BAN_FOREVER, "wide"));  // 1
    putBan(list, makeBan("10.1.2.3", BAN_FOREVER, "one"));     // 2
    putBan(list, makeBan("192.0.2.0/31", BAN_FOREVER));        // 3
    putBan(list, makeBan("128.0.0.0/1", T0 + 10));            // 4
    struct Case {
        const char* address;
        int64_t now;
        int first;  // coveringBan, -1 for none
    } cases[] = {
        {"10.1.2.3", T0, 0},       {"10.1.2.3", T0 + 60, 1},  {"10.9.9.9", T0, 1},  {"192.0.2.1", T0, 3},
        {"192.0.2.2", T0, 4},      {"192.0.2.2", T0 + 10, -1}, {"11.0.0.1", T0, -1}, {"200.1.1.1", T0 + 9, 4},
    };
    // Serves as the slow reference answer. It captures the list by reference, so it sees each
    // later change and needs no expected values of its own.
    auto walk = [&](uint32_t address, int64_t now) {
        for (int i = 0; i < list.count; ++i)
            if (banLive(list.entries[size_t(i)], now) &&
                rangeCovers(list.entries[size_t(i)].network, list.entries[size_t(i)].bits, address))
                return i;
        return -1;
    };
    // Compares with walk and not with the column of expected indexes, since those hold only for
    // the list as first built and shift with the first removal.
    auto check = [&](const char* when) {
        for (const Case& c : cases) {
            uint32_t address = 0;
            uint8_t bits = 0;
            ASSERT_TRUE(parseRange(c.address, address, bits));
            EXPECT_EQ(coveringBan(list, address, c.now), walk(address, c.now)) << when << " " << c.address;
        }
    };
    for (const Case& c : cases) {
        uint32_t address = 0;
        uint8_t bits = 0;
        parseRange(c.address, address, bits);
        EXPECT_EQ(coveringBan(list, address, c.now), c.first) << c.address << " at +" << c.now - T0;
    }
    // Taking out entry 0 moves all the others down by one, so an index that still kept old
    // positions would answer with the wrong ban here.
    removeBan(list, 0);
    check("after a removal");
    putBan(list, makeBan("10.1.2.0/24", BAN_FOREVER));
    check("after an addition");
    EXPECT_EQ(dropEnded(list, T0 + 10), 1);
    check("after the timed ban ended");
    EXPECT_EQ(findBan(list, 0x0A000000, 8), 0);
    EXPECT_EQ(findBan(list, 0x0A000000, 9), -1);
}

// A reading is of one whole file: a file whose size is not what was read (as one
// that is rewritten while it is read) is read again, then refused.
TEST(BanFile, AReadingIsOfTheWholeFileOrNothing) {
    // Starts with old content to prove that a failed reading empties the text, so a caller cannot
    // mistake stale content for the file.
    std::string text = "left over";
    int error = 0;
    EXPECT_FALSE(readBanFile("/proc/self/stat", text, error));  // its size says 0, its reading never does
    EXPECT_EQ(error, EAGAIN);
    EXPECT_EQ(text, "");
    EXPECT_EQ(banReadFailure(EAGAIN), "kept changing while it was read");
    EXPECT_EQ(banReadFailure(EFBIG), "is over 1048576 bytes");
    EXPECT_EQ(banReadFailure(ENOENT), "is missing");
    EXPECT_EQ(banReadFailure(EACCES), "cannot be read (error 13)");
}

// A save writes the link's target, wherever the chain of links ends.
TEST(BanFile, ASaveFollowsALinkToItsTargetAndKeepsTheLink) {
    std::string dir = qt::makeTempDir();
    mkdir((dir + "/etc").c_str(), 0700);
    // A relative link is resolved from the folder the link is in, not from the working directory.
    // Its target does not exist yet, which symlink allows; the save through this link creates it.
    ASSERT_EQ(symlink("etc/bans.txt", (dir + "/first").c_str()), 0);
    // Adds a second step with an absolute path, so both kinds of link occur in one chain.
    ASSERT_EQ(symlink((dir + "/first").c_str(), (dir + "/second").c_str()), 0);
    struct Case {
        std::string path, target;
    } cases[] = {
        {dir + "/plain.txt", dir + "/plain.txt"},
        {dir + "/first", dir + "/etc/bans.txt"},
        {dir + "/second", dir + "/etc/bans.txt"},
    };
    int error = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(banFileTarget(c.path), c.target);
        EXPECT_EQ(banSaveFault(c.path), "");
        // Each case writes its own path as content, so finding it in the target proves that this
        // save arrived there and not an earlier one.
        ASSERT_TRUE(writeBanFile(c.path, c.path + "\n", error)) << error;
        EXPECT_EQ(qt::readFile(c.target), c.path + "\n");
    }
    struct stat info {};
    for (const char* link : {"/first", "/second"}) {
        // lstat looks at the link itself, where stat would follow it. A save that renamed its new
        // file over the link would leave a regular file here and cut the connection to the target.
        ASSERT_EQ(lstat((dir + link).c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode)) << link;
    }
    // Only the target may remain in its folder, so a temporary file left behind by any of the
    // saves would show up.
    EXPECT_EQ(qt::listDir(dir + "/etc"), std::vector<std::string>{"bans.txt"});
    ASSERT_EQ(symlink("nowhere/bans.txt", (dir + "/dangling").c_str()), 0);
    // banSaveFault finds the trouble without a write and names the resolved target, since the path
    // given to it would not show which folder is absent.
    EXPECT_EQ(banSaveFault(dir + "/dangling"),
              "there is no folder " + dir + "/nowhere (the link's target " + dir + "/nowhere/bans.txt)");
    mkdir((dir + "/folder").c_str(), 0700);
    EXPECT_EQ(banSaveFault(dir + "/folder"), "something that is not a file is in the way");
    qt::removeTree(dir);
}

TEST(BanFile, LivesInTheLogFoldersParent) {
    EXPECT_EQ(banFilePath("/var/lib/qorn_server/logs"), "/var/lib/qorn_server/qorn_bans.txt");
    // A slash at the end must not count as an empty last part, or the file would land inside the
    // log folder instead of beside it.
    EXPECT_EQ(banFilePath("/srv/qorn/qorn_logs/"), "/srv/qorn/qorn_bans.txt");
    EXPECT_EQ(banFilePath("/qorn_logs"), "/qorn_bans.txt");
    // A bare folder name has no parent part, so the result must stay relative; a leading slash
    // would move the file to the root.
    EXPECT_EQ(banFilePath("qorn_logs"), "qorn_bans.txt");
    EXPECT_EQ(banFilePath("data/logs"), "data/qorn_bans.txt");
}

TEST(BanFile, WrittenWholeThenRenamedAndReadBack) {
    std::string dir = qt::makeTempDir();
    std::string path = dir + "/qorn_bans.txt";
    int error = 0;
    std::string text;
    EXPECT_FALSE(readBanFile(path, text, error));
    EXPECT_EQ(error, ENOENT);
    ASSERT_TRUE(writeBanFile(path, "first\n", error));
    ASSERT_TRUE(writeBanFile(path, "second\n", error));
    ASSERT_TRUE(readBanFile(path, text, error));
    // The second save replaces the content whole; nothing of "first" may remain.
    EXPECT_EQ(text, "second\n");
    EXPECT_EQ(qt::listDir(dir), std::vector<std::string>{"qorn_bans.txt"});  // no temporary file left
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0007, 0u);  // never readable by others

    // The size limit is enforced by the reader: writeBanFile accepts one byte over MAX_BAN_FILE,
    // and readBanFile then refuses it with EFBIG.
    ASSERT_TRUE(writeBanFile(path, std::string(MAX_BAN_FILE + 1, '#'), error));
    EXPECT_FALSE(readBanFile(path, text, error));
    EXPECT_EQ(error, EFBIG);

    // A folder that cannot be written keeps the old file and says why.
    EXPECT_FALSE(writeBanFile(dir + "/missing/qorn_bans.txt", "x\n", error));
    EXPECT_EQ(error, ENOENT);
    qt::removeTree(dir);
}

TEST(BanRanges, OnlyExactRangesAreTakenAndARefusalSaysWhy) {
    struct Case {
        const char* text;
        const char* shown;  // rangeText of the range taken, or empty
        const char* why;    // the refusal, when refused
    } cases[] = {
        {"203.0.113.7", "203.0.113.7", ""},
        {"203.0.113.7/32", "203.0.113.7", ""},
        {"203.0.113.0/24", "203.0.113.0/24", ""},
        {"127.0.0.2/31", "127.0.0.2/31", ""},
        {"128.0.0.0/1", "128.0.0.0/1", ""},
        {"1.2.3.4/8", "", "1.2.3.4/8 is not a network: did you mean 1.0.0.0/8?"},
        {"203.0.113.7/24", "", "203.0.113.7/24 is not a network: did you mean 203.0.113.0/24?"},
        {"10.0.0.0/00", "", "not an IPv4 address or range: '10.0.0.0/00'"},
        {"10.0.0.0/08", "", "10.0.0.0/08 has a leading zero: did you mean 10.0.0.0/8?"},
        {"01.2.3.4", "", "01.2.3.4 has a leading zero: did you mean 1.2.3.4?"},
        {"10.0.0.010/32", "", "10.0.0.010/32 has a leading zero: did you mean 10.0.0.10/32?"},
        {"010.0.0.0/8", "", "010.0.0.0/8 has a leading zero: did you mean 10.0.0.0/8?"},
        {"10.0.0.0/000", "", "not an IPv4 address or range: '10.0.0.0/000'"},
        {"10.0.0.1/08", "", "not an IPv4 address or range: '10.0.0.1/08'"},  // no exact range to offer
        {"10.0.0.00", "", "10.0.0.00 has a leading zero: did you mean 10.0.0.0?"},
        {"0.0.0.0/0", "", "0.0.0.0/0 is every address, which is not banned (to keep everyone out, stop the server)"},
        {"10.0.0.0/0", "", "10.0.0.0/0 is every address, which is not banned (to keep everyone out, stop the server)"},
        {"", "", "not an IPv4 address or range: ''"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t network = 1;
        uint8_t bits = 7;
        std::string why;
        // An empty why in the table marks a case that must be accepted, so the return value is
        // compared with that.
        ASSERT_EQ(readRange(c.text, network, bits, why), c.why[0] == 0);
        if (c.why[0] == 0) {
            EXPECT_EQ(rangeText(network, bits), c.shown);
        } else {
            EXPECT_EQ(why, c.why);
        }
    }
    // The loose reading never takes a prefix with a leading zero either.
    uint32_t network;
    uint8_t bits;
    EXPECT_FALSE(parseRange("10.0.0.0/00", network, bits));
    EXPECT_FALSE(parseRange("10.0.0.0/01", network, bits));
}

TEST(BanFile, HandWrittenLinesAreReadOrKeptAndNothingIsLostOnTheNextSave) {
    const std::string text =
        "# our bans\n"
        "\n"
        "10.0.0.1  forever  2026-12-19T08:00:00Z  two spaces\n"
        "10.0.0.2\tforever\t2026-12-19T08:00:00Z\ttabs\n"
        "   10.0.0.3 forever 2026-12-19T08:00:00Z leading space\n"
        "10.0.0.4 2026-12-20T08:00:00Z no time of making\n"
        "10.0.0.5 forever - made at some time\n"
        "  # an indented comment\r\n"
        "10.9.9.9/8 forever 2026-12-19T08:00:00Z wide\n"
        "10.0.0.6 soon\n"
        "10.0.0.7 forever 2026-13-40T08:00:00Z typo in ADDED\n"
        "10.0.0.8 1969-12-31T23:59:59Z 1969-12-31T23:59:00Z one second before 1970\n"
        "\t\n";
    BanList list;
    BanFileReport report = parseBanFile(text, T0, list);
    EXPECT_EQ(report.loaded, 5);
    EXPECT_EQ(report.ignored, 3);
    EXPECT_EQ(report.firstIgnored, 9);
    EXPECT_EQ(report.notes,
              "line 9: 10.9.9.9/8 is not a network: did you mean 10.0.0.0/8?\n"
              "line 10: UNTIL 'soon' is neither a UTC time such as 2026-12-19T10:30:00Z nor forever\n"
              "line 11: ADDED '2026-13-40T08:00:00Z' is not a UTC time\n");
    ASSERT_EQ(list.count, 5);
    EXPECT_STREQ(list.entries[0].reason, "two spaces");
    EXPECT_STREQ(list.entries[1].reason, "tabs");
    EXPECT_STREQ(list.entries[2].reason, "leading space");
    EXPECT_FALSE(list.entries[3].forever);
    EXPECT_FALSE(list.entries[3].addedKnown);
    EXPECT_STREQ(list.entries[3].reason, "no time of making");
    EXPECT_FALSE(list.entries[4].addedKnown);
    EXPECT_STREQ(list.entries[4].reason, "made at some time");
    // A time just before 1970 is a time, not "forever": that ban has long ended.
    EXPECT_EQ(coveringBan(list, 0x0A000008, T0), -1);

    // One ban more and one lifted: every comment, blank and unreadable line is written
    // back as it was, in its place; the bans are written in the server's form.
    putBan(list, makeBan("192.0.2.1", BAN_FOREVER, "new"));
    removeBan(list, findBan(list, 0x0A000002, 32));
    EXPECT_EQ(banFileText(list),
              "# our bans\n"
              "\n"
              "10.0.0.1 forever 2026-12-19T08:00:00Z two spaces\n"
              "10.0.0.3 forever 2026-12-19T08:00:00Z leading space\n"
              "10.0.0.4 2026-12-20T08:00:00Z - no time of making\n"
              "10.0.0.5 forever - made at some time\n"
              "  # an indented comment\r\n"
              "10.9.9.9/8 forever 2026-12-19T08:00:00Z wide\n"
              "10.0.0.6 soon\n"
              "10.0.0.7 forever 2026-13-40T08:00:00Z typo in ADDED\n"
              "\t\n"
              "192.0.2.1 forever 2026-12-19T08:00:00Z new\n");
    BanList again;
    BanFileReport reread = parseBanFile(banFileText(list), T0, again);
    EXPECT_EQ(reread.loaded, 5);
    EXPECT_EQ(reread.ignored, 3);
    // Writing what was just read must change nothing, otherwise the file would drift a little with
    // each save.
    EXPECT_EQ(banFileText(again), banFileText(list));

    // A new file starts with its header, which is kept from then on like any comment.
    BanList fresh;
    putBan(fresh, makeBan("192.0.2.1", BAN_FOREVER));
    std::string first = banFileText(fresh);
    ASSERT_EQ(first.rfind("# qorn_server bans", 0), 0u);
    parseBanFile(first, T0, again);
    // An equal text also shows that the header is not added a second time when the list came from
    // a file that has one.
    EXPECT_EQ(banFileText(again), first);
}

TEST(BanFile, ASaveNeverFollowsALinkPlantedBesideTheFile) {
    std::string dir = qt::makeTempDir();
    std::string path = dir + "/qorn_bans.txt";
    std::string victim = dir + "/victim";
    { std::ofstream(victim) << "precious\n"; }
    // The names an earlier writer used, and any name a guesser might pick.
    ASSERT_EQ(symlink(victim.c_str(), (path + ".new").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
    int error = 0;
    ASSERT_TRUE(writeBanFile(path, "192.0.2.1 forever -\n", error));
    // Opening either linked name for writing in the ordinary way would follow the link and
    // overwrite this file, so its content shows that the save went through neither.
    EXPECT_EQ(qt::readFile(victim), "precious\n");
    EXPECT_EQ(qt::readFile(path), "192.0.2.1 forever -\n");
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Both links are still there and no further name has appeared. The extra parentheses keep the
    // commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(qt::listDir(dir), (std::vector<std::string>{"qorn_bans.txt", "qorn_bans.txt.new", "qorn_bans.txt.tmp",
                                                          "victim"}));
    qt::removeTree(dir);
}

// The limit is inclusive: one millisecond less is not idle, exactly ADMIN_IDLE_MS is. The times
// are unsigned, so 999 - 1000 would wrap to a huge number and look like a very long silence; the
// last case guards against that.
TEST(AdminIdle, ClosedAfterSixtySecondsWithoutARequest) {
    const struct {
        uint64_t last, now;
        bool idle;
    } cases[] = {
        {1000, 1000, false},
        {1000, 1000 + ADMIN_IDLE_MS - 1, false},
        {1000, 1000 + ADMIN_IDLE_MS, true},
        {1000, 999, false},  // a clock read before the request: never idle
    };
    for (const auto& c : cases) EXPECT_EQ(adminIdle(c.last, c.now), c.idle) << c.last << " " << c.now;
}

}  // namespace
