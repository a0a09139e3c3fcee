// The Debian package and the operators' files: builds the .deb with cpack into a
// temporary folder, reads it with dpkg-deb and lintian, and installs from the build
// into temporary folders. Nothing is installed on the machine itself.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>

#include "server/config.h"
#include "tests/support/harness.h"

namespace {

struct Shell {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs a shell command under a hard time limit.
Shell shell(const std::string& command, int seconds = 120) {
    Shell result;
    std::string bounded = "timeout " + std::to_string(seconds) + " sh -c '" + command + "' 2>&1";
    FILE* pipe = popen(bounded.c_str(), "r");
    if (!pipe) return result;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, n);
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

bool haveTool(const std::string& name) { return shell("command -v " + name + " >/dev/null").status == 0; }

void writeText(const std::string& path, const std::string& text) {
    FILE* out = fopen(path.c_str(), "w");
    ASSERT_TRUE(out) << path;
    fputs(text.c_str(), out);
    fclose(out);
}

bool hasLine(const std::string& text, const std::string& line) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) all.push_back(l);
    return std::find(all.begin(), all.end(), line) != all.end();
}

// The lines that systemd reads, comments and blank lines left out.
std::string settingLines(const std::string& unit) {
    std::string out;
    std::istringstream in(unit);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line[0] != '#') out += line + "\n";
    }
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// The arguments after the program that systemd would run for the unit's ExecStart=:
// the unit's Environment= lines, then the settings file over them (EnvironmentFile=
// wins), "%i" as the instance, "${NAME}" as one word, "$NAME" split at white space.
// Only the forms the shipped units and settings use: no quotes, no escapes.
std::vector<std::string> unitCommandLine(const std::string& unit, const std::string& instance,
                                         const std::string& settingsFile) {
    std::string text = std::regex_replace(unit, std::regex("%i"), instance);
    std::map<std::string, std::string> environment;
    std::string execStart;
    for (const std::string& line : lines(text)) {
        if (line.rfind("Environment=", 0) == 0) {
            for (const std::string& assignment : words(line.substr(12)))
                environment[assignment.substr(0, assignment.find('='))] = assignment.substr(assignment.find('=') + 1);
        }
        if (line.rfind("ExecStart=", 0) == 0) execStart = line.substr(10);
    }
    for (const std::string& line : lines(settingsFile)) {
        size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
        environment[line.substr(0, equals)] = line.substr(equals + 1);
    }
    std::vector<std::string> args;
    std::vector<std::string> all = words(execStart);
    for (size_t i = 1; i < all.size(); ++i) {
        const std::string& word = all[i];
        if (word.rfind("${", 0) == 0) {
            args.push_back(environment[word.substr(2, word.size() - 3)]);
        } else if (word[0] == '$') {
            for (const std::string& part : words(environment[word.substr(1)])) args.push_back(part);
        } else {
            args.push_back(word);
        }
    }
    return args;
}

// The arguments with /var/lib and /run moved under `root`, where the test makes the
// unit's state and runtime folders as systemd would.
std::vector<std::string> rebased(std::vector<std::string> args, const std::string& root) {
    for (std::string& arg : args) {
        if (arg.rfind("/var/lib/", 0) == 0 || arg.rfind("/run/", 0) == 0) arg = root + arg;
    }
    return args;
}

// For the shell of shell(): each argument in double quotes.
std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& arg : args) out += (out.empty() ? "\"" : " \"") + arg + "\"";
    return out;
}

// The package, built once per test process.
class Package : public ::testing::Test {
protected:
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
        if (built.status == 0 && found.status == 0) debPath = lines(found.output).at(0);
        if (!debPath.empty()) {
            shell("dpkg-deb -x " + debPath + " " + workDir + "/root");
            shell("dpkg-deb -e " + debPath + " " + workDir + "/control");
        }
    }
    static void TearDownTestSuite() {
        if (!workDir.empty()) qt::removeTree(workDir);
    }
    void SetUp() override {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
        ASSERT_FALSE(debPath.empty()) << "cpack did not build a package:\n" << buildLog;
    }
    static std::string extracted(const std::string& path) { return qt::readFile(workDir + "/root" + path); }

    static std::string skipReason, workDir, buildLog, debPath;
};
std::string Package::skipReason, Package::workDir, Package::buildLog, Package::debPath;

