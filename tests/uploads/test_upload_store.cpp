// The log store's rules as pure functions: its limits with the sums passed in, the
// reading of a store folder, the clean-up of working folders, the quota option.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "server/config.h"
#include "tests/support/harness.h"
#include "uploads/active_upload.h"
#include "uploads/log_store.h"
#include "uploads/store_worker.h"

namespace {

// An ASSERT returns from this helper only, so a failed write is recorded while the calling test
// runs on. A plain void return type is what lets ASSERT be used here.
void writeFile(const std::string& path, size_t bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(fwrite(std::string(bytes, 'x').data(), 1, bytes, file), bytes);
    fclose(file);
}

// Runs the real parser on the given options and returns the quota it stored. The program name goes
// in before the pointers are taken, since an insert may move the strings and leave argv dangling.
// The list is a copy, so the parser gets writable text that lives until it returns.
int64_t parsedLogsMaxMb(std::vector<std::string> args) {
    args.insert(args.begin(), "qorn_server");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    ServerConfig parsed;
    std::string printed;
    // -1 is the result for accepted options; a refusal gives 2, as QuotaOption shows. EXPECT is
    // needed because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(parseCommandLine(int(argv.size()), argv.data(), parsed, printed), -1);
    return parsed.logsMaxMb;
}

}  // namespace

// Two limits apart: 3000 uploads fill the store whatever the bytes, and the bytes fill it once
// stored plus adding exceeds the quota. With 1048476 stored of 1048576, adding 100 lands on the
// quota and fits, while 101 does not. In the last row a plain 64-bit sum would wrap to 4 and seem
// to fit.
TEST(LogStore, FullByCountOrByBytes) {
    const uint64_t MB = 1048576;
    struct Case {
        int32_t uploads;
        uint64_t bytes;
        uint64_t adding;
        // Zero means no byte limit, so then only the count can fill the store.
        uint64_t quota;
        bool full;
    };
    const Case cases[] = {
        {0, 0, 1, 0, false},
        {2999, 0, 1, 0, false},
        {3000, 0, 1, 0, true},   // the folder cap holds without a byte quota too
        {3000, 0, 1, 2048 * MB, true},
        {2999, 0, 33554432, 2048 * MB, false},
        {10, MB - 1, 1, MB, false},  // the last byte fits
        {10, MB, 1, MB, true},
        {10, MB - 100, 100, MB, false},
        {10, MB - 100, 101, MB, true},
        {10, 2 * MB, 1, MB, true},   // already past it (an operator added files)
        {10, UINT64_MAX - 1, 1, 0, false},
        {10, 5, UINT64_MAX, MB, true},  // no overflow in the sum
    };
    for (const Case& c : cases) {
        EXPECT_EQ(storeFull(StoreUse{c.uploads, c.bytes}, c.adding, c.quota), c.full)
            << c.uploads << " " << c.bytes << " +" << c.adding << " of " << c.quota;
    }
}

