// Command-line reading and the log folder's settling, as pure functions; then the
// program's own refusal of bad settings, and --check.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "operator/bans.h"
#include "server/config.h"
#include "tests/support/harness.h"

namespace {

// Feeds made-up argument lists to the settings reader and compares the status, the filled
// ServerConfig and the text it prints. The first tests call the reading and folder functions
// directly; the later ones start the real program through qt::runServer and compare its exit
// status, standard output and standard error. Status -1 means the arguments were read through, 0
// that help or version ended the reading, and 2 that the settings were refused. The tests that run
// the program keep their files in a temporary folder that is removed when the test ends.
struct Parsed {
    int status;
    ServerConfig config;
    std::string printed;
};

// Takes the list by value, because the program's name is put in front as argv[0] and the reader
// gets writable pointers into these very strings. No null pointer closes argv, so the count is its
// only bound.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "qorn_server");
    std::vector<char*> argv;
    // By reference: data() of a copy would dangle as soon as the loop moved on.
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

TEST(CommandLine, NumbersWithinTheirRangeAreTaken) {
    // Each row carries the full set of numbers, so an option that also disturbs another one's
    // field fails its row. "0027700" must come out as decimal 27700 with its leading zeros
    // ignored, and of two --port options the later one wins.
    struct Case {
        std::vector<std::string> args;
        uint16_t port;
        int32_t relayRooms;
        int32_t relayKbps;
        int32_t maxPerAddress;
        int64_t logsMaxMb;
        uint16_t metricsPort;
    } cases[] = {
        {{"--port", "28000"}, 28000, 10, 32, 24, 2048, 0},
        {{"--port", "0"}, 0, 10, 32, 24, 2048, 0},
        {{"--port", "65535"}, 65535, 10, 32, 24, 2048, 0},
        {{"--port", "0027700"}, 27700, 10, 32, 24, 2048, 0},
        {{"--relay-rooms", "0", "--relay-kbps", "0"}, 27700, 0, 0, 24, 2048, 0},
        {{"--relay-rooms", "2147483647", "--relay-kbps", "2147483647"}, 27700, INT32_MAX, INT32_MAX, 24, 2048, 0},
        {{"--max-per-address", "0"}, 27700, 10, 32, 0, 2048, 0},
        {{"--quiet", "--max-per-address", "160"}, 27700, 10, 32, 160, 2048, 0},
        {{"--logs-max-mb", "0"}, 27700, 10, 32, 24, 0, 0},
        {{"--logs-max-mb", "17592186044415"}, 27700, 10, 32, 24, 17592186044415, 0},
        {{"--metrics-port", "65535"}, 27700, 10, 32, 24, 2048, 65535},
        {{"--port", "1", "--port", "2"}, 2, 10, 32, 24, 2048, 0},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.args);
        // Needs at least two arguments in each row; the trace shows the second, which is "28000"
        // for the first row.
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(p.status, -1);
        EXPECT_EQ(p.printed, "");
        EXPECT_EQ(p.config.listenPort, c.port);
        EXPECT_EQ(p.config.relayRooms, c.relayRooms);
        EXPECT_EQ(p.config.relayKbps, c.relayKbps);
        EXPECT_EQ(p.config.maxPerAddress, c.maxPerAddress);
        EXPECT_EQ(p.config.logsMaxMb, c.logsMaxMb);
        EXPECT_EQ(p.config.metricsPort, c.metricsPort);
    }
    // An option that stands last without its value is reported as an unknown argument, not as a
    // bad number.
    EXPECT_EQ(parse({"--max-per-address"}).printed, "unknown argument '--max-per-address' (see qorn_server --help)\n");
}

