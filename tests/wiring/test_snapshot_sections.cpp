// The server's whole snapshot: every section has a tag of its own, and the tables of
// a fresh process write, read back and write again to the same bytes.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "wiring/snapshot_sections.h"

TEST(SnapshotSections, EveryTagIsItsOwnAndAFreshServerReadsBackToTheSameBytes) {
    const std::vector<SnapshotSection>& sections = snapshotSections();
    std::set<uint32_t> tags;
    for (const SnapshotSection& section : sections) EXPECT_TRUE(tags.insert(section.tag).second) << section.name;
    std::vector<int> fds;
    std::string first = writeSnapshot(sections, fds);
    std::string why;
    ASSERT_TRUE(readSnapshot(sections, first.data(), first.size(), fds, why)) << why;
    std::vector<int> again;
    EXPECT_EQ(writeSnapshot(sections, again), first);
}