// Cpack takes seconds and every test runs in its own process, so each test checks a lot.
TEST_F(Package, FilesAndControlFields) {
    EXPECT_EQ(debPath.substr(debPath.rfind('/') + 1).rfind("qorn-server_" QORN_PACKAGE_VERSION "_", 0), 0u) << debPath;
    Shell listing = shell("dpkg-deb -c " + debPath);
    ASSERT_EQ(listing.status, 0) << listing.output;
    // "-rwxr-xr-x root/root 199504 2025-01-07 09:05 ./usr/bin/qorn_server"
    std::regex entry(R"(^(\S+) (\S+)\s+\d+ \S+ \S+ (\S+)$)");
    std::vector<std::string> files;
    for (const std::string& line : lines(listing.output)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
        EXPECT_EQ(m[2], "root/root") << line;
        if (m[1].str()[0] == 'd') continue;
        files.push_back(m[1].str() + " " + m[3].str());
    }
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find(' ')) < b.substr(b.find(' '));
    });
    EXPECT_EQ(files, (std::vector<std::string>{
                         "-rw-r--r-- ./etc/default/qorn_server",
                         "-rwxr-xr-x ./usr/bin/qorn_client",
                         "-rwxr-xr-x ./usr/bin/qorn_server",
                         "-rw-r--r-- ./usr/lib/systemd/system/qorn_server.service",
                         "-rw-r--r-- ./usr/lib/systemd/system/qorn_server@.service",
                         "-rw-r--r-- ./usr/lib/tmpfiles.d/qorn_server.conf",
                         "-rw-r--r-- ./usr/share/doc/qorn-server/changelog.gz",
                         "-rw-r--r-- ./usr/share/doc/qorn-server/copyright",
                         "-rw-r--r-- ./usr/share/man/man1/qorn_client.1.gz",
                         "-rw-r--r-- ./usr/share/man/man1/qorn_server.1.gz",
                         "-rw-r--r-- ./usr/share/qorn_server/qorn_server.grafana.json",
                     }));

    struct Field {
        const char* name;
        const char* pattern;
    };
    const Field fields[] = {
        {"Package", "qorn-server"},
        {"Version", QORN_PACKAGE_VERSION},
        {"Architecture", "[a-z0-9]+"},
        {"Section", "net"},
        {"Priority", "optional"},
        {"Maintainer", ".+ <.+@.+>"},
        // adduser for the system user, the helpers of the maintainer scripts, and
        // the C++ run time found by dpkg-shlibdeps.
        {"Depends", "adduser, init-system-helpers \\(>= 1\\.54~\\), .*libc6.*libstdc\\+\\+6.*"},
        {"Description", "rendezvous server for the qorn co-op mod"},
    };
    for (const Field& field : fields) {
        Shell value = shell(std::string("dpkg-deb -f ") + debPath + " " + field.name);
        ASSERT_EQ(value.status, 0) << value.output;
        std::string text = value.output.substr(0, value.output.find('\n'));
        EXPECT_TRUE(std::regex_match(text, std::regex(field.pattern))) << field.name << ": " << text;
    }
}