// Every number option, with every kind of value the lenient reading used to take.
TEST(CommandLine, BadNumbersEndTheStartNamingOptionValueAndRange) {
    // For --max-per-address the value above is 4294967297, or 2^32 + 1. Cut to 32 bits it would
    // pass as 1, so the range has to be checked before the number is narrowed.
    const struct {
        const char* option;
        const char* range;
        const char* above;  // the highest value plus one
    } options[] = {
        {"--port", "0 to 65535", "65536"},
        {"--relay-rooms", "0 to 2147483647", "2147483648"},
        {"--relay-kbps", "0 to 2147483647", "2147483648"},
        {"--max-per-address", "0 to 2147483647", "4294967297"},
        {"--logs-max-mb", "0 to 17592186044415", "17592186044416"},
        {"--metrics-port", "0 to 65535", "65536"},
    };
    // "27OO" ends in two capital letters O, not zeros. Signs, blanks, hexadecimal, exponents,
    // fractions and bytes outside ASCII are all refused: only the digits 0 to 9 count, and at
    // least one is needed.
    const char* const values[] = {"", "27OO", "abc", "-1", "-5", "+5", " 5", "5 ", "0x10", "1e3", "1.5", "\xd9\xa3"};
    for (const auto& o : options) {
        std::vector<std::string> bad(std::begin(values), std::end(values));
        bad.push_back(o.above);
        // Twenty-three digits do not fit in 64 bits, so this one tests overflow while reading and
        // not just the comparison with the range.
        bad.push_back("99999999999999999999999");
        for (const std::string& value : bad) {
            SCOPED_TRACE(std::string(o.option) + " '" + value + "'");
            Parsed p = parse({o.option, value});
            EXPECT_EQ(p.status, 2);
            EXPECT_EQ(p.printed, std::string(o.option) + " needs a whole number from " + o.range + " (got '" + value + "')\n");
            // A refused value must leave the default in place. Stored before its check, 65536
            // would end up as port 0 in the 16-bit field.
            ServerConfig defaults;
            EXPECT_EQ(p.config.listenPort, defaults.listenPort);
            EXPECT_EQ(p.config.relayRooms, defaults.relayRooms);
            EXPECT_EQ(p.config.logsMaxMb, defaults.logsMaxMb);
            EXPECT_EQ(p.config.metricsPort, defaults.metricsPort);
        }
    }
}

// Bad values do not stop the reading: each adds a line, in the order of the arguments. An unknown
// argument does stop it and drops the lines gathered so far, which is why the last check expects
// no word about --port.
TEST(CommandLine, EveryFaultIsNamedAtOnce) {
    Parsed p = parse({"--port", "27OO", "--relay-rooms", "-5", "--metrics-addr", "256.1.1.1", "--relay-kbps", "8"});
    EXPECT_EQ(p.status, 2);
    EXPECT_EQ(p.printed,
              "--port needs a whole number from 0 to 65535 (got '27OO')\n"
              "--relay-rooms needs a whole number from 0 to 2147483647 (got '-5')\n"
              "--metrics-addr needs an IPv4 address such as 127.0.0.1, not '256.1.1.1'\n");
    // This option comes after three faults and still takes effect, which shows that the reading
    // went on to the end.
    EXPECT_EQ(p.config.relayKbps, 8);
    // An unknown argument still ends the reading at once, with one line.
    EXPECT_EQ(parse({"--port", "27OO", "yes"}).printed, "unknown argument 'yes' (see qorn_server --help)\n");
}

