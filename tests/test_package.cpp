// The Debian package and the operators' files: builds the .deb with cpack into a
// temporary folder and reads it with dpkg-deb. Nothing is installed on the machine.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "server/config.h"
#include "tests/support/harness.h"

namespace {

// The outcome of one command. The status stays -1 when the pipe could not be opened or the command
// was ended by a signal, so a comparison with 0 fails in both cases.
struct Shell {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs a shell command under a hard time limit.
Shell shell(const std::string& command, int seconds = 120) {
    Shell result;
    // The command is placed between single quotes, so callers may use double quotes but no single
    // quote, which would end the argument of sh -c early. When the limit passes, timeout exits
    // with 124, and that arrives in status like any other exit code.
    std::string bounded = "timeout " + std::to_string(seconds) + " sh -c '" + command + "' 2>&1";
    FILE* pipe = popen(bounded.c_str(), "r");
    if (!pipe) return result;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
    // pclose returns a wait status, not an exit code: an exit with 1 comes back as 256, so it has
    // to be unpacked before callers can compare it.
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool haveTool(const std::string& name) { return shell("command -v " + name + " >/dev/null").status == 0; }

// A final line feed adds no empty element: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The package, built once per test process.
class Package : public ::testing::Test {
protected:
    // Runs once before the first test and records the outcome instead of asserting. A missing tool
    // leaves a text in skipReason, a failed build leaves debPath empty, and SetUp turns these into
    // a skip or a failure for each test.
    static void SetUpTestSuite() {
        if (!haveTool("dpkg-deb")) {
            skipReason = "dpkg-deb is not installed";
            return;
        }
        workDir = qt::makeTempDir();
        Shell built = shell(std::string(QORN_CPACK_COMMAND) + " -G DEB --config " + QORN_CPACK_CONFIG + " -B " +
                            workDir + "/out");
        buildLog = built.output;
        Shell found = shell("ls " + workDir + "/out/*.deb");
        // ls exits with an error when the pattern matches nothing, so a status of 0 means there is
        // a first line and at(0) does not throw.
        if (built.status == 0 && found.status == 0) debPath = lines(found.output).at(0);
        if (!debPath.empty()) {
            // The first call unpacks the installed tree into root, the second the control files
            // and maintainer scripts into control. Unpacking runs none of those scripts.
            shell("dpkg-deb -x " + debPath + " " + workDir + "/root");
            shell("dpkg-deb -e " + debPath + " " + workDir + "/control");
        }
    }
    // workDir is still empty when the tool was missing, and then there is no folder to remove.
    static void TearDownTestSuite() {
        if (!workDir.empty()) qt::removeTree(workDir);
    }
    // The skip has to come first: debPath is empty without dpkg-deb too, and the assertion would
    // then report a failed build. A skip or a failed assertion here keeps the test body from
    // running.
    void SetUp() override {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
        ASSERT_FALSE(debPath.empty()) << "cpack did not build a package:\n" << buildLog;
    }
    // The path is the one on an installed system and must start with a slash, as it is joined
    // directly to the unpacked root.
    static std::string extracted(const std::string& path) { return qt::readFile(workDir + "/root" + path); }

    static std::string skipReason, workDir, buildLog, debPath;
};
std::string Package::skipReason, Package::workDir, Package::buildLog, Package::debPath;

// Cpack takes seconds and every test runs in its own process, so each test checks a lot.
TEST_F(Package, FilesAndControlFields) {
    // rfind with position 0 tests for a prefix: it gives 0 on a match and npos otherwise. What
    // follows the last underscore is left open, as the architecture depends on the build machine.
    EXPECT_EQ(debPath.substr(debPath.rfind('/') + 1).rfind("qorn-server_" QORN_PACKAGE_VERSION "_", 0), 0u) << debPath;
    Shell listing = shell("dpkg-deb -c " + debPath);
    ASSERT_EQ(listing.status, 0) << listing.output;
    // "-rwxr-xr-x root/root 199504 2025-01-07 09:05 ./usr/bin/qorn_server"
    std::regex entry(R"(^(\S+) (\S+)\s+\d+ \S+ \S+ (\S+)$)");
    std::vector<std::string> files;
    for (const std::string& line : lines(listing.output)) {
        std::smatch m;
        // A line that does not fit fails the test rather than being passed over. That includes a
        // path with a space and a symbolic link, whose "->" adds further words.
        ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
        EXPECT_EQ(m[2], "root/root") << line;
        // Folders have had their owner checked by now, but they stay out of the list of files.
        if (m[1].str()[0] == 'd') continue;
        files.push_back(m[1].str() + " " + m[3].str());
    }
    // Compares from the first space on, so by path. Sorting the whole text would put the modes
    // first and move both programs behind the man pages.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find(' ')) < b.substr(b.find(' '));
    });
    EXPECT_EQ(files, (std::vector<std::string>{
                         "-rw-r--r-- ./etc/default/qorn_server",
                         "-rwxr-xr-x ./usr/bin/qorn_client",
                         "-rwxr-xr-x ./usr/bin/qorn_server",
                         "-rw-r--r-- ./usr/lib/systemd/system/qorn_server.service",
                         "-rw-r--r-- ./usr/share/man/man1/qorn_client.1.gz",
                         "-rw-r--r-- ./usr/share/man/man1/qorn_server.1.gz",
                     }));