TEST_F(Package, MaintainerScriptsAndTheService) {
    EXPECT_EQ(qt::readFile(workDir + "/control/conffiles"), "/etc/default/qorn_server\n");
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        std::string path = workDir + "/control/" + script;
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0) << script;
        EXPECT_EQ(info.st_mode & 0777, 0755u) << script;
        Shell syntax = shell("sh -n " + path);
        EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.output;
        std::string text = qt::readFile(path);
        // systemctl itself only reloads; everything else goes through Debian's helpers.
        for (const std::string& line : lines(text)) {
            bool comment = line.find_first_not_of(' ') == line.find('#');
            EXPECT_TRUE(comment || line.find("restart") == std::string::npos) << script << " restarts: " << line;
            if (line.find("systemctl") == std::string::npos || comment) continue;
            EXPECT_NE(line.find("systemctl --system daemon-reload"), std::string::npos) << script << ": " << line;
        }
    }
    std::string postinst = qt::readFile(workDir + "/control/postinst");
    EXPECT_NE(postinst.find("getent passwd qorn_server"), std::string::npos);
    EXPECT_NE(postinst.find("adduser --system --group"), std::string::npos);
    EXPECT_NE(postinst.find("--home /var/lib/qorn_server qorn_server"), std::string::npos);
    // A fresh install neither enables nor starts; an upgrade leaves running servers
    // alone, since a restart would cut their relayed games.
    EXPECT_NE(postinst.find("deb-systemd-helper update-state 'qorn_server.service'"), std::string::npos);
    EXPECT_NE(postinst.find("if deb-systemd-helper --quiet was-enabled 'qorn_server.service'; then"), std::string::npos);
    EXPECT_EQ(postinst.find("deb-systemd-invoke start"), std::string::npos);
    EXPECT_NE(qt::readFile(workDir + "/control/prerm")
                  .find("deb-systemd-invoke stop 'qorn_server.service' 'qorn_server@*.service'"),
              std::string::npos);
    std::string postrm = qt::readFile(workDir + "/control/postrm");
    EXPECT_NE(postrm.find("deb-systemd-helper mask 'qorn_server.service'"), std::string::npos);
    EXPECT_NE(postrm.find("deb-systemd-helper purge 'qorn_server.service'"), std::string::npos);
    // Every helper call is guarded as dh_installsystemd guards it.
    EXPECT_NE(postrm.find("if [ -x \"/usr/bin/deb-systemd-helper\" ]; then"), std::string::npos);

    std::string unit = extracted("/usr/lib/systemd/system/qorn_server.service");
    const char* const wanted[] = {
        "User=qorn_server",
        "Type=notify",
        "NotifyAccess=all",  // the new process of an upgrade takes the service over
        "WatchdogSec=30s",
        "StateDirectory=qorn_server",
        "EnvironmentFile=-/etc/default/qorn_server",
        "Environment=QORN_LOGS_MAX_MB=2048",
        "ExecStart=/usr/bin/qorn_server --port ${QORN_PORT} --relay-rooms ${QORN_RELAY_ROOMS} "
        "--relay-kbps ${QORN_RELAY_KBPS} --max-per-address ${QORN_MAX_PER_ADDRESS} "
        "--logs-max-mb ${QORN_LOGS_MAX_MB} $QORN_DISCOVERY $QORN_OPTIONS"
        " --metrics-port ${QORN_METRICS_PORT} --metrics-addr ${QORN_METRICS_ADDR}"
        " --logdir /var/lib/qorn_server/logs --admin-socket /run/qorn_server/admin.sock"
        " --bans-file /var/lib/qorn_server/qorn_bans.txt",
        "ExecReload=/bin/kill -HUP $MAINPID",
        "Environment=QORN_METRICS_PORT=0 QORN_METRICS_ADDR=127.0.0.1",
        "RuntimeDirectory=qorn_server",
        "RuntimeDirectoryMode=0750",
        "Restart=on-failure",
        "RestartPreventExitStatus=2",
        "KillSignal=SIGTERM",
        "NoNewPrivileges=yes",
        "ProtectSystem=strict",
        "PrivateTmp=yes",
        "WantedBy=multi-user.target",
    };
    for (const char* line : wanted) EXPECT_TRUE(hasLine(unit, line)) << line;
    // Nothing outside the state directory is opened for writing.
    EXPECT_EQ(unit.find("ReadWritePaths"), std::string::npos);
    // A failed pre-start command is restarted whatever RestartPreventExitStatus= says,
    // so the server judges its settings itself; the paths are the unit's own.
    EXPECT_EQ(settingLines(unit).find("ExecStartPre="), std::string::npos);
    EXPECT_EQ(unit.find("QORN_ADMIN_SOCKET"), std::string::npos);

    // Every variable the unit passes on is set in the shipped settings file, and the
    // shipped settings are valid as the unit passes them.
    std::string settings = extracted("/etc/default/qorn_server");
    for (const char* variable : {"QORN_PORT=27700", "QORN_RELAY_ROOMS=10", "QORN_RELAY_KBPS=32", "QORN_LOGS_MAX_MB=2048",
                                 "QORN_DISCOVERY=", "QORN_OPTIONS=", "QORN_MAX_PER_ADDRESS=24", "QORN_METRICS_PORT=0",
                                 "QORN_METRICS_ADDR=127.0.0.1"}) {
        EXPECT_TRUE(hasLine(settings, variable)) << variable;
    }
    EXPECT_EQ(settings.find("QORN_ADMIN_SOCKET="), std::string::npos);
    // A change is applied by a drain, which keeps the games running.
    EXPECT_NE(settings.find("#   qorn_client admin drain\n"), std::string::npos);
    std::string root = workDir + "/service";
    ASSERT_EQ(shell("mkdir -p " + root + "/var/lib/qorn_server " + root + "/run/qorn_server").status, 0);
    std::string server = workDir + "/root/usr/bin/qorn_server";
    Shell valid = shell(server + " --check " + joined(rebased(unitCommandLine(unit, "", settings), root)));
    EXPECT_EQ(valid.status, 0) << valid.output;
    EXPECT_EQ(valid.output, "ban file " + root + "/var/lib/qorn_server/qorn_bans.txt can be read and saved\n"
                            "settings are valid\n");
}

