// Command-line reading and the log folder's settling, as pure functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/config.h"

namespace {

// Feeds argument lists to the server's command-line reader and checks the three things it yields:
// a status, the filled configuration and the text to print. Status -1 means the arguments were
// accepted, 0 that help was asked for, 2 that an argument was refused. The number reader and the
// folder helpers are then called directly for their edge cases.
struct Parsed {
    int status;
    ServerConfig config;
    std::string printed;
};

Parsed parse(std::vector<std::string> args) {
    // The program name goes in before any pointer is taken, since inserting moves the strings. No
    // null entry follows the last argument, so the count passed along is the reader's only bound.
    args.insert(args.begin(), "qorn_server");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    Parsed result;
    result.status = parseCommandLine(int(argv.size()), argv.data(), result.config, result.printed);
    return result;
}

}  // namespace

TEST(CommandLine, DefaultsWithoutArguments) {
    Parsed p = parse({});
    EXPECT_EQ(p.status, -1);
    EXPECT_EQ(p.config.listenPort, 27700);
    EXPECT_FALSE(p.config.quiet);
    EXPECT_FALSE(p.config.lanDiscovery);
    EXPECT_FALSE(p.config.probeAll);
    EXPECT_EQ(p.config.relayRooms, 10);
    EXPECT_EQ(p.config.relayKbps, 32);
    EXPECT_EQ(p.config.logFolder, "");
    EXPECT_EQ(p.config.maxPerAddress, 24);
    EXPECT_EQ(p.printed, "");
}

TEST(CommandLine, MaxPerAddressIsReadLikeTheOtherNumbers) {
    // Negative caps are kept as given and text without digits reads as 0. 4294967297 is 2^32 + 1,
    // so its low 32 bits leave 1.
    const struct {
        std::vector<std::string> args;
        int32_t cap;
    } cases[] = {
        {{"--max-per-address", "3"}, 3},         {{"--max-per-address", "0"}, 0},
        {{"--max-per-address", "-1"}, -1},       {{"--max-per-address", "abc"}, 0},
        {{"--max-per-address", "4294967297"}, 1}, {{"--quiet", "--max-per-address", "160"}, 160},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, -1) << c.args.back();
        EXPECT_EQ(p.config.maxPerAddress, c.cap) << c.args.back();
    }
    // An option that lacks its value is reported under its own name as an unknown argument.
    EXPECT_EQ(parse({"--max-per-address"}).printed, "unknown argument '--max-per-address'\n\n" + std::string(HELP_TEXT));
}

TEST(CommandLine, NumbersAreReadLikeStrtolAndCut) {
    // Values are read as 64-bit numbers, then cut to the field's width without a range check. A
    // port keeps the low 16 bits: 65537 becomes 1 and -1 becomes 65535. For the kbps field,
    // 2147483648 is 2^31, which sets just the sign bit of 32. A repeated option takes its last
    // value.
    struct Case {
        std::vector<std::string> args;
        uint16_t port;
        int32_t relayRooms;
        int32_t relayKbps;
    } cases[] = {
        {{"--port", "28000"}, 28000, 10, 32},
        {{"--port", "abc"}, 0, 10, 32},
        {{"--port", "65536"}, 0, 10, 32},
        {{"--port", "65537"}, 1, 10, 32},
        {{"--port", "-1"}, 65535, 10, 32},
        {{"--port", "  +42xyz"}, 42, 10, 32},
        {{"--port", "99999999999999999999999"}, 65535, 10, 32},  // saturates at 2^63-1
        {{"--relay-rooms", "-3"}, 27700, -3, 32},
        {{"--relay-rooms", "4294967297"}, 27700, 1, 32},
        {{"--relay-kbps", "2147483648"}, 27700, 10, INT32_MIN},
        {{"--relay-kbps", "-99999999999999999999"}, 27700, 10, 0},  // INT64_MIN, low 32 bits
        {{"--port", "1", "--port", "2"}, 2, 10, 32},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        // Names the case's value in each failure below; it needs at least two arguments per case.
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(p.status, -1);
        EXPECT_EQ(p.config.listenPort, c.port);
        EXPECT_EQ(p.config.relayRooms, c.relayRooms);
        EXPECT_EQ(p.config.relayKbps, c.relayKbps);
    }
}