    struct Field {
        const char* name;
        const char* pattern;
    };
    // Each pattern must match the whole first line of the value. The plus signs of libstdc++ are
    // escaped because a bare one means repetition. In Depends, adduser must come first and libc6
    // before libstdc++6.
    const Field fields[] = {
        {"Package", "qorn-server"},
        {"Version", QORN_PACKAGE_VERSION},
        {"Architecture", "[a-z0-9]+"},
        {"Section", "net"},
        {"Priority", "optional"},
        {"Maintainer", ".+ <.+@.+>"},
        // adduser for the system user; the C++ run time found by dpkg-shlibdeps.
        {"Depends", "adduser, .*libc6.*libstdc\\+\\+6.*"},
        {"Description", "rendezvous server for the qorn co-op mod"},
    };
    for (const Field& field : fields) {
        Shell value = shell(std::string("dpkg-deb -f ") + debPath + " " + field.name);
        ASSERT_EQ(value.status, 0) << value.output;
        // A Description can go on over further lines, so the text is cut at the first line feed.
        // Without one, find gives npos and the whole output is kept.
        std::string text = value.output.substr(0, value.output.find('\n'));
        EXPECT_TRUE(std::regex_match(text, std::regex(field.pattern))) << field.name << ": " << text;
    }
}

TEST_F(Package, MaintainerScriptsAndTheService) {
    // dpkg keeps an operator's edits to a file listed here when the package is upgraded. The exact
    // comparison also catches a second entry.
    EXPECT_EQ(qt::readFile(workDir + "/control/conffiles"), "/etc/default/qorn_server\n");
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        std::string path = workDir + "/control/" + script;
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0) << script;
        EXPECT_EQ(info.st_mode & 0777, 0755u) << script;
        // With -n the shell parses the script without running it, so the check creates no user and
        // starts no service.
        Shell syntax = shell("sh -n " + path);
        EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.output;
    }
    std::string postinst = qt::readFile(workDir + "/control/postinst");
    EXPECT_NE(postinst.find("getent passwd qorn_server"), std::string::npos);
    EXPECT_NE(postinst.find("adduser --system --group"), std::string::npos);
    EXPECT_NE(postinst.find("--home /var/lib/qorn_server qorn_server"), std::string::npos);

    std::string unit = extracted("/usr/lib/systemd/system/qorn_server.service");
    // Each entry must be a whole line of the unit. In systemd, the "-" before a path lets the file
    // be missing. "${NAME}" stays one argument even when empty, while a bare "$NAME" is split at
    // spaces and vanishes when empty, which suits the two optional settings at the end of
    // ExecStart.
    const char* const wanted[] = {
        "User=qorn_server",
        "StateDirectory=qorn_server",
        "EnvironmentFile=-/etc/default/qorn_server",
        "ExecStart=/usr/bin/qorn_server --port ${QORN_PORT} --relay-rooms ${QORN_RELAY_ROOMS} "
        "--relay-kbps ${QORN_RELAY_KBPS} --max-per-address ${QORN_MAX_PER_ADDRESS} "
        "--logdir /var/lib/qorn_server/logs --admin-socket ${QORN_ADMIN_SOCKET} $QORN_DISCOVERY $QORN_OPTIONS",
        "Environment=QORN_ADMIN_SOCKET=/run/qorn_server/admin.sock",
        "RuntimeDirectory=qorn_server",
        "RuntimeDirectoryMode=0750",
        "Restart=on-failure",
        "KillSignal=SIGTERM",
        "NoNewPrivileges=yes",
        "ProtectSystem=strict",
        "PrivateTmp=yes",
        "WantedBy=multi-user.target",
    };
    std::vector<std::string> unitLines = lines(unit);
    for (const char* line : wanted)
        EXPECT_NE(std::find(unitLines.begin(), unitLines.end(), line), unitLines.end()) << line;
    // Nothing outside the state directory is opened for writing.
    EXPECT_EQ(unit.find("ReadWritePaths"), std::string::npos);

    // Every variable the unit passes on is set in the shipped settings file.
    std::string settings = extracted("/etc/default/qorn_server");
    // These are compared as whole lines as well, so "QORN_DISCOVERY=" and "QORN_OPTIONS=" match
    // just when nothing follows the sign: both are shipped empty and add no argument to the
    // command line.
    for (const char* variable : {"QORN_PORT=27700", "QORN_RELAY_ROOMS=10", "QORN_RELAY_KBPS=32", "QORN_DISCOVERY=",
                                 "QORN_OPTIONS=", "QORN_MAX_PER_ADDRESS=24",
                                 "QORN_ADMIN_SOCKET=/run/qorn_server/admin.sock"}) {
        std::vector<std::string> settingLines = lines(settings);
        EXPECT_NE(std::find(settingLines.begin(), settingLines.end(), variable), settingLines.end()) << variable;
    }

    // The unit refuses settings the server would misread.
    std::smatch m;
    // Takes the first such line of the unit. The leading line feed keeps a commented-out line from
    // matching. The match refers to the characters of unit, so unit must stay alive and unchanged
    // while m is read.
    ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nExecStartPre=/bin/sh -c '([^\n]*)'\n")));
    // systemd turns "$$" into "$" before the shell sees the script.
    std::string script = std::regex_replace(m[1].str(), std::regex("\\$\\$"), "$");
    // From a file the script runs as it stands; passed inline, it would have to survive the
    // quoting that shell() adds.
    std::string scriptPath = workDir + "/check.sh";
    FILE* out = fopen(scriptPath.c_str(), "w");
    ASSERT_TRUE(out);
    fputs(script.c_str(), out);
    fclose(out);
    struct Case {
        const char* port;
        const char* rooms;
        const char* kbps;
        int status;
    };
    // The ports 1 and 65535 pass while 0 and 65536, one step outside, are refused. Rooms and rate
    // may be 0 but not empty. "27OO" ends in two letters, not zeros, and 99999999999 is more than
    // a 32-bit number can hold.
    const Case cases[] = {
        {"27700", "10", "32", 0}, {"1", "0", "0", 0},       {"65535", "64", "1024", 0},
        {"", "10", "32", 1},      {"27OO", "10", "32", 1},  {"0", "10", "32", 1},
        {"65536", "10", "32", 1}, {"-5", "10", "32", 1},    {"27700", "ten", "32", 1},
        {"27700", "10", "", 1},   {"27700", "99999999999", "32", 1},
    };
    for (const Case& c : cases) {
        // Assignments in front of sh set the variables for this one run. The double quotes keep an
        // empty value as a variable that is set but empty.
        Shell run = shell(std::string("QORN_PORT=\"") + c.port + "\" QORN_RELAY_ROOMS=\"" + c.rooms +
                          "\" QORN_RELAY_KBPS=\"" + c.kbps + "\" sh " + scriptPath);
        EXPECT_EQ(run.status, c.status) << c.port << " " << c.rooms << " " << c.kbps << ": " << run.output;
        if (c.status != 0) {
            EXPECT_NE(run.output.find("/etc/default/qorn_server: "), std::string::npos);
        }
    }
    // The admin socket path has its own check.
    ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nExecStartPre=/bin/sh -c '([^\n]*QORN_ADMIN_SOCKET[^\n]*)'\n")));
    // The pattern names the variable and cannot cross a line feed, so it finds the one-line check
    // that mentions it, wherever that stands among the ExecStartPre lines.
    script = std::regex_replace(m[1].str(), std::regex("\\$\\$"), "$");
    scriptPath = workDir + "/admin_check.sh";
    out = fopen(scriptPath.c_str(), "w");
    ASSERT_TRUE(out);
    fputs(script.c_str(), out);
    fclose(out);
    // An empty path is accepted, a relative one is not, and "~" stays a plain character inside the
    // double quotes. 1 + 106 = 107 characters pass and 108 do not: a Unix socket address on Linux
    // has 108 bytes for the path with its closing zero.
    const std::pair<std::string, int> paths[] = {
        {"/run/qorn_server/admin.sock", 0}, {"", 0}, {"admin.sock", 1}, {"~/admin.sock", 1},
        {"/" + std::string(106, 'a'), 0},   {"/" + std::string(107, 'a'), 1},
    };
    for (const auto& [path, status] : paths) {
        Shell run = shell("QORN_ADMIN_SOCKET=\"" + path + "\" sh " + scriptPath);
        EXPECT_EQ(run.status, status) << path << ": " << run.output;
        if (status != 0) {
            EXPECT_NE(run.output.find("/etc/default/qorn_server: QORN_ADMIN_SOCKET"), std::string::npos);
        }
    }
}

