// What the start says about the log store when the folder cannot be used: an "!!"
// line naming the folder and the refused uploads, and no claim that logs are stored.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

using qt::json;

TEST(StoreBanner, AnUnusableLogFolderIsSaidAtTheStart) {
    std::string root = qt::makeTempDir();
    FILE* plain = fopen((root + "/a_file").c_str(), "wb");
    ASSERT_TRUE(plain);
    fclose(plain);
    struct Case {
        std::string folder;
        int error;  // as the line reports it
    };
    std::vector<Case> cases = {
        {"/proc/qorn_cannot_exist/logs", 2},  // cannot be made, whoever runs the test
        {root + "/a_file", 20},               // there, but not a folder
    };
    if (geteuid() != 0) {  // root writes through permission bits
        ASSERT_EQ(mkdir((root + "/locked").c_str(), 0500), 0);
        cases.push_back({root + "/locked", 13});
    }
    for (const Case& c : cases) {
        qt::ServerOptions options;
        options.logDir = c.folder;
        qt::Server server(options);
        EXPECT_TRUE(server.waitConsole("!! the log folder " + c.folder + " cannot be made or written (error " +
                                       std::to_string(c.error) + "): uploads from players will be refused"))
            << server.console();
        EXPECT_EQ(server.console().find("game logs from players are stored in"), std::string::npos) << c.folder;
        // The server runs on, and an upload is refused as the line said.
        qt::Client player(server.port);
        EXPECT_NE(player.hello("Ann"), "");
        player.sendLine({{"t", "logbegin"}, {"files", json::array({{{"name", "a.log"}, {"size", 10}}})}});
        std::string reply = player.line().value_or("<nothing>");
        EXPECT_NE(reply.find("\"t\":\"error\""), std::string::npos) << c.folder << ": " << reply;
    }
    chmod((root + "/locked").c_str(), 0700);
    qt::removeTree(root);

    // A usable folder keeps the usual line.
    qt::Server fine(std::vector<std::string>{});
    EXPECT_TRUE(fine.waitConsole("game logs from players are stored in "));
    EXPECT_EQ(fine.console().find("!! the log folder"), std::string::npos);
}

}  // namespace