// Settings the server would once have misread stop the start with status 2, which the
// unit never restarts, and the fault names the option and the value.
TEST_F(Package, BadSettingsEndTheStartWithStatusTwoNamingTheOption) {
    std::string unit = extracted("/usr/lib/systemd/system/qorn_server.service");
    std::string root = workDir + "/bad";
    ASSERT_EQ(shell("mkdir -p " + root + "/var/lib/qorn_server " + root + "/run/qorn_server").status, 0);
    struct Case {
        const char* setting;  // one line of the settings file
        const char* fault;    // the start of the fault line, or "" when valid
    };
    const Case cases[] = {
        {"QORN_PORT=27700", ""},
        {"QORN_PORT=1", ""},
        {"QORN_PORT=65535", ""},
        {"QORN_RELAY_ROOMS=0", ""},
        {"QORN_LOGS_MAX_MB=999999999", ""},
        {"QORN_MAX_PER_ADDRESS=0", ""},
        {"QORN_METRICS_PORT=27702", ""},
        {"QORN_METRICS_ADDR=192.168.1.20", ""},
        {"QORN_DISCOVERY=--lan-discovery", ""},
        {"QORN_PORT=27OO", "--port needs a whole number from 0 to 65535 (got '27OO')"},
        {"QORN_PORT=", "--port needs a whole number from 0 to 65535 (got '')"},
        {"QORN_PORT=65536", "--port needs a whole number from 0 to 65535 (got '65536')"},
        {"QORN_PORT=-5", "--port needs a whole number from 0 to 65535 (got '-5')"},
        {"QORN_RELAY_ROOMS=-5", "--relay-rooms needs a whole number from 0 to 2147483647 (got '-5')"},
        {"QORN_RELAY_ROOMS=ten", "--relay-rooms needs"},
        {"QORN_RELAY_KBPS=", "--relay-kbps needs"},
        {"QORN_LOGS_MAX_MB=2 GB", "--logs-max-mb needs a whole number from 0 to 17592186044415 (got '2 GB')"},
        {"QORN_LOGS_MAX_MB=-1", "--logs-max-mb needs"},
        {"QORN_MAX_PER_ADDRESS=2x", "--max-per-address needs"},
        {"QORN_MAX_PER_ADDRESS=99999999999", "--max-per-address needs"},
        {"QORN_METRICS_PORT=9O9O", "--metrics-port needs"},
        {"QORN_METRICS_ADDR=256.1.1.1", "--metrics-addr needs an IPv4 address such as 127.0.0.1, not '256.1.1.1'"},
        {"QORN_METRICS_ADDR=localhost", "--metrics-addr needs"},
        {"QORN_METRICS_ADDR=1.2.3.4.5", "--metrics-addr needs"},
        {"QORN_DISCOVERY=yes", "unknown argument 'yes'"},
        {"QORN_OPTIONS=--quiet --probe-all", ""},
        {"QORN_OPTIONS=--quite", "unknown argument '--quite'"},
    };
    std::string server = workDir + "/root/usr/bin/qorn_server";
    for (const Case& c : cases) {
        std::string args = joined(rebased(unitCommandLine(unit, "", std::string(c.setting) + "\n"), root));
        Shell checked = shell(server + " --check " + args);
        EXPECT_EQ(checked.status, c.fault[0] ? 2 : 0) << c.setting << ": " << checked.output;
        if (c.fault[0] == '\0') {
            EXPECT_EQ(checked.output, "ban file " + root + "/var/lib/qorn_server/qorn_bans.txt can be read and saved\n"
                                      "settings are valid\n")
                << c.setting;
            continue;
        }
        EXPECT_EQ(checked.output.rfind(c.fault, 0), 0u) << c.setting << ": " << checked.output;
        EXPECT_EQ(lines(checked.output).size(), 1u) << checked.output;
        // The start itself stops at the same fault with the same status.
        Shell started = shell(server + " " + args, 10);
        EXPECT_EQ(started.status, 2) << c.setting << ": " << started.output;
        EXPECT_NE(started.output.find(c.fault), std::string::npos) << started.output;
    }
}

TEST_F(Package, TemplateUnitForSeveralServersOnOneMachine) {
    std::string plain = extracted("/usr/lib/systemd/system/qorn_server.service");
    std::string instance = extracted("/usr/lib/systemd/system/qorn_server@.service");
    const char* const wanted[] = {
        "Description=qorn co-op signaling server (instance %i)",
        "User=qorn_server",
        "EnvironmentFile=-/etc/default/qorn_server-%i",
        "StateDirectory=qorn_server-%i",
        "StateDirectoryMode=0750",
        "WorkingDirectory=/var/lib/qorn_server-%i",
        "Environment=QORN_PORT=27700 QORN_RELAY_ROOMS=10 QORN_RELAY_KBPS=32 QORN_DISCOVERY= QORN_OPTIONS=",
        "Environment=QORN_LOGS_MAX_MB=2048",
        "ExecStart=/usr/bin/qorn_server --port ${QORN_PORT} --relay-rooms ${QORN_RELAY_ROOMS} "
        "--relay-kbps ${QORN_RELAY_KBPS} --max-per-address ${QORN_MAX_PER_ADDRESS} "
        "--logs-max-mb ${QORN_LOGS_MAX_MB} $QORN_DISCOVERY $QORN_OPTIONS"
        " --metrics-port ${QORN_METRICS_PORT} --metrics-addr ${QORN_METRICS_ADDR}"
        " --logdir /var/lib/qorn_server-%i/logs --admin-socket /run/qorn_server-%i/admin.sock"
        " --bans-file /var/lib/qorn_server-%i/qorn_bans.txt",
        "ExecReload=/bin/kill -HUP $MAINPID",
        "Environment=QORN_METRICS_PORT=0 QORN_METRICS_ADDR=127.0.0.1",
        "Type=notify",
        "NotifyAccess=all",
        "WatchdogSec=30s",
        "RestartPreventExitStatus=2",
        "RuntimeDirectory=qorn_server-%i",
        "WantedBy=multi-user.target",
    };
    for (const char* line : wanted) EXPECT_TRUE(hasLine(instance, line)) << line;
    EXPECT_EQ(instance.find("/var/lib/qorn_server/"), std::string::npos);
    EXPECT_EQ(instance.find("/run/qorn_server/"), std::string::npos);
    // Apart from the instance's names, the two units say the same: a setting added
    // to one belongs in the other.
    std::string asPlain = std::regex_replace(instance, std::regex(" \\(instance %i\\)|-%i"), "");
    EXPECT_EQ(settingLines(asPlain), settingLines(plain));

    // The clean-up rule covers the plain store and every instance's store.
    std::string rule = extracted("/usr/lib/tmpfiles.d/qorn_server.conf");
    EXPECT_EQ(settingLines(rule),
              "e /var/lib/qorn_server/logs - - - mM:90d\n"
              "e /var/lib/qorn_server-*/logs - - - mM:90d\n");
    if (!haveTool("systemd-tmpfiles")) return;
    // Run it on a copy of both stores: only what is older than 90 days goes.
    std::string root = workDir + "/clean";
    const char* const folders[] = {"/var/lib/qorn_server/logs/old", "/var/lib/qorn_server/logs/new",
                                   "/var/lib/qorn_server-eu/logs/old", "/var/lib/qorn_server-eu/logs/.incoming-old"};
    for (const char* folder : folders) {
        std::string path = root + folder;
        ASSERT_EQ(shell("mkdir -p \"" + path + "\" && echo x > \"" + path + "/f0_a.log\"").status, 0);
        if (std::string(folder).find("old") != std::string::npos) {
            ASSERT_EQ(shell("touch -d \"91 days ago\" \"" + path + "/f0_a.log\" \"" + path + "\"").status, 0);
        }
    }
    Shell cleaned = shell("systemd-tmpfiles --root=" + root + " --clean " + workDir +
                          "/root/usr/lib/tmpfiles.d/qorn_server.conf");
    EXPECT_EQ(cleaned.status, 0) << cleaned.output;
    EXPECT_EQ(qt::listDir(root + "/var/lib/qorn_server/logs"), std::vector<std::string>{"new"});
    EXPECT_EQ(qt::listDir(root + "/var/lib/qorn_server/logs/new"), std::vector<std::string>{"f0_a.log"});
    EXPECT_EQ(qt::listDir(root + "/var/lib/qorn_server-eu/logs"), std::vector<std::string>{});
}

