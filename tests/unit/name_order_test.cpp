// Natural name order on a table of names in the order people expect: case folded with the
// bytes breaking ties, digit runs by value (past 64 bits and 255 digits too, leading zeros
// ignored), other bytes by value, accents and Latin-1 names after ASCII letters.
#include "listing/name_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(NameOrder, TableIsInNaturalOrder) {
  const std::string zeros(300, '0');
  const std::vector<std::string> ordered = {
      " leading space",
      "-dash",
      "0.txt",
      "00.txt",  // the same value as 0: the bytes decide, "." before "0"
      "01.txt",
      "1.txt",
      "0000000000000000000000002.txt",  // leading zeros do not count
      "9.txt",
      "10.txt",
      "99.txt",
      "100.txt",
      "18446744073709551615.txt",  // 2^64 - 1
      "18446744073709551616.txt",  // 2^64
      "99999999999999999999999.txt",
      // Runs of 254, 255, 299 and 300 digits: the count of digits takes more room from 255 on.
      "1" + zeros.substr(0, 253),
      "1" + zeros.substr(0, 254),
      std::string(299, '9'),
      "1" + zeros.substr(0, 299),
      "1" + zeros.substr(0, 298) + "1",
      "_underscore",  // after digits, before letters (folded to lower case, not to upper)
      "A.txt",
      "a.txt",
      "a1",
      "a2",
      "A10",
      "a10",
      "a10b",
      "apple",
      "Banana",
      "banana",
      "cafe",
      "caf\xC3\xA9",
      "cherry",
      "IMG_2.jpg",
      "IMG_10.jpg",
      "img_11.jpg",
      "IMG_0012.jpg",
      "report",
      "Report 2",
      "report 10",
      "Zebra",
      "zebra",
      "\xC3\xA9t\xC3\xA9",  // UTF-8 accents: bytes above every ASCII letter
      "\xE9t\xE9",          // Latin-1
  };
  for (size_t i = 0; i < ordered.size(); ++i) {
    EXPECT_EQ(CompareNamesNaturally(ordered[i], ordered[i]), 0) << ordered[i];
    for (size_t j = i + 1; j < ordered.size(); ++j) {
      EXPECT_LT(CompareNamesNaturally(ordered[i], ordered[j]), 0) << ordered[i] << " | " << ordered[j];
      EXPECT_GT(CompareNamesNaturally(ordered[j], ordered[i]), 0) << ordered[j] << " | " << ordered[i];
    }
  }
}

TEST(NameOrder, PageOrderPutsFoldersFirst) {
  std::vector<PageEntry> entries = {{"zzz", false}, {"IMG_10", true}, {"aaa", false},
                                    {"img_2", true}, {"IMG_2", false}, {"Zzz", true}};
  SortInPageOrder(entries);
  std::vector<std::string> names;
  for (const PageEntry& e : entries) names.emplace_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"img_2", "IMG_10", "Zzz", "aaa", "IMG_2", "zzz"}));
}

}  // namespace
