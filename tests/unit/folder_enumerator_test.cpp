// Folder enumeration while the folder changes: the names come from the kernel in blocks,
// ahead of their turn, and an entry removed after its name was read is left out rather than
// given a size of 0 and a time of 1970.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "platform/file_system.h"
#include "tests/support/test_server.h"

namespace {

using wyrtest::TempDir;

TEST(FolderEnumerator, EntryRemovedAfterItsNameWasReadIsLeftOut) {
  TempDir dir;
  // Few enough for one block of names: all are read with the first.
  constexpr int kEntries = 200;
  for (int i = 0; i < kEntries; ++i) dir.Write("f" + std::to_string(i), "12345");
  dir.Write("keep", "1234567");

  platform::FolderEnumerator folder;
  ASSERT_TRUE(folder.Open(dir.path()));
  platform::FolderEntry entry;
  std::string first;
  while (first.empty() && folder.Next(entry)) {
    if (entry.name[0] != '.') first = entry.name;
  }
  ASSERT_FALSE(first.empty());
  for (int i = 0; i < kEntries; ++i) {
    const std::string name = "f" + std::to_string(i);
    if (name != first) {
      ASSERT_EQ(unlink((dir.path() + "/" + name).c_str()), 0);
    }
  }

  std::set<std::string> rest;
  while (folder.Next(entry)) {
    if (entry.name[0] == '.') continue;
    EXPECT_TRUE(rest.insert(entry.name).second) << entry.name;
    EXPECT_EQ(entry.name, "keep") << "a removed entry, size " << entry.size << ", time " << entry.last_write.seconds;
    EXPECT_EQ(entry.size, 7u);
    EXPECT_GT(entry.last_write.seconds, 0);
  }
  if (first != "keep") {
    EXPECT_EQ(rest, std::set<std::string>{"keep"});
  }
}

}  // namespace
