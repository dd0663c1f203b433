// Sorted folder walks: entries examined as their turn comes (removed ones left out, sizes of
// the moment), names shared between walks only while the folder has not changed, and a
// change seen by every walk that starts after it, also within the timestamp granularity.
#include "listing/sorted_folder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "tests/support/test_server.h"

namespace {

using wyrtest::TempDir;

std::vector<std::string> Walk(SortedFolder& walk) {
  std::vector<std::string> names;
  platform::FolderEntry entry;
  while (walk.Next(entry)) names.push_back(entry.name);
  return names;
}

std::vector<std::string> Walk(const std::string& folder) {
  SortedFolder walk;
  EXPECT_TRUE(walk.Open(folder));
  return Walk(walk);
}

TEST(SortedFolder, EntryRemovedAfterTheNamesWereReadIsLeftOut) {
  TempDir dir;
  constexpr int kEntries = 200;
  for (int i = 0; i < kEntries; ++i) dir.Write("f" + std::to_string(i), "12345");
  dir.Write("keep", "1234567");
  dir.Write(".hidden", "x");
  dir.MakeFolder("sub");

  SortedFolder walk;
  ASSERT_TRUE(walk.Open(dir.path()));
  platform::FolderEntry entry;
  ASSERT_TRUE(walk.Next(entry));
  EXPECT_EQ(entry.name, "sub");
  EXPECT_NE(entry.attributes & platform::kAttributeFolder, 0u);
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(unlink((dir.path() + "/f" + std::to_string(i)).c_str()), 0);
  ASSERT_TRUE(walk.Next(entry));
  EXPECT_EQ(entry.name, "keep") << "a removed entry, size " << entry.size << ", time " << entry.last_write.seconds;
  EXPECT_EQ(entry.size, 7u);
  EXPECT_GT(entry.last_write.seconds, 0);
  EXPECT_FALSE(walk.Next(entry));
}

TEST(SortedFolder, FolderThatCannotBeOpenedYieldsNothing) {
  TempDir dir;
  SortedFolder walk;
  EXPECT_FALSE(walk.Open(dir.path() + "/missing"));
  EXPECT_TRUE(Walk(walk).empty());
}

TEST(SortedFolder, ChangeRightAfterAWalkStartedIsSeenByTheNextWalk) {
  // Changes come faster than any timestamp granularity: each walk sees the folder as it was
  // when the walk started.
  TempDir dir;
  dir.Write("a", "1");
  SortedFolder first;
  ASSERT_TRUE(first.Open(dir.path()));
  std::vector<std::string> expected = {"a"};
  for (int i = 0; i < 20; ++i) {
    const std::string name = "n" + std::to_string(i);
    dir.Write(name, "x");
    expected.push_back(name);  // n2 before n10: natural order is the order of making
    EXPECT_EQ(Walk(dir.path()), expected) << "after " << name;
  }
  EXPECT_EQ(Walk(first), std::vector<std::string>{"a"});
}

TEST(SortedFolder, SettledFolderSharesItsNamesWithSizesOfTheMoment) {
  TempDir dir;
  const std::string file = dir.Write("grows.txt", "12345");
  dir.Write("other.txt", "");
  platform::FolderStamp stamp;
  ASSERT_TRUE(platform::GetFolderStamp(dir.path(), stamp));
  // Wait until the folder's last change lies beyond the granularity.
  const int64_t settled_at = stamp.changed.seconds * 1'000'000'000 + stamp.changed.nanoseconds + kFolderTimeGranularityNs;
  for (;;) {
    const platform::FileTime now = platform::CurrentTime();
    if (now.seconds * 1'000'000'000 + now.nanoseconds > settled_at + 50'000'000) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  const std::shared_ptr<const FolderNames> one = FolderNames::Of(dir.path());
  const std::shared_ptr<const FolderNames> two = FolderNames::Of(dir.path());
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one, two) << "walks of a folder that did not change read its names once";
  // Writing into a file leaves the folder's change time alone: the shared names must not
  // carry sizes.
  dir.Write("grows.txt", std::string(5000, 'x'));
  SortedFolder walk;
  ASSERT_TRUE(walk.Open(dir.path()));
  platform::FolderEntry entry;
  ASSERT_TRUE(walk.Next(entry));
  EXPECT_EQ(entry.name, "grows.txt");
  EXPECT_EQ(entry.size, 5000u);

  dir.Write("new.txt", "");
  const std::shared_ptr<const FolderNames> three = FolderNames::Of(dir.path());
  ASSERT_TRUE(three);
  EXPECT_NE(three, one);
  EXPECT_EQ(three->size(), 3u);
  EXPECT_EQ(one->size(), 2u) << "a walk in progress keeps the names it started with";
}

}  // namespace