// Without the option the quota is 2048, and when it is repeated the last value wins.
TEST(LogStore, QuotaOption) {
    EXPECT_EQ(parsedLogsMaxMb({}), 2048);
    EXPECT_EQ(parsedLogsMaxMb({"--logs-max-mb", "100"}), 100);
    EXPECT_EQ(parsedLogsMaxMb({"--logs-max-mb", "0"}), 0);
    EXPECT_EQ(parsedLogsMaxMb({"--logs-max-mb", "1", "--logs-max-mb", "7"}), 7);
    ServerConfig parsed;
    std::string printed;
    // Arrays rather than literals, because argv takes pointers to writable characters.
    char name[] = "qorn_server";
    char option[] = "--logs-max-mb";
    char* argv[] = {name, option};
    // As the last argument the option has no value to take, and is then reported like an unknown
    // one.
    EXPECT_EQ(parseCommandLine(2, argv, parsed, printed), 2);  // a value is needed
    EXPECT_EQ(printed, std::string("unknown argument '--logs-max-mb' (see qorn_server --help)\n"));
    char minusFive[] = "-5";
    char* negative[] = {name, option, minusFive};
    EXPECT_EQ(parseCommandLine(3, negative, parsed, printed), 2);  // a negative quota is refused

    // Megabytes become bytes with both ends clamped. 17592186044416 MB is exactly 2^64 bytes, one
    // more than the type holds, so it gives UINT64_MAX; one megabyte less still converts exactly.
    // Negative values give 0, which storeFull takes as no byte limit.
    struct Case {
        int64_t megabytes;
        uint64_t bytes;
    };
    const Case cases[] = {
        {2048, 2147483648ull}, {1, 1048576}, {0, 0}, {-1, 0}, {INT64_MIN, 0},
        {17592186044415, 17592186044415ull * 1048576}, {17592186044416, UINT64_MAX}, {INT64_MAX, UINT64_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(storeQuotaBytes(c.megabytes), c.bytes) << c.megabytes;
}

TEST(LogStore, ReadingTheStoreAndItsLeftovers) {
    std::string root = qt::makeTempDir();
    config.quiet = true;
    // removeWorkingFolders and countStoredUploads take no path and work on this global folder, so
    // it must be set before they run.
    config.logFolder = root;
    // Two saved uploads, bytes counted from their plain files only.
    ASSERT_EQ(mkdir((root + "/20240101-000000_a_1.2.3.4").c_str(), 0750), 0);
    writeFile(root + "/20240101-000000_a_1.2.3.4/f0_x", 1000);
    writeFile(root + "/20240101-000000_a_1.2.3.4/info.txt", 200);
    // Descending here would add 5000 bytes to the sum, and following the link below another 1000.
    ASSERT_EQ(mkdir((root + "/20240101-000000_a_1.2.3.4/sub").c_str(), 0750), 0);  // not descended into
    writeFile(root + "/20240101-000000_a_1.2.3.4/sub/big", 5000);
    ASSERT_EQ(symlink((root + "/20240101-000000_a_1.2.3.4/f0_x").c_str(),
                      (root + "/20240101-000000_a_1.2.3.4/link").c_str()), 0);  // not followed
    ASSERT_EQ(mkdir((root + "/stray").c_str(), 0750), 0);
    writeFile(root + "/stray/notes", 7);
    // Not uploads: a plain file, and a link to a folder, which counts as the folder.
    writeFile(root + "/readme.txt", 300);
    ASSERT_EQ(symlink((root + "/stray").c_str(), (root + "/linked").c_str()), 0);
    // Leftovers of a killed server: two working folders, one holding a folder.
    ASSERT_EQ(mkdir((root + "/.incoming-20240102-000000_b_1.2.3.4").c_str(), 0750), 0);
    writeFile(root + "/.incoming-20240102-000000_b_1.2.3.4/f0_y", 400);
    ASSERT_EQ(mkdir((root + "/.incoming-20240102-000001_b_1.2.3.4").c_str(), 0750), 0);
    // A folder inside a working folder survives the clean-up, which keeps its parent from being
    // removed.
    ASSERT_EQ(mkdir((root + "/.incoming-20240102-000001_b_1.2.3.4/keep").c_str(), 0750), 0);
    writeFile(root + "/.incoming-20240102-000001_b_1.2.3.4/f0_y", 400);
    writeFile(root + "/.incoming-plain", 10);  // not a folder: left alone

    StoreUse before = readStore(root);  // working folders are never counted
    // The three are the dated folder, "stray" and "linked". The 7 bytes of "stray" count twice,
    // once directly and once through the link: 1000 + 200 + 7 + 7 = 1214.
    EXPECT_EQ(before.uploads, 3);
    EXPECT_EQ(before.bytes, 1000u + 200u + 7u + 7u);

    // The result counts the working folders found, not those gone: the one holding "keep" is
    // included although only its plain file was deleted.
    EXPECT_EQ(removeWorkingFolders(), 2);
    EXPECT_EQ(qt::listDir(root),
              (std::vector<std::string>{".incoming-20240102-000001_b_1.2.3.4", ".incoming-plain",
                                        "20240101-000000_a_1.2.3.4", "linked", "readme.txt", "stray"}));
    EXPECT_EQ(qt::listDir(root + "/.incoming-20240102-000001_b_1.2.3.4"), std::vector<std::string>{"keep"});
    // Stores the sums in the global logStore, from which the summaries below take their figures.
    countStoredUploads();
    EXPECT_EQ(logStore.uploadCount, 3);
    EXPECT_EQ(logStore.uploadBytes, 1214u);
    EXPECT_EQ(removeWorkingFolders(), 1);  // the one that could not go is found again

    config.logsMaxMb = 1;
    EXPECT_EQ(storeSummary(), "3 already there, 1214 bytes of at most 1 MB");
    config.logsMaxMb = 0;
    EXPECT_EQ(storeSummary(), "3 already there, 1214 bytes, no byte limit");
    // The configuration is shared by the tests of this process, so the quota goes back to its
    // default.
    config.logsMaxMb = 2048;

    EXPECT_EQ(readStore(root + "/missing").uploads, 0);
    qt::removeTree(root);
    config.logFolder.clear();
}

// Runs the same job twice per rename method, first with the final name free and then with it
// taken. Both methods must give the same results.
TEST(LogStore, SaveJobPublishesOrRemovesEverything) {
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "forced fallback" : "RENAME_NOREPLACE");
        forceRenameFallback = fallback;
        std::string root = qt::makeTempDir();
        const std::string workingPath = root + "/.incoming-x";
        StoreJob job;
        // The job gets this open folder and bare names, no full path. Both jobs hold the same
        // descriptor, so it is closed only after the second.
        job.storeFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(job.storeFd, 0);
        job.workingName = ".incoming-x";
        job.folderName = "x";
        job.fileCount = 2;
        // Each pair is the hidden name the file has while being written, then the name it must
        // have once saved.
        job.files[0] = {".f0_a.log.0123456789abcdef", "f0_a.log"};
        job.files[1] = {".f1_b.log.0123456789abcdef", "f1_b.log"};
        job.infoText = "info\n";
        ASSERT_EQ(mkdir(workingPath.c_str(), 0750), 0);
        writeFile(workingPath + "/" + job.files[0].tempName, 10);
        writeFile(workingPath + "/" + job.files[1].tempName, 20);
        // Copied before the run, because runStoreJob writes its results into the job it is given.
        StoreJob failing = job;
        runStoreJob(job);
        EXPECT_TRUE(job.saved);
        // The length of "info\n", the text written as info.txt.
        EXPECT_EQ(job.infoBytes, 5u);
        EXPECT_EQ(qt::listDir(root), std::vector<std::string>{"x"});
        EXPECT_EQ(qt::listDir(root + "/x"), (std::vector<std::string>{"f0_a.log", "f1_b.log", "info.txt"}));

        // The final name is taken meanwhile: nothing is replaced and nothing stays.
        ASSERT_EQ(mkdir(workingPath.c_str(), 0750), 0);
        // The first job turned the working folder into "x", so the second needs a new one with the
        // same files.
        writeFile(workingPath + "/" + failing.files[0].tempName, 10);
        writeFile(workingPath + "/" + failing.files[1].tempName, 20);
        runStoreJob(failing);
        EXPECT_FALSE(failing.saved);
        EXPECT_EQ(qt::listDir(root), std::vector<std::string>{"x"});
        EXPECT_EQ(qt::readFile(root + "/x/f1_b.log").size(), 20u);
        close(job.storeFd);
        qt::removeTree(root);
    }
    // The last round leaves this global switch on, and later tests would inherit it.
    forceRenameFallback = false;
}
