// The table of answers in progress per client: which addresses count as one client, the limit,
// and entries that go once nothing of them is in progress.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "http/client_table.h"

namespace {

ClientTable::Key KeyOf(const std::string& text) {
  in6_addr address{};
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) ADD_FAILURE() << text;
  return ClientTable::KeyOf(address);
}

TEST(ClientTable, AnIPv6ClientIsItsSlash64AndAnIPv4ClientItsAddress) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},  // one /64, any interface id
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},                 // the next /64
      {"fe80::1", "fe80::2", true},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7", true},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},  // IPv4 addresses are never grouped
      {"::ffff:192.0.2.7", "::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyOf(c.a) == KeyOf(c.b), c.same) << c.a << " and " << c.b;
}

TEST(ClientTable, CountsUpToTheLimitAndForgetsAClientWithNothingInProgress) {
  ClientTable table;
  const ClientTable::Key one = KeyOf("2001:db8::1");
  const ClientTable::Key other = KeyOf("2001:db8:0:1::1");
  EXPECT_TRUE(table.TakeAnswer(one, 2));
  EXPECT_TRUE(table.TakeAnswer(KeyOf("2001:db8::2"), 2));  // the same /64
  EXPECT_FALSE(table.TakeAnswer(one, 2));
  EXPECT_EQ(table.AnswersOf(one), 2);
  EXPECT_TRUE(table.TakeAnswer(other, 2));
  table.GiveBackAnswer(one);
  EXPECT_TRUE(table.TakeAnswer(one, 2));
  for (int i = 0; i < 2; ++i) table.GiveBackAnswer(one);
  table.GiveBackAnswer(other);
  EXPECT_EQ(table.size(), 0u);
  // A refused client leaves no entry either.
  EXPECT_FALSE(table.TakeAnswer(one, 0));
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
