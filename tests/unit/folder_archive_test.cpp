// A folder's archive as a body source, driven piece by piece and read back by Python's
// zipfile: the listing's order with hidden entries, loops and non-files left out; a file that
// shrinks while it is sent cuts the archive off, one that grows is sent as long as it was;
// central records beyond the block spill to a scratch file, and without one the archive is
// cut off rather than kept in memory.
#include "archive/folder_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/crc32.h"
#include "common/http_date.h"
#include "platform/clock.h"
#include "tests/support/test_server.h"
#include "tests/support/zip_reader.h"

namespace {

using wyrtest::TempDir;

class FolderArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ArchiveBuiltIn()) GTEST_SKIP() << "built without a CRC-32 library";
  }

  // Fills once; returns the bytes appended.
  size_t FillOnce(FolderArchive& archive) {
    BufferAppender appender(buffer_, length_);
    const int64_t before = length_;
    archive.Fill(appender);
    const auto appended = static_cast<size_t>(length_ - before);
    largest_piece_ = std::max(largest_piece_, appended);
    return appended;
  }
  // Fills to the end; the whole archive.
  std::string Finish(FolderArchive& archive) {
    while (!archive.Ended()) FillOnce(archive);
    return std::string(buffer_.begin(), buffer_.begin() + length_);
  }
  std::string Saved(const std::string& bytes) { return out_dir_.Write("archive.zip", bytes); }

  std::vector<uint8_t> buffer_;
  int64_t length_ = 0;
  size_t largest_piece_ = 0;
  TempDir dir_;
  TempDir out_dir_;
};

std::vector<std::string> Names(const wyrtest::ZipRead& read) {
  std::vector<std::string> names;
  for (const auto& e : read.entries) names.push_back(e.name);
  return names;
}

TEST_F(FolderArchiveTest, ListingOrderWithHiddenEntriesLoopsAndNonFilesLeftOut) {
  const std::string& top = dir_.path();
  dir_.Write("b folder/x.txt", "x");
  dir_.MakeFolder("a");
  dir_.Write("img10.jpg", "ten");
  dir_.Write("img2.jpg", "two");
  dir_.Write("Readme.md", "read me");
  dir_.Write(".hidden.txt", "no");
  dir_.Write(".git/config", "no");
  dir_.Write("sub/c.txt", "c");
  dir_.Write("sub/.also/d.txt", "no");
  ASSERT_EQ(symlink("..", (top + "/sub/up").c_str()), 0);        // back to a folder above
  ASSERT_EQ(symlink("b folder", (top + "/to-b").c_str()), 0);    // a folder beside: followed
  ASSERT_EQ(symlink("nowhere", (top + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((top + "/pipe").c_str(), 0644), 0);
  const int64_t when = 1614834368;  // 2021-03-04 05:06:08 UTC
  for (const char* path : {"img2.jpg", "b folder", ""}) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (top + "/" + path).c_str(), times, 0), 0);
  }

  FolderArchive archive(top, "Top");
  const wyrtest::ZipRead read = wyrtest::ReadZip(Saved(Finish(archive)));
  EXPECT_FALSE(archive.CutOff());
  EXPECT_EQ(read.error, "");
  const std::vector<std::string> expected = {
      "Top/", "Top/a/", "Top/b folder/", "Top/b folder/x.txt", "Top/sub/", "Top/sub/c.txt",
      "Top/to-b/", "Top/to-b/x.txt", "Top/img2.jpg", "Top/img10.jpg", "Top/Readme.md"};
  EXPECT_EQ(Names(read), expected);
  for (const auto& e : read.entries) {
    if (e.name == "Top/Readme.md") {
      EXPECT_EQ(e.content, "read me");
    }
    if (e.name == "Top/img2.jpg" || e.name == "Top/b folder/" || e.name == "Top/") {
      SCOPED_TRACE(e.name);
      const UtcFields f = UtcFieldsOf(when + platform::LocalOffsetAt(when));
      EXPECT_EQ(std::vector<int>(e.date_time, e.date_time + 6),
                (std::vector<int>{f.year, f.month, f.day, f.hour, f.minute, f.second}));
    }
  }
}