// The cap on connections per address has a check line of its own in the unit.
TEST_F(Package, TheUnitChecksTheCapOnConnectionsPerAddress) {
    std::string unit = extracted("/usr/lib/systemd/system/qorn_server.service");
    // This is the value in force when the optional settings file is missing; a value from
    // EnvironmentFile overrides it.
    EXPECT_NE(unit.find("\nEnvironment=QORN_MAX_PER_ADDRESS=24\n"), std::string::npos);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nExecStartPre=/bin/sh -c '([^\n]*QORN_MAX_PER_ADDRESS[^\n]*)'\n")));
    std::string script = std::regex_replace(m[1].str(), std::regex("\\$\\$"), "$");
    std::string scriptPath = workDir + "/check_cap.sh";
    FILE* out = fopen(scriptPath.c_str(), "w");
    ASSERT_TRUE(out);
    fputs(script.c_str(), out);
    fclose(out);
    // Unlike the admin socket, an empty cap is refused, while 0 is a valid value.
    const struct {
        const char* cap;
        int status;
    } cases[] = {{"24", 0}, {"0", 0}, {"160", 0}, {"", 1}, {"-1", 1}, {"2x", 1}, {"99999999999", 1}};
    for (const auto& c : cases) {
        Shell run = shell(std::string("QORN_MAX_PER_ADDRESS=\"") + c.cap + "\" sh " + scriptPath);
        EXPECT_EQ(run.status, c.status) << c.cap << ": " << run.output;
        if (c.status != 0) {
            EXPECT_NE(run.output.find("/etc/default/qorn_server: QORN_MAX_PER_ADDRESS"), std::string::npos);
        }
    }
}

