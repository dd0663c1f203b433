// The zip writer alone: archives it frames read back by Python's zipfile (names, UTF-8 flags,
// times, contents, CRCs), Zip64 records exactly where a size, an offset or the count of
// entries needs them, and the MS-DOS times and extended timestamps of times zip cannot hold.
#include "archive/zip_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/crc32.h"
#include "common/http_date.h"
#include "tests/support/test_server.h"
#include "tests/support/zip_reader.h"

namespace {

// The loop takes the highest byte first, so each shift moves it up and the byte at `at` ends
// lowest: 50 4b 03 04 reads as 0x04034b50. Reading through at() makes a record that is too short
// throw instead of giving bytes from past its end.
uint64_t Little(const std::string& bytes, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes.at(at + i));
  return v;
}
uint16_t U16(const std::string& b, size_t at) { return static_cast<uint16_t>(Little(b, at, 2)); }
uint32_t U32(const std::string& b, size_t at) { return static_cast<uint32_t>(Little(b, at, 4)); }
uint64_t U64(const std::string& b, size_t at) { return Little(b, at, 8); }

// The data of the extra field `tag` among `length` bytes of extras from `at`; "" when absent.
std::string Extra(const std::string& record, size_t at, size_t length, uint16_t tag) {
  // A field is a 2-byte tag, a 2-byte size and then its data, so 4 bytes must remain before a
  // header is read. A field with 5 bytes of data moves `at` on by 9. An empty field gives the same
  // "" as an absent one.
  for (size_t end = at + length; at + 4 <= end;) {
    const uint16_t size = U16(record, at + 2);
    if (U16(record, at) == tag) return record.substr(at + 4, size);
    at += 4 + size;
  }
  return "";
}
// The fixed part of a local header is 30 bytes, with the name's length at 26 and the extras'
// length at 28. The extras follow the name. The header must start at byte 0 of `local`.
std::string LocalExtra(const std::string& local, uint16_t tag) {
  return Extra(local, 30 + U16(local, 26), U16(local, 28), tag);
}
// Same layout as in the local header, but after 46 fixed bytes and with the lengths at 28 and 30.
// Only the first record in `central` is looked at.
std::string CentralExtra(const std::string& central, uint16_t tag) {
  return Extra(central, 46 + U16(central, 28), U16(central, 30), tag);
}

constexpr uint16_t kZip64 = 0x0001;
// Stored low byte first, so the archive shows this tag as "UT".
constexpr uint16_t kTimestamp = 0x5455;