TEST(CommandLine, FlagsAndValuesThatLookLikeOptions) {
    // An option that takes a value swallows the next argument even if it looks like an option, so
    // "--port" becomes the folder and the port keeps its default.
    Parsed p = parse({"--quiet", "--lan-discovery", "--probe-all", "--logdir", "--port"});
    EXPECT_EQ(p.status, -1);
    EXPECT_TRUE(p.config.quiet);
    EXPECT_TRUE(p.config.lanDiscovery);
    EXPECT_TRUE(p.config.probeAll);
    EXPECT_EQ(p.config.logFolder, "--port");
    EXPECT_EQ(p.config.listenPort, 27700);

    EXPECT_EQ(parse({"--logdir", ""}).config.logFolder, "");
}

TEST(CommandLine, HelpAndUnknownArguments) {
    EXPECT_EQ(parse({"--help"}).status, 0);
    EXPECT_EQ(parse({"--help"}).printed, HELP_TEXT);
    // Help ends the reading at once: the bad argument after it is never reported.
    EXPECT_EQ(parse({"-h", "--bogus"}).printed, HELP_TEXT);

    // The message names the argument that stopped the reading, not the first one given. Joined
    // values, bundled short flags and other letter case are all refused.
    struct Case {
        std::vector<std::string> args;
        std::string named;
    } cases[] = {
        {{"--bogus"}, "--bogus"},
        {{"--quiet", "--bogus"}, "--bogus"},
        {{"--port"}, "--port"},
        {{"--relay-kbps", "5", "--logdir"}, "--logdir"},
        {{"--port=27700"}, "--port=27700"},
        {{"-qh"}, "-qh"},
        {{"--HELP"}, "--HELP"},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.status, 2) << c.named;
        EXPECT_EQ(p.printed, "unknown argument '" + c.named + "'\n\n" + HELP_TEXT);
    }
}

TEST(CommandLine, ReadNumberSaturates) {
    // Each of these two lies one past a 64-bit limit and sticks at that limit instead of wrapping.
    EXPECT_EQ(readNumber("9223372036854775808"), INT64_MAX);
    EXPECT_EQ(readNumber("-9223372036854775809"), INT64_MIN);
    EXPECT_EQ(readNumber(""), 0);
    EXPECT_EQ(readNumber("\t\n 7"), 7);
    // Blanks may come before the sign but not between it and the digits, so no number is found
    // here.
    EXPECT_EQ(readNumber("- 7"), 0);
}

TEST(LogFolder, TrimmedOfTrailingSeparators) {
    // Either kind of slash is trimmed, but only while more than three characters remain: "abc/"
    // loses its slash, "ab/" keeps it, and "////" stops at "///".
    EXPECT_EQ(trimFolder("/srv/logs///"), "/srv/logs");
    EXPECT_EQ(trimFolder("/srv/logs\\/"), "/srv/logs");
    EXPECT_EQ(trimFolder("ab/"), "ab/");
    EXPECT_EQ(trimFolder("abc/"), "abc");
    EXPECT_EQ(trimFolder("/"), "/");
    EXPECT_EQ(trimFolder("////"), "///");
}

TEST(LogFolder, ProgramFolderIsTheTestsOwnFolder) {
    std::string folder = programFolder();
    // Must stop the test here, because taking the last character of an empty string below is
    // undefined.
    ASSERT_FALSE(folder.empty());
    // The folder has to be the resolved location of the binary, not a path through the /proc link.
    EXPECT_EQ(folder.find("/proc"), std::string::npos);
    EXPECT_NE(folder.back(), '/');
}
