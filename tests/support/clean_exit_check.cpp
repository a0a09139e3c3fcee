// Linked into every test program: a server that ended badly fails the run, even when
// the test itself never looked at how it ended. Under the sanitizers this is what
// turns a finding inside the server process into a failed test.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

class CleanExitCheck : public testing::Environment {
public:
    void TearDown() override {
        for (const std::string& entry : qt::uncleanExits()) ADD_FAILURE() << entry;
    }
};

const testing::Environment* const registered =
    testing::AddGlobalTestEnvironment(new CleanExitCheck);

}  // namespace