// The README's recipe: copy the main server's settings, change the port, enable the
// instance. What the copy says about paths never reaches the instance.
TEST_F(Package, TheInstanceRecipeWorksAsWritten) {
    std::string instance = extracted("/usr/lib/systemd/system/qorn_server@.service");
    std::string copied = extracted("/etc/default/qorn_server");
    ASSERT_TRUE(hasLine(copied, "QORN_PORT=27700"));
    copied = std::regex_replace(copied, std::regex("\nQORN_PORT=27700\n"), "\nQORN_PORT=27710\n");
    const std::vector<std::string> expected = {
        "--port", "27710", "--relay-rooms", "10", "--relay-kbps", "32", "--max-per-address", "24",
        "--logs-max-mb", "2048", "--metrics-port", "0", "--metrics-addr", "127.0.0.1",
        "--logdir", "/var/lib/qorn_server-eu/logs", "--admin-socket", "/run/qorn_server-eu/admin.sock",
        "--bans-file", "/var/lib/qorn_server-eu/qorn_bans.txt",
    };
    EXPECT_EQ(unitCommandLine(instance, "eu", copied), expected);

    // With metrics on, the recipe gives the instance a metrics port of its own too.
    std::string mainSettings = extracted("/etc/default/qorn_server");
    ASSERT_TRUE(hasLine(mainSettings, "QORN_METRICS_PORT=0"));
    mainSettings = std::regex_replace(mainSettings, std::regex("\nQORN_METRICS_PORT=0\n"), "\nQORN_METRICS_PORT=9110\n");
    std::string withMetrics = std::regex_replace(mainSettings, std::regex("\nQORN_PORT=27700\n"), "\nQORN_PORT=27710\n");
    withMetrics = std::regex_replace(withMetrics, std::regex("\nQORN_METRICS_PORT=9110\n"), "\nQORN_METRICS_PORT=9111\n");
    std::string readme = qt::readFile(QORN_PACKAGING_DIR "/../README.md");
    EXPECT_NE(readme.find("# QORN_PORT=27710, QORN_METRICS_PORT=9111 (with metrics on)"), std::string::npos);
    std::vector<std::string> mainLine = unitCommandLine(extracted("/usr/lib/systemd/system/qorn_server.service"), "", mainSettings);
    std::vector<std::string> instanceLine = unitCommandLine(instance, "eu", withMetrics);
    auto valueOf = [](const std::vector<std::string>& line, const std::string& option) {
        auto at = std::find(line.begin(), line.end(), option);
        return at == line.end() || at + 1 == line.end() ? std::string() : *(at + 1);
    };
    EXPECT_EQ(valueOf(mainLine, "--metrics-port"), "9110");
    EXPECT_EQ(valueOf(instanceLine, "--metrics-port"), "9111");
    EXPECT_NE(valueOf(mainLine, "--port"), valueOf(instanceLine, "--port"));

    // Even options that name the main server's paths are overruled by the unit's.
    std::string pointed = copied + "QORN_OPTIONS=--logdir /var/lib/qorn_server/logs --admin-socket /run/qorn_server/admin.sock\n";
    std::vector<std::string> args = unitCommandLine(instance, "eu", pointed);
    args.insert(args.begin(), "qorn_server");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    ServerConfig parsed;
    std::string printed;
    ASSERT_EQ(parseCommandLine(int(argv.size()), argv.data(), parsed, printed), -1) << printed;
    EXPECT_EQ(parsed.listenPort, 27710);
    EXPECT_EQ(parsed.logFolder, "/var/lib/qorn_server-eu/logs");
    EXPECT_EQ(parsed.adminSocket, "/run/qorn_server-eu/admin.sock");

    // The shipped server finds the instance's settings valid in the folders systemd
    // makes for it, and only those: the main server's runtime folder is not there.
    std::string root = workDir + "/instance";
    ASSERT_EQ(shell("mkdir -p " + root + "/var/lib/qorn_server-eu " + root + "/run/qorn_server-eu").status, 0);
    std::string server = workDir + "/root/usr/bin/qorn_server";
    Shell checked = shell(server + " --check " + joined(rebased(expected, root)));
    EXPECT_EQ(checked.status, 0) << checked.output;
    EXPECT_EQ(checked.output, "ban file " + root + "/var/lib/qorn_server-eu/qorn_bans.txt can be read and saved\n"
                              "settings are valid\n");
    std::vector<std::string> main = rebased(expected, root);
    auto socketArg = std::find(main.begin(), main.end(), "--admin-socket");
    ASSERT_NE(socketArg, main.end());
    std::string& socketPath = *(socketArg + 1);
    socketPath = root + "/run/qorn_server/admin.sock";
    Shell misplaced = shell(server + " --check " + joined(main));
    EXPECT_EQ(misplaced.status, 2);
    EXPECT_EQ(misplaced.output, "--admin-socket " + socketPath + ": there is no folder " + root + "/run/qorn_server\n");

    if (!haveTool("systemd-analyze")) return;
    // systemd loads an instance from a file of the instance's own name.
    std::string unitPath = workDir + "/instance/qorn_server@eu.service";
    writeText(unitPath, std::regex_replace(instance, std::regex("ExecStart=/usr/bin/"), "ExecStart=" + workDir + "/root/usr/bin/"));
    Shell verified = shell("systemd-analyze verify --man=no " + unitPath);
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(verified.output.find("qorn_server"), std::string::npos) << verified.output;
}

