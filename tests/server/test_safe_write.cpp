// Writing a file by name: the rename that never replaces, and the safe write in its
// two forms (a new name only, as the store writes; over the old file, as the ban file
// is written).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "server/safe_write.h"
#include "tests/support/harness.h"

namespace {

void writeFile(const std::string& path, size_t bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(fwrite(std::string(bytes, 'x').data(), 1, bytes, file), bytes);
    fclose(file);
}

}  // namespace

TEST(SafeWrite, RenameNeverReplacesWithOrWithoutTheKernelFlag) {
    std::string root = qt::makeTempDir();
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "forced fallback" : "RENAME_NOREPLACE");
        forceRenameFallback = fallback;
        writeFile(root + "/from", 3);
        EXPECT_TRUE(renameNoReplace(root + "/from", root + "/to"));
        EXPECT_EQ(qt::listDir(root), std::vector<std::string>{"to"});
        // Whatever is at the target stays, a dangling link and an empty folder too.
        writeFile(root + "/from", 5);
        ASSERT_EQ(symlink("/nonexistent/qorn", (root + "/link").c_str()), 0);
        ASSERT_EQ(mkdir((root + "/empty").c_str(), 0750), 0);
        for (const char* taken : {"to", "link", "empty"}) {
            EXPECT_FALSE(renameNoReplace(root + "/from", root + "/" + taken)) << taken;
        }
        EXPECT_EQ(qt::readFile(root + "/to").size(), 3u);
        EXPECT_EQ(qt::listDir(root), (std::vector<std::string>{"empty", "from", "link", "to"}));
        ASSERT_EQ(mkdir((root + "/folder").c_str(), 0750), 0);  // folders move the same way
        EXPECT_TRUE(renameNoReplace(root + "/folder", root + "/moved"));
        EXPECT_FALSE(renameNoReplace(root + "/missing", root + "/other"));
        qt::removeTree(root);
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
    }
    forceRenameFallback = false;
    qt::removeTree(root);
}

TEST(SafeWrite, LeavesTheTextOrNothing) {
    std::string root = qt::makeTempDir();
    EXPECT_TRUE(writeFileSafely(root, "info.txt", "hello\n"));
    EXPECT_EQ(qt::readFile(root + "/info.txt"), "hello\n");
    // An existing name is never replaced, and the temporary file goes.
    EXPECT_FALSE(writeFileSafely(root, "info.txt", "other\n"));
    EXPECT_EQ(qt::readFile(root + "/info.txt"), "hello\n");
    EXPECT_EQ(qt::listDir(root), std::vector<std::string>{"info.txt"});
    // A folder that cannot be written in gets nothing.
    EXPECT_FALSE(writeFileSafely(root + "/missing", "info.txt", "x"));
    std::string a = randomHex(), b = randomHex();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    qt::removeTree(root);
}

TEST(SafeWrite, OverTheOldFileWithItsFolderSynced) {
    std::string root = qt::makeTempDir();
    SafeWrite how;
    how.mode = 0600;
    how.replace = true;
    how.syncFolder = true;
    int error = 0;
    // A path (AT_FDCWD) as well as a name inside a folder's descriptor.
    ASSERT_TRUE(writeFileSafelyAt(AT_FDCWD, root + "/list.txt", "first\n", how, &error)) << error;
    ASSERT_TRUE(writeFileSafely(root, "list.txt", "second\n", how, &error)) << error;
    EXPECT_EQ(qt::readFile(root + "/list.txt"), "second\n");
    EXPECT_EQ(qt::listDir(root), std::vector<std::string>{"list.txt"});
    struct stat info {};
    ASSERT_EQ(stat((root + "/list.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);
    // A link planted at the name is replaced, never written through.
    writeFile(root + "/victim", 3);
    ASSERT_EQ(symlink((root + "/victim").c_str(), (root + "/linked.txt").c_str()), 0);
    ASSERT_TRUE(writeFileSafely(root, "linked.txt", "new\n", how, &error)) << error;
    EXPECT_EQ(qt::readFile(root + "/victim"), "xxx");
    ASSERT_EQ(lstat((root + "/linked.txt").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // A folder that is not there: errno's value, and nothing left anywhere.
    EXPECT_FALSE(writeFileSafelyAt(AT_FDCWD, root + "/missing/list.txt", "x", how, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(qt::listDir(root), (std::vector<std::string>{"linked.txt", "list.txt", "victim"}));
    qt::removeTree(root);
}