TEST_F(FolderArchiveTest, FileThatShrinksWhileSentCutsTheArchiveOff) {
  const std::string big = dir_.Write("big.bin", wyrtest::RandomBytes(3 * kArchivePieceSize, 1));
  dir_.Write("z-after.txt", "after");
  FolderArchive archive(dir_.path(), "top");
  FillOnce(archive);  // the folder, the file's header and the first of its content
  ASSERT_FALSE(archive.Ended());
  ASSERT_EQ(truncate(big.c_str(), 1000), 0);
  const std::string bytes = Finish(archive);
  EXPECT_TRUE(archive.CutOff());
  EXPECT_LT(bytes.size(), 2 * kArchivePieceSize);
  EXPECT_EQ(bytes.find("PK\x05\x06"), std::string::npos) << "the archive has an end record";
  EXPECT_NE(wyrtest::ReadZip(Saved(bytes)).error, "");
}

TEST_F(FolderArchiveTest, FileThatGrowsWhileSentGivesTheBytesItHadWhenItsEntryBegan) {
  const std::string content = wyrtest::RandomBytes(2 * kArchivePieceSize + 17, 2);
  const std::string grows = dir_.Write("grows.bin", content);
  FolderArchive archive(dir_.path(), "top");
  FillOnce(archive);
  FILE* f = fopen(grows.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  fputs("written later", f);
  fclose(f);
  const wyrtest::ZipRead read = wyrtest::ReadZip(Saved(Finish(archive)));
  EXPECT_FALSE(archive.CutOff());
  EXPECT_EQ(read.error, "");
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[1].size, content.size());
  EXPECT_TRUE(read.entries[1].content == content);
}

// A central record is about 100 bytes here: 2,000 of them are three times the block.
TEST_F(FolderArchiveTest, CentralRecordsLeaveMemoryForAScratchFile) {
  constexpr int kFiles = 2000;
  for (int i = 0; i < kFiles; ++i) dir_.Write("file-with-a-rather-long-name-" + std::to_string(i) + ".txt", "x");
  const char* saved = getenv("TMPDIR");
  const std::string kept = saved != nullptr ? saved : "";
  struct Case {
    const char* what;
    std::string tmpdir;
    bool whole;
  } cases[] = {
      {"with a scratch file", out_dir_.path(), true},
      // Were the records kept in memory instead, the archive would be whole here too.
      {"without one", out_dir_.path() + "/missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("TMPDIR", c.tmpdir.c_str(), 1);
    length_ = 0;
    largest_piece_ = 0;
    FolderArchive archive(dir_.path(), "top");
    const std::string bytes = Finish(archive);
    EXPECT_EQ(archive.CutOff(), !c.whole);
    EXPECT_LE(largest_piece_, kArchivePieceSize + kCentralBlockSize + 8192);
    const wyrtest::ZipRead read = wyrtest::ReadZip(Saved(bytes));
    if (c.whole) {
      EXPECT_EQ(read.error, "");
      ASSERT_EQ(read.entries.size(), kFiles + 1u);
      EXPECT_EQ(read.entries[1].name, "top/file-with-a-rather-long-name-0.txt");
      EXPECT_EQ(read.entries.back().name, "top/file-with-a-rather-long-name-" + std::to_string(kFiles - 1) + ".txt");
    } else {
      EXPECT_NE(read.error, "");
    }
  }
  if (saved != nullptr) {
    setenv("TMPDIR", kept.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST(ArchiveHead, NameAndDisposition) {
  EXPECT_EQ(ArchiveName("/srv/share/Summer 2026", "host"), "Summer 2026");
  EXPECT_EQ(ArchiveName("/srv/share", "host"), "share");
  EXPECT_EQ(ArchiveName("/", "host"), "host");
  struct Case {
    const char* name;
    const char* disposition;
  } cases[] = {
      {"Summer 2026", "attachment; filename=\"Summer 2026.zip\"; filename*=UTF-8''Summer%202026.zip"},
      {"caf\xC3\xA9 \"q\" 100% a\\b;c",
       "attachment; filename=\"caf__ _q_ 100_ a_b;c.zip\"; filename*=UTF-8''caf%C3%A9%20%22q%22%20100%25%20a%5Cb%3Bc.zip"},
      {"latin\xE9", "attachment; filename=\"latin_.zip\""},  // not UTF-8: the plain name alone
      {"cr\r\nlf", "attachment; filename=\"cr__lf.zip\"; filename*=UTF-8''cr%0D%0Alf.zip"},
  };
  for (const Case& c : cases) EXPECT_EQ(ArchiveDisposition(c.name), c.disposition) << c.name;
}

}  // namespace