TEST_F(Package, LintianAndSystemdAcceptIt) {
    std::string copyright = extracted("/usr/share/doc/qorn-server/copyright");
    EXPECT_EQ(copyright, qt::readFile(QORN_PACKAGING_DIR "/debian/copyright"));
    Shell changelog = shell("gzip -dc " + workDir + "/root/usr/share/doc/qorn-server/changelog.gz");
    ASSERT_EQ(changelog.status, 0);
    EXPECT_EQ(changelog.output.rfind("qorn-server (" QORN_PACKAGE_VERSION ") ", 0), 0u) << changelog.output;

    if (haveTool("lintian")) {
        Shell lint = shell("lintian --fail-on error,warning " + debPath);
        EXPECT_EQ(lint.status, 0) << lint.output;
        EXPECT_EQ(lint.output.find("\nE: "), std::string::npos) << lint.output;
        EXPECT_EQ(lint.output.find("\nW: "), std::string::npos) << lint.output;
    } else {
        ADD_FAILURE() << "lintian is not installed (make test installs it)";
    }

    // A staged install as `make install PREFIX=/usr DESTDIR=...` does it.
    std::string stage = workDir + "/stage";
    Shell staged = shell("DESTDIR=" + stage + " cmake --install " + QORN_BUILD_DIR + " --prefix /usr");
    ASSERT_EQ(staged.status, 0) << staged.output;
    for (const char* path : {"/usr/lib/systemd/system/qorn_server.service", "/usr/lib/systemd/system/qorn_server@.service",
                             "/usr/lib/tmpfiles.d/qorn_server.conf", "/etc/default/qorn_server",
                             "/usr/share/doc/qorn-server/copyright"}) {
        EXPECT_EQ(qt::readFile(stage + path), extracted(path)) << path;
    }

    if (!haveTool("systemd-analyze")) return;
    // Installed under a prefix of its own, so that the units name a binary that is there.
    std::string prefix = workDir + "/prefix";
    Shell installed = shell(std::string("cmake --install ") + QORN_BUILD_DIR + " --prefix " + prefix);
    ASSERT_EQ(installed.status, 0) << installed.output;
    for (const char* unit : {"qorn_server.service", "qorn_server@.service"}) {
        std::string path = prefix + "/lib/systemd/system/" + unit;
        ASSERT_NE(qt::readFile(path).find("ExecStart=" + prefix + "/bin/qorn_server "), std::string::npos) << unit;
        Shell verified = shell("systemd-analyze verify --man=no " + path);
        EXPECT_EQ(verified.status, 0) << unit << ": " << verified.output;
        EXPECT_EQ(verified.output.find("qorn_server"), std::string::npos) << unit << ": " << verified.output;
    }
}