// With --check the faults go to a string of their own and the status stays -1 even though there
// are some, so a caller has to look at that string as well as the status.
TEST(CommandLine, CheckMakesUnknownArgumentsFaultsToo) {
    ServerConfig config;
    std::string printed, faults;
    // Here "1" is taken as the port, "yes" is unknown, "x" is a bad number, and --logdir lacks its
    // value and so counts as unknown. That gives three faults, without the hint at --help that a
    // normal start adds.
    std::vector<std::string> args = {"qorn_server", "--check", "--port", "1", "yes", "--relay-kbps", "x", "--logdir"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    EXPECT_EQ(parseCommandLine(int(argv.size()), argv.data(), config, printed, faults), -1);
    EXPECT_TRUE(config.checkOnly);
    EXPECT_EQ(config.listenPort, 1);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(faults,
              "unknown argument 'yes'\n"
              "--relay-kbps needs a whole number from 0 to 2147483647 (got 'x')\n"
              "unknown argument '--logdir'\n");
    EXPECT_FALSE(parse({}).config.checkOnly);
}

TEST(CommandLine, VersionIsOneLine) {
    // --version discards the fault already found in "bad" and ends the reading before --bogus is
    // reached.
    Parsed p = parse({"--port", "bad", "--version", "--bogus"});
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.printed, VERSION_TEXT);
    // regex_match has to cover the whole text, so the newline must be there and nothing may follow
    // it.
    EXPECT_TRUE(std::regex_match(std::string(VERSION_TEXT), std::regex("qorn_server [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << VERSION_TEXT;
}

TEST(CommandLine, FlagsAndValuesThatLookLikeOptions) {
    // An option that takes text uses the next argument whatever it looks like. The folder becomes
    // "--port", and the port itself keeps its default of 27700.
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
    // Help wins over an unknown argument only because it comes first; the reading ends there.
    EXPECT_EQ(parse({"-h", "--bogus"}).printed, HELP_TEXT);

    // `named` is the argument the message must quote. The rows also settle that there is no
    // --option=value form, no joining of short flags and no ignoring of case.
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
        EXPECT_EQ(p.printed, "unknown argument '" + c.named + "' (see qorn_server --help)\n");
    }
}

TEST(CommandLine, ReadWholeNumber) {
    // `high` is itself allowed: "9" passes with a limit of 9 and "10" does not. The long numbers
    // sit at the edge of 64 bits: 18446744073709551615 is the largest that fits, one more would
    // wrap to 0, and 99999999999999999999 would wrap to 7766279631452241919, which looks like an
    // ordinary value.
    const struct {
        const char* text;
        uint64_t high;
        bool taken;
        uint64_t value;
    } cases[] = {
        {"0", 9, true, 0},          {"9", 9, true, 9},    {"10", 9, false, 0},  {"65535", 65535, true, 65535},
        {"65536", 65535, false, 0}, {"000", 5, true, 0},  {"", 5, false, 0},    {"-0", 5, false, 0},
        {"+1", 5, false, 0},        {"\t7", 9, false, 0}, {"7\n", 9, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},
        {"99999999999999999999", UINT64_MAX, false, 0},
    };
    for (const auto& c : cases) {
        // A marker that no row expects as its result, to show that a refused text leaves the
        // caller's variable untouched.
        uint64_t value = 12345;
        EXPECT_EQ(readWholeNumber(c.text, c.high, value), c.taken) << c.text;
        EXPECT_EQ(value, c.taken ? c.value : 12345u) << c.text;
    }
}

TEST(LogFolder, TrimmedOfTrailingSeparators) {
    // Both kinds of slash are trimmed, but only while more than three characters are left: "abc/"
    // loses its slash, "ab/" keeps it, and "////" stops at "///".
    EXPECT_EQ(trimFolder("/srv/logs///"), "/srv/logs");
    EXPECT_EQ(trimFolder("/srv/logs\\/"), "/srv/logs");
    EXPECT_EQ(trimFolder("ab/"), "ab/");
    EXPECT_EQ(trimFolder("abc/"), "abc");
    EXPECT_EQ(trimFolder("/"), "/");
    EXPECT_EQ(trimFolder("////"), "///");
}

// Where the default store beside the program may be made.
TEST(LogFolder, DefaultStoreOnlyBesideAProgramInTheUsersOwnFolder) {
    // The owner of the folder and the user starting the program are passed in, so none of these
    // folders has to exist. A store needs the two to match and the folder to lie outside the
    // system's trees. Those are compared by whole path parts, so /usr/bin is refused while
    // /usrlocal/qorn and /optics are not. Being root is no obstacle in itself, as /srv/qorn shows.
    struct Case {
        const char* folder;
        unsigned owner, user;
        bool store;
    } const cases[] = {
        {"/home/anna/qorn/build", 1000, 1000, true},
        {"/root/qorn/build", 0, 0, true},
        {"/srv/qorn", 0, 0, true},
        {"/usr/bin", 0, 0, false},
        {"/usr/local/bin", 0, 0, false},
        {"/usr", 0, 0, false},
        {"/opt/qorn/bin", 0, 0, false},
        {"/bin", 0, 0, false},
        {"/sbin", 0, 0, false},
        {"/etc/qorn", 0, 0, false},
        {"/", 0, 0, false},
        {"", 0, 0, false},
        {"/home/anna/qorn/build", 0, 1000, false},  // root's folder, a user's start
        {"/home/anna/qorn/build", 1001, 1000, false},
        {"/usrlocal/qorn", 1000, 1000, true},  // a name that only begins like /usr
        {"/optics", 1000, 1000, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(storeBesideProgram(c.folder, c.owner, c.user), c.store) << c.folder << " " << c.owner << " " << c.user;
}

TEST(LogFolder, ProgramFolderIsTheTestsOwnFolder) {
    std::string folder = programFolder();
    // Has to end the test on failure, since back() below is undefined for an empty string.
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.find("/proc"), std::string::npos);
    EXPECT_NE(folder.back(), '/');
}

// ---- the program: strict numbers and --check -------------------------------------

TEST(CommandLineRun, BadNumbersEndTheStartWithOneLineOnStandardError) {
    // Goes through the same number options as the table above, this time in the running program,
    // so that the exit status and both output streams are covered too.
    for (const char* option : {"--port", "--relay-rooms", "--relay-kbps", "--max-per-address", "--logs-max-mb",
                               "--metrics-port"}) {
        qt::RunResult run = qt::runServer({"--quiet", option, "-5"});
        EXPECT_EQ(run.status, 2) << option;
        std::string line = std::string(option) + " needs a whole number from 0 to ";
        // rfind with position 0 can match only at the very start, so this asks whether the text
        // begins with the line.
        EXPECT_EQ(run.errors.rfind(line, 0), 0u) << run.errors;
        // 12 is the length of " (got '-5')" with its newline. The upper end of the range differs
        // between options and is left out of the comparison.
        EXPECT_EQ(run.errors.substr(run.errors.size() - 12), " (got '-5')\n") << run.errors;
        EXPECT_EQ(run.errors.find('\n'), run.errors.size() - 1) << run.errors;  // one line
        EXPECT_EQ(run.output, run.errors);  // the console has it too, even with --quiet
    }
}

namespace {

// The destructor also runs when a failed ASSERT returns from the test early, so the folder is not
// left behind.
struct Folder {
    std::string path = qt::makeTempDir();
    ~Folder() { qt::removeTree(path); }
};

// lstat does not follow links, so a link whose target is gone still counts as existing.
bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

}  // namespace

TEST(CommandLineRun, CheckOpensNothingAndFindsGoodSettingsValid) {
    Folder folder;
    // Ports another program holds: a start could not have them, a check never tries.
    uint16_t port = 0, metricsPort = 0;
    // The variable goes in as 0 and comes back holding the port that was bound, which the command
    // lines below use.
    int held = qt::bindLoopback(port);
    int heldMetrics = qt::bindLoopback(metricsPort);
    ASSERT_GE(held, 0);
    ASSERT_GE(heldMetrics, 0);
    // On Linux a listening socket keeps others from binding its port even when both sides set
    // SO_REUSEADDR; a socket that is only bound may not.
    ASSERT_EQ(listen(held, 1), 0);
    ASSERT_EQ(listen(heldMetrics, 1), 0);
    // Two folders of this path are missing. The check must accept that without making them, so the
    // topmost one, "not", is looked for afterwards.
    std::string logs = folder.path + "/not/yet/logs";
    std::string socketPath = folder.path + "/admin.sock";
    qt::RunResult run = qt::runServer({"--check", "--port", std::to_string(port), "--logdir", logs, "--admin-socket",
                                       socketPath, "--metrics-port", std::to_string(metricsPort), "--lan-discovery",
                                       "--relay-rooms", "0", "--logs-max-mb", "0"});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.output, "settings are valid\n");
    EXPECT_EQ(run.errors, "");
    EXPECT_FALSE(exists(folder.path + "/not"));
    EXPECT_FALSE(exists(socketPath));
    // The ports were never bound: nobody but this test holds them.
    qt::RunResult start = qt::runServer({"--quiet", "--port", std::to_string(port), "--logdir", logs});
    // The counterpart to the check: a real start with the same port fails, so the port was truly
    // taken while --check reported valid settings. Status 1 sets this failure apart from refused
    // settings, which give 2.
    EXPECT_EQ(start.status, 1) << start.output;
    close(held);
    close(heldMetrics);
}

TEST(CommandLineRun, CheckNamesEveryFault) {
    Folder folder;
    const std::string& dir = folder.path;
    std::string file = dir + "/plain";
    // Opened and closed at once to leave an empty plain file, which the rows below use where a
    // folder is needed.
    FILE* out = fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fclose(out);
    ASSERT_EQ(mkdir((dir + "/b").c_str(), 0750), 0);
    ASSERT_EQ(mkdir((dir + "/b/qorn_bans.txt").c_str(), 0750), 0);  // a ban file that is a folder
    {
        // One byte over the limit. The inner block closes the stream, so the whole file is written
        // out before the program looks at it.
        std::ofstream big(dir + "/big_bans.txt", std::ios::binary);
        big << std::string(MAX_BAN_FILE + 1, '#');
    }
    // A link can be made although its target does not exist. The target's folder is missing too,
    // and the message has to name that folder and not the one holding the link.
    ASSERT_EQ(symlink((dir + "/gone/bans.txt").c_str(), (dir + "/dangling").c_str()), 0);
    // The name alone has 107 bytes, so with the folder in front the path is too long however short
    // the temporary folder's own path is.
    std::string tooLong = dir + "/" + std::string(107, 's');
    // Each row gives the complete text expected on standard error. The last row mixes both kinds
    // of fault: those from reading the arguments come first, then the ones found by looking at the
    // folders.
    struct Case {
        std::vector<std::string> args;
        std::string faults;
    } cases[] = {
        {{"--port", "27OO"}, "--port needs a whole number from 0 to 65535 (got '27OO')\n"},
        {{"--logdir", file + "/logs"}, "--logdir " + file + "/logs cannot be made: " + file + " is not a folder\n"},
        {{"--logdir", file}, "--logdir " + file + " is not a folder\n"},
        {{"--admin-socket", tooLong},
         "--admin-socket " + tooLong + " is longer than 107 bytes, the most a socket's path may hold\n"},
        {{"--admin-socket", dir + "/missing/admin.sock"},
         "--admin-socket " + dir + "/missing/admin.sock: there is no folder " + dir + "/missing\n"},
        {{"--bans-file", dir + "/b/qorn_bans.txt"},
         "ban file " + dir + "/b/qorn_bans.txt cannot be read (Is a directory)\n"},
        {{"--bans-file", dir + "/big_bans.txt"},
         "ban file " + dir + "/big_bans.txt is over 1048576 bytes, which a start does not read\n"},
        {{"--bans-file", dir + "/gone/qorn_bans.txt"},
         "ban file " + dir + "/gone/qorn_bans.txt cannot be saved: there is no folder " + dir +
             "/gone -- bans made with qorn_client admin ban would last for this run only\n"},
        {{"--bans-file", dir + "/dangling"},
         "ban file " + dir + "/dangling cannot be saved: there is no folder " + dir + "/gone (the link's target " + dir +
             "/gone/bans.txt) -- bans made with qorn_client admin ban would last for this run only\n"},
        {{"yes", "--quiet", "--relay-kbps", "-1", "--metrics-addr", "256.1.1.1", "--logdir", file},
         "unknown argument 'yes'\n--relay-kbps needs a whole number from 0 to 2147483647 (got '-1')\n"
         "--metrics-addr needs an IPv4 address such as 127.0.0.1, not '256.1.1.1'\n--logdir " +
             file + " is not a folder\n"},
    };
    for (Case& c : cases) {
        c.args.insert(c.args.begin(), "--check");
        // Rows that do not name a log folder get one inside the temporary folder, so that the
        // default folder cannot add a fault of its own. It need not exist for the check to accept
        // it.
        if (std::find(c.args.begin(), c.args.end(), "--logdir") == c.args.end()) {
            c.args.push_back("--logdir");
            c.args.push_back(dir + "/logs");
        }
        qt::RunResult run = qt::runServer(c.args);
        // With --check now in front, index 1 is the first argument of the row itself.
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.errors, c.faults);
        // A check writes its faults to standard error alone, unlike a refused start, which repeats
        // them on standard output.
        EXPECT_EQ(run.output, "");
    }
    // A start never runs with fewer bans than its file holds: one it cannot read
    // whole ends the start with the same status, saying why.
    for (const char* name : {"/big_bans.txt", "/b/qorn_bans.txt"}) {
        // The same two ban files as in the rows above, now without --check. Only the beginning of
        // the message is compared, up to the file's path.
        qt::RunResult refused = qt::runServer({"--quiet", "--logdir", dir + "/logs", "--bans-file", dir + name});
        EXPECT_EQ(refused.status, 2) << name;
        EXPECT_EQ(refused.errors.rfind("ban file " + dir + name, 0), 0u) << refused.errors;
    }
    // A start refuses the same admin socket path with the same status, and runs on with
    // a log folder it cannot use (uploads then fail), as it always has.
    qt::RunResult start = qt::runServer({"--quiet", "--logdir", dir + "/logs", "--admin-socket", tooLong});
    EXPECT_EQ(start.status, 2);
    EXPECT_EQ(start.errors, "--admin-socket " + tooLong + " is longer than 107 bytes, the most a socket's path may hold\n");
}