TEST_F(Package, ShippedServerRunsAndItsManPageCoversEveryOption) {
    Shell help = shell(workDir + "/root/usr/bin/qorn_server --help");
    EXPECT_EQ(help.status, 0);
    // The output holds standard error too, so a stray warning would also break this comparison.
    EXPECT_EQ(help.output, HELP_TEXT);

    Shell page = shell("gzip -dc " + workDir + "/root/usr/share/man/man1/qorn_server.1.gz");
    ASSERT_EQ(page.status, 0);
    EXPECT_EQ(page.output, qt::readFile(QORN_PACKAGING_DIR "/qorn_server.1"));
    // The options are the ones the help text lists, written "\-\-name" in roff.
    std::regex option("\n  --([a-z-]+)");
    std::string helpText = HELP_TEXT;
    int seen = 0;
    for (std::sregex_iterator it(helpText.begin(), helpText.end(), option), end; it != end; ++it, ++seen) {
        // Options that take a value are set with .BI and plain flags with .B on a line of their
        // own. For "lan-discovery" the flag form is ".B \-\-lan\-discovery".
        std::string roff = "\n.BI \\-\\-" + std::regex_replace((*it)[1].str(), std::regex("-"), "\\-");
        std::string roffFlag = "\n.B \\-\\-" + std::regex_replace((*it)[1].str(), std::regex("-"), "\\-") + "\n";
        EXPECT_TRUE(page.output.find(roff) != std::string::npos || page.output.find(roffFlag) != std::string::npos)
            << "--" << (*it)[1] << " has no entry in qorn_server(1)";
    }
    // Without this count the loop would pass if the pattern matched nothing. It has to change
    // whenever an option is added or removed.
    EXPECT_EQ(seen, 9);
    for (const char* section : {"\n.SH CONSOLE\n", "\n.SH LOG STORE\n", "\n.SH EXIT STATUS\n", "\n.SH SERVICE\n"})
        EXPECT_NE(page.output.find(section), std::string::npos) << section;
}

}  // namespace