TEST(ZipWriter, ArchiveIsReadBackWithItsNamesTimesAndContents) {
  if (!ArchiveBuiltIn()) GTEST_SKIP() << "built without a CRC-32 library";
  struct Case {
    std::string name;
    bool folder;
    std::string content;
    int64_t local_seconds;  // 2021-03-04 05:06:08 plus hours
    // Whether the name's UTF-8 flag is expected. Plain ASCII is valid UTF-8 and has it too; only
    // the lone \xE9 byte goes without.
    bool utf8;
  } cases[] = {
      {"top/", true, "", 1614834368, true},
      {"top/empty/", true, "", 1614834368 + 3600, true},
      {"top/a b#%.txt", false, "hello\n", 1614834368 + 7200, true},
      {"top/caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC.txt", false, std::string("bytes \0 and more", 16), 1614834368, true},
      {"top/back\\slash", false, "", 1614834369, true},  // an empty file; odd seconds go down to even
      {"top/latin\xE9.txt", false, "not UTF-8", 1614834368, false},
  };
  ZipWriter writer;
  std::string archive;
  std::string central;
  for (const Case& c : cases) {
    // Local time one hour ahead of UTC: the fields show local time.
    const ZipEntry entry{.name = c.name, .size = c.content.size(), .modified = c.local_seconds - 3600, .local_offset = 3600};
    if (c.folder) {
      writer.AddFolder(entry, archive, central);
      continue;
    }
    // The writer frames a file but never sees its content: the caller appends exactly entry.size
    // bytes between BeginFile and EndFile, or the offsets of later entries would be wrong.
    writer.BeginFile(entry, archive);
    archive += c.content;
    writer.EndFile(UpdateCrc32(0, c.content.data(), c.content.size()), archive, central);
  }
  // Compared before the directory is appended, since offset() counts the entries alone. It is also
  // where the directory has to start, so `central` must follow directly, then the end records.
  EXPECT_EQ(writer.offset(), archive.size());
  EXPECT_EQ(writer.central_size(), central.size());
  archive += central;
  writer.AppendEnd(archive);

  wyrtest::TempDir dir;
  const wyrtest::ZipRead read = wyrtest::ReadZip(dir.Write("a.zip", archive));
  EXPECT_EQ(read.error, "");
  // An assertion that stops the test, because the loop below indexes both lists by the same `i`.
  ASSERT_EQ(read.entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const wyrtest::ZipRead::Entry& e = read.entries[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.content, c.content);
    EXPECT_EQ(e.size, c.content.size());
    EXPECT_EQ((e.flags & 0x800) != 0, c.utf8);
    EXPECT_EQ((e.flags & 0x8) != 0, !c.folder);  // files carry a data descriptor
    // local_seconds already includes the hour's offset, so splitting it as if it were UTC gives
    // the local fields.
    const UtcFields f = UtcFieldsOf(c.local_seconds);
    // Zip keeps seconds in steps of two: the entry at 05:06:09 comes back as 05:06:08.
    const std::vector<int> expected = {f.year, f.month, f.day, f.hour, f.minute, f.second / 2 * 2};
    EXPECT_EQ(std::vector<int>(e.date_time, e.date_time + 6), expected);
  }
}