// Every tag lintian shows at its most thorough (hardening, unneeded sections and
// informational tags included) is one the README gives a reason for.
TEST_F(Package, PedanticLintianTagsAreExplainedInTheReadme) {
#ifdef QORN_SANITIZED
    GTEST_SKIP() << "the sanitized build is not hardened; the release build's package is the one judged";
#endif
    if (!haveTool("lintian")) GTEST_SKIP() << "lintian is not installed (make test installs it)";
    Shell lint = shell("lintian --pedantic --display-info " + debPath);
    std::string readme = qt::readFile(QORN_PACKAGING_DIR "/../README.md");
    std::regex tag(R"(^[EWIPX]: qorn-server[^:]*: ([a-z0-9.+-]+))");
    for (const std::string& line : lines(lint.output)) {
        std::smatch m;
        if (!std::regex_search(line, m, tag)) continue;
        EXPECT_NE(readme.find("`" + m[1].str() + "`"), std::string::npos) << "no reason in the README for " << line;
        for (const char* hardening : {"hardening-", "binary-has-unneeded-section"})
            EXPECT_EQ(m[1].str().find(hardening), std::string::npos) << line;
    }
}

// The package's server started by root from /usr/bin without --logdir (a private
// mount namespace puts the extracted /usr/bin in place of the machine's) makes no
// store beside itself: it says so at the start and refuses uploads.
TEST_F(Package, ARootStartFromUsrBinWritesNothingThere) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, as the start it checks";
    if (shell("unshare -m --propagation private true").status != 0) GTEST_SKIP() << "no mount namespaces here";
    const std::string bin = workDir + "/root/usr/bin";
    // $1 is the folder mounted over /usr/bin; what follows goes to the server.
    const std::vector<std::string> launcher = {
        "/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
        "mount --bind \"$1\" /usr/bin && shift && exec /usr/bin/qorn_server \"$@\"", "sh"};

    std::vector<std::string> checkArgs(launcher.begin() + 1, launcher.end());
    checkArgs.push_back(bin);
    checkArgs.push_back("--check");
    qt::RunResult check = qt::runProgram(launcher[0], checkArgs, 10000);
    EXPECT_EQ(check.status, 2) << check.output << check.errors;
    EXPECT_EQ(check.errors,
              "no --logdir: a server run from /usr/bin keeps no store there, so uploads would be refused "
              "(give --logdir PATH)\n");

    qt::ServerOptions options;
    options.launcher = launcher;
    options.binary = bin;
    options.withLogDir = false;
    {
        qt::Server server(options);
        ASSERT_TRUE(server.waitConsole("stop with Ctrl+C")) << server.console();
        EXPECT_NE(server.console().find("!! the log folder /usr/bin/qorn_logs cannot be made or written (error 13): "
                                        "uploads from players will be refused\n"),
                  std::string::npos)
            << server.console();
        EXPECT_NE(server.console().find("!! no --logdir was given, and a server run from /usr/bin keeps no store "
                                        "there: give --logdir PATH\n"),
                  std::string::npos)
            << server.console();
        qt::Client player(server.port);
        player.hello("Anna");
        player.sendLine({{"t", "logbegin"}, {"files", {{{"name", "a.log"}, {"size", 3}}}}});
        EXPECT_EQ(player.line().value_or(""),
                  R"({"code":"full","msg":"the server cannot store logs right now","t":"error"})");
        EXPECT_EQ(server.stop(), 0);
    }
    struct stat info {};
    EXPECT_NE(lstat((bin + "/qorn_logs").c_str(), &info), 0) << "a store was made beside the program";
    EXPECT_EQ(qt::listDir(bin), (std::vector<std::string>{"qorn_client", "qorn_server"}));
}