// Files are framed without their content here: what matters is which records the sizes and
// offsets lead to.
TEST(ZipWriter, Zip64OnlyWhereASizeOrAnOffsetNeedsIt) {
  struct Case {
    const char* what;
    uint64_t size_before;  // a file ahead of the one looked at, to move its offset
    uint64_t size;
    bool local_zip64;       // the local header holds both sizes, the descriptor 8-byte ones
    // Only values that do not fit their 32-bit fields move here, 8 bytes each: 16 for the two
    // sizes, 8 for the offset alone, 24 for all three.
    size_t central_zip64;   // bytes of the central record's Zip64 field, 0: none
    bool end_zip64;
  } cases[] = {
      {"small", 0, 5, false, 0, false},
      {"just below 4 GiB", 0, kZip32Limit - 1, false, 0, true},  // the directory starts past 4 GiB
      {"4 GiB less one byte is the mark, so Zip64", 0, kZip32Limit, true, 16, true},
      {"5 GiB", 0, 5ull << 30, true, 16, true},
      {"small, past 4 GiB", kZip32Limit - 1, 5, false, 8, true},
      {"5 GiB, past 4 GiB", kZip32Limit - 1, 5ull << 30, true, 24, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipWriter writer;
    std::string out;
    std::string central;
    if (c.size_before > 0) {
      writer.BeginFile({.name = "before", .size = c.size_before}, out);
      // The writer keeps its own counts, so clearing the strings loses no offset and leaves the
      // record looked at as the first one in `central`.
      writer.EndFile(0, out, central);
      out.clear();
      central.clear();
    }
    const uint64_t offset = writer.offset();
    std::string local;
    writer.BeginFile({.name = "f", .size = c.size, .modified = 1000}, local);
    std::string descriptor;
    writer.EndFile(0x12345678, descriptor, central);

    EXPECT_EQ(U32(local, 0), 0x04034b50u);
    // The version needed to extract: 4.5 brings Zip64, 2.0 is enough otherwise.
    EXPECT_EQ(U16(local, 4), c.local_zip64 ? 45 : 20);
    EXPECT_EQ(U32(local, 14), 0u);  // the CRC follows in the descriptor
    const std::string local64 = LocalExtra(local, kZip64);
    if (c.local_zip64) {
      EXPECT_EQ(U32(local, 18), 0xFFFFFFFFu);
      EXPECT_EQ(U32(local, 22), 0xFFFFFFFFu);
      ASSERT_EQ(local64.size(), 16u);
      EXPECT_EQ(U64(local64, 0), c.size);
      EXPECT_EQ(U64(local64, 8), c.size);
    } else {
      EXPECT_EQ(local64, "");
      EXPECT_EQ(U32(local, 18), 0u);
    }
    EXPECT_EQ(U32(descriptor, 0), 0x08074b50u);
    EXPECT_EQ(U32(descriptor, 4), 0x12345678u);
    // Signature and CRC take 8 bytes, then come two sizes of 4 or 8 bytes each. The second, the
    // uncompressed size, therefore starts at 12 or at 16.
    ASSERT_EQ(descriptor.size(), c.local_zip64 ? 24u : 16u);
    EXPECT_EQ(c.local_zip64 ? U64(descriptor, 16) : U32(descriptor, 12), c.size);

    EXPECT_EQ(U32(central, 0), 0x02014b50u);
    EXPECT_EQ(U32(central, 16), 0x12345678u);
    const std::string central64 = CentralExtra(central, kZip64);
    ASSERT_EQ(central64.size(), c.central_zip64);
    // Decided apart from the local header: the small file past 4 GiB has 20 there and 45 here,
    // since only its directory record holds an offset.
    EXPECT_EQ(U16(central, 6), c.central_zip64 ? 45 : 20);
    const bool size64 = c.size >= kZip32Limit;
    EXPECT_EQ(U32(central, 24), size64 ? 0xFFFFFFFFu : c.size);
    EXPECT_EQ(U32(central, 42), offset >= kZip32Limit ? 0xFFFFFFFFu : offset);
    if (size64) {
      EXPECT_EQ(U64(central64, 0), c.size);
    }
    if (offset >= kZip32Limit) {
      // The Zip64 field has no tags for its values, only a fixed order with the sizes first, so
      // the offset's place depends on whether they are present.
      EXPECT_EQ(U64(central64, size64 ? 16 : 0), offset);
    }
    EXPECT_EQ(writer.offset(), offset + local.size() + c.size + descriptor.size());

    std::string end;
    writer.AppendEnd(end);
    // When Zip64 end records are needed they come first; otherwise the output opens with the
    // classic record.
    EXPECT_EQ(U32(end, 0) == 0x06064b50u, c.end_zip64) << end.size();
    // The classic end record is always last and is 22 bytes long without an archive comment.
    const std::string classic = end.substr(end.size() - 22);
    EXPECT_EQ(U32(classic, 0), 0x06054b50u);
    EXPECT_EQ(U32(classic, 16), writer.offset() >= kZip32Limit ? 0xFFFFFFFFu : writer.offset());
  }
}

TEST(ZipWriter, EntryCountNeedsZip64From65535) {
  for (const uint64_t count : {uint64_t{65534}, uint64_t{65535}, uint64_t{70000}}) {
    SCOPED_TRACE(count);
    ZipWriter writer;
    std::string out;
    std::string central;
    for (uint64_t i = 0; i < count; ++i) {
      writer.AddFolder({.name = "d/"}, out, central);
      // Only the directory is measured later, so the local headers are dropped each round while
      // `central` grows.
      out.clear();
    }
    std::string end;
    writer.AppendEnd(end);
    // The classic count has 16 bits and 0xFFFF is the mark for "see the Zip64 record", so 65534 is
    // the highest count it can state itself.
    const bool zip64 = count >= 65535;
    // The Zip64 end record, its locator and the classic record, in that order.
    ASSERT_EQ(end.size(), zip64 ? 56u + 20u + 22u : 22u);
    const std::string classic = end.substr(end.size() - 22);
    EXPECT_EQ(U16(classic, 8), zip64 ? 0xFFFF : count);
    EXPECT_EQ(U32(classic, 12), central.size());  // the directory itself stays below 4 GiB
    if (!zip64) continue;
    EXPECT_EQ(U64(end, 24), count);
    EXPECT_EQ(U64(end, 32), count);
    EXPECT_EQ(U64(end, 40), central.size());
    EXPECT_EQ(U64(end, 48), writer.offset());
    EXPECT_EQ(U32(end, 56), 0x07064b50u);
    // The locator starts at 56 and holds this position 8 bytes in.
    EXPECT_EQ(U64(end, 64), writer.offset() + central.size());  // where the Zip64 end record lies
  }
}

TEST(ZipWriter, TimesZipCannotHoldAreClamped) {
  const auto at = [](int year, int month, int day, int hour, int minute, int second) {
    return *TimeFromUtcFields({static_cast<uint16_t>(year), static_cast<uint16_t>(month), static_cast<uint16_t>(day),
                               static_cast<uint16_t>(hour), static_cast<uint16_t>(minute),
                               static_cast<uint16_t>(second)});
  };
  // Time packs 5 bits of hour, 6 of minute and 5 of half seconds; 12:34:56 gives 24576 + 1088 + 28
  // = 25692. Date packs 7 bits of years since 1980, 4 of month and 5 of day, which is why the
  // range ends in 2107.
  const auto dos = [](int year, int month, int day, int hour, int minute, int second) {
    return DosTime{.time = static_cast<uint16_t>((hour << 11) | (minute << 5) | (second / 2)),
                   .date = static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day)};
  };
  // Both ends are tried from inside and outside: the last second of 2107 only loses its odd
  // second, and year 9999 lands on that same value.
  struct Case {
    int64_t local;
    DosTime expected;
  } cases[] = {
      {at(2026, 6, 1, 12, 34, 57), dos(2026, 6, 1, 12, 34, 56)},
      {at(1980, 1, 1, 0, 0, 0), dos(1980, 1, 1, 0, 0, 0)},
      {at(1979, 12, 31, 23, 59, 59), dos(1980, 1, 1, 0, 0, 0)},
      {-86400, dos(1980, 1, 1, 0, 0, 0)},
      {at(2107, 12, 31, 23, 59, 59), dos(2107, 12, 31, 23, 59, 58)},
      {at(9999, 1, 1, 0, 0, 0), dos(2107, 12, 31, 23, 59, 58)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    const DosTime got = DosTimeOf(c.local);
    EXPECT_EQ(got.date, c.expected.date);
    EXPECT_EQ(got.time, c.expected.time);
  }
  // The UTC time beside it, where readers of either sign agree on it.
  for (const int64_t modified : {int64_t{-1}, int64_t{0}, int64_t{1614834368}, int64_t{0x7FFFFFFF}, int64_t{0x80000000}}) {
    SCOPED_TRACE(modified);
    ZipWriter writer;
    std::string local;
    std::string central;
    writer.AddFolder({.name = "d/", .modified = modified}, local, central);
    // Outside this range the field is left out: 0x80000000 would be 2038 to an unsigned reader but
    // 1901 to a signed one.
    const bool fits = modified >= 0 && modified <= 0x7FFFFFFF;
    for (const std::string& stamp : {LocalExtra(local, kTimestamp), CentralExtra(central, kTimestamp)}) {
      // One byte of flags, then the 4-byte time, which is why the time is read from 1.
      ASSERT_EQ(stamp.size(), fits ? 5u : 0u);
      if (fits) {
        EXPECT_EQ(U32(stamp, 1), static_cast<uint32_t>(modified));
      }
    }
  }
}

}  // namespace