TEST_F(Package, ShippedServerRunsAndItsManPageCoversEveryOption) {
    Shell help = shell(workDir + "/root/usr/bin/qorn_server --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output, HELP_TEXT);
    for (const char* program : {"qorn_server", "qorn_client"}) {
        Shell version = shell(workDir + "/root/usr/bin/" + program + " --version");
        EXPECT_EQ(version.status, 0) << program;
        EXPECT_EQ(version.output, std::string(program) + " " QORN_PACKAGE_VERSION "\n");
    }

    Shell page = shell("gzip -dc " + workDir + "/root/usr/share/man/man1/qorn_server.1.gz");
    ASSERT_EQ(page.status, 0);
    EXPECT_EQ(page.output, qt::readFile(QORN_PACKAGING_DIR "/qorn_server.1"));
    // The options are the ones the help text lists, written "\-\-name" in roff.
    std::regex option("\n  --([a-z-]+)");
    std::string helpText = HELP_TEXT;
    int seen = 0;
    for (std::sregex_iterator it(helpText.begin(), helpText.end(), option), end; it != end; ++it, ++seen) {
        std::string roff = "\n.BI \\-\\-" + std::regex_replace((*it)[1].str(), std::regex("-"), "\\-");
        std::string roffFlag = "\n.B \\-\\-" + std::regex_replace((*it)[1].str(), std::regex("-"), "\\-") + "\n";
        EXPECT_TRUE(page.output.find(roff) != std::string::npos || page.output.find(roffFlag) != std::string::npos)
            << "--" << (*it)[1] << " has no entry in qorn_server(1)";
    }
    EXPECT_GE(seen, 12);
    // The help and the page say the same of --quiet; EXIT STATUS names every way out.
    EXPECT_NE(helpText.find("--quiet          no console lines at all (help and start-up failures are still printed)"),
              std::string::npos);
    EXPECT_NE(page.output.find("\n.B \\-\\-quiet\nNo console lines at all (help and start\\-up failures are still "
                               "printed).\n"),
              std::string::npos);
    std::string exitStatus = page.output.substr(page.output.find("\n.SH EXIT STATUS\n"));
    exitStatus = exitStatus.substr(0, exitStatus.find("\n.SH ", 1));
    for (const char* named : {"\\-\\-help", "\\-\\-version", "\\-\\-check", "settings are valid"})
        EXPECT_NE(exitStatus.find(named), std::string::npos) << named;
    for (const char* section : {"\n.SH CONSOLE\n", "\n.SH LOG STORE\n", "\n.SH EXIT STATUS\n", "\n.SH SERVICE\n"})
        EXPECT_NE(page.output.find(section), std::string::npos) << section;
}

}  // namespace

namespace {

// The README's console example starts as a server started by hand does: the same
// lines in the same order, only the folder, the port and the figures differ.
TEST(Readme, ShowsTheStartLinesAsPrinted) {
    std::string readme = qt::readFile(QORN_PACKAGING_DIR "/../README.md");
    size_t block = readme.find("\n```\n[", readme.find("### The console"));
    ASSERT_NE(block, std::string::npos);
    std::vector<std::string> shown;
    for (const std::string& line : lines(readme.substr(block + 5))) {
        if (line.size() < 11 || line[0] != '[') break;
        shown.push_back(line.substr(11));
        if (line.find("stop with Ctrl+C") != std::string::npos) break;
    }
    ASSERT_GE(shown.size(), 5u);
    qt::Server server;
    ASSERT_TRUE(server.waitConsole("stop with Ctrl+C"));
    std::vector<std::string> printed;
    for (const std::string& line : lines(server.console())) {
        printed.push_back(line.size() > 11 ? line.substr(11) : line);
        if (line.find("stop with Ctrl+C") != std::string::npos) break;
    }
    ASSERT_EQ(printed.size(), shown.size()) << server.console();
    for (size_t i = 0; i < shown.size(); ++i) {
        std::string pattern = std::regex_replace(shown[i], std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
        pattern = std::regex_replace(pattern, std::regex("/srv/qorn/qorn_logs"), "/.+");
        pattern = std::regex_replace(pattern, std::regex("[0-9]+"), "[0-9]+");
        EXPECT_TRUE(std::regex_match(printed[i], std::regex(pattern))) << "README: " << shown[i] << "\nprinted: " << printed[i];
    }
}

// The first screen: the two set-up commands first, then how to check a running server,
// where the client is built, and how to install and start the service.
TEST(Readme, FirstScreenSetsUpInstallsStartsAndChecks) {
    std::string readme = qt::readFile(QORN_PACKAGING_DIR "/../README.md");
    std::vector<std::string> all = lines(readme);
    ASSERT_GE(all.size(), 40u);
    EXPECT_EQ(all[0], "# qorn_server");
    EXPECT_EQ(all[2], "```sh");
    EXPECT_EQ(all[3].rfind("make run ", 0), 0u);
    EXPECT_EQ(all[4].rfind("make test ", 0), 0u);
    EXPECT_EQ(all[5], "```");
    std::string screen;
    for (size_t i = 0; i < 40; ++i) screen += all[i] + "\n";
    for (const char* wanted : {"build/tools/qorn_client", "qorn_client status", "sudo apt install ./build/qorn-server_",
                               "sudo systemctl enable --now qorn_server", "make package"})
        EXPECT_NE(screen.find(wanted), std::string::npos) << wanted;
    // The fair-share internals have a document of their own, linked from the README.
    EXPECT_NE(readme.find("[docs/FAIR_SHARES.md](docs/FAIR_SHARES.md)"), std::string::npos);
    EXPECT_NE(qt::readFile(QORN_PACKAGING_DIR "/../docs/FAIR_SHARES.md").find("- **Connections per address**"),
              std::string::npos);
}

// Both pages render without a single warning from groff (-ww turns them all on).
TEST(ManPages, RenderWithoutAWarning) {
    ASSERT_TRUE(haveTool("groff")) << "groff is not installed (make test installs groff-base)";
    for (const char* page : {"qorn_server.1", "qorn_client.1"}) {
        Shell rendered = shell(std::string("groff -ww -z -man -Tutf8 ") + QORN_PACKAGING_DIR + "/" + page);
        EXPECT_EQ(rendered.status, 0) << page;
        EXPECT_EQ(rendered.output, "") << page;
    }
}

}  // namespace
