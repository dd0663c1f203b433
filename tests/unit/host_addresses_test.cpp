// The order of the host's addresses from a table of interfaces, as a machine with a home
// network, a container bridge, a VPN and IPv6 may list them: what other devices can use
// comes first, what they cannot is left out; and with --bind, the addresses it is bound to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "host/addresses.h"

namespace {

using wyrhost::AddressesInOrder;
using wyrhost::InterfaceAddress;

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

InterfaceAddress Entry(const std::string& text, unsigned flags = kUp) {
  InterfaceAddress entry;
  entry.flags = flags;
  if (text.find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(entry.address);
    in.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in.sin_addr), 1) << text;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(entry.address);
    in6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr), 1) << text;
  }
  return entry;
}

// In the interfaces' order, each with what becomes of it.
const std::vector<InterfaceAddress> kInterfaces = {
    Entry("127.0.0.1", kUp | IFF_LOOPBACK),
    Entry("::1", kUp | IFF_LOOPBACK),
    Entry("203.0.113.7"),        // public: after the private ones
    Entry("169.254.12.5"),       // link-local: out
    Entry("169.253.255.255"),    // just below link-local: public
    Entry("192.168.1.20"),       // private
    Entry("fe80::1c2:3ff:fe4:5"),  // link-local: out
    Entry("febf::1"),            // still link-local: out
    Entry("fec0::5"),            // site-local: out
    Entry("feff::1"),            // still site-local: out
    Entry("2001:db8::20"),
    Entry("172.17.0.1"),         // private (172.16/12)
    Entry("172.32.0.1"),         // just past 172.16/12: public
    Entry("10.8.0.2"),           // private
    Entry("10.9.0.3", IFF_RUNNING),  // on an interface that is down: out
    Entry("127.0.1.1"),          // loopback range on another interface: out
    Entry("::ffff:192.0.2.9"),   // IPv4-mapped: out
    Entry("ff02::1"),            // multicast: out
    Entry("0.0.0.0"),            // unspecified: out
    Entry("fd00:1::2"),          // unique local: kept
    Entry("192.168.1.20"),       // the same address again: once
    Entry("100.64.0.9"),         // shared address space: public
};

TEST(HostAddresses, UsableFirstUnusableLeftOutHostNameLast) {
  struct Case {
    const char* what;
    bool ipv6;
    std::vector<InterfaceAddress> interfaces;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"with IPv6", true, kInterfaces,
       {"192.168.1.20", "172.17.0.1", "10.8.0.2", "203.0.113.7", "169.253.255.255", "172.32.0.1", "100.64.0.9",
        "[2001:db8::20]", "[fd00:1::2]", "ann-laptop.local"}},
      {"where the server listens on IPv4 alone", false, kInterfaces,
       {"192.168.1.20", "172.17.0.1", "10.8.0.2", "203.0.113.7", "169.253.255.255", "172.32.0.1", "100.64.0.9",
        "ann-laptop.local"}},
      {"loopback and link-local alone", true,
       {Entry("127.0.0.1", kUp | IFF_LOOPBACK), Entry("169.254.1.1"), Entry("fe80::1")},
       {"ann-laptop.local"}},
      {"no interfaces", true, {}, {"ann-laptop.local"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AddressesInOrder(c.interfaces, c.ipv6, "ann-laptop.local"), c.expected);
  }
}

// Bound to addresses of its own choosing, the host prints them as they are, loopback ones
// included; an address that stands for every address of its family stands for their list.
TEST(HostAddresses, BoundAddressesAsTheyAreEveryAddressAsTheList) {
  struct Case {
    std::vector<std::string> bound;
    std::vector<std::string> expected;
    bool only_loopback;
  };
  const std::vector<Case> cases = {
      {{"127.0.0.1", "::1"}, {"127.0.0.1", "[::1]"}, true},
      {{"127.0.0.2"}, {"127.0.0.2"}, true},
      {{"192.168.1.20", "fe80::1%eth0"}, {"192.168.1.20", "[fe80::1%25eth0]"}, false},
      {{"0.0.0.0"},
       {"192.168.1.20", "172.17.0.1", "10.8.0.2", "203.0.113.7", "169.253.255.255", "172.32.0.1", "100.64.0.9",
        "ann-laptop.local"},
       false},
      {{"::", "127.0.0.1"}, {"[2001:db8::20]", "[fd00:1::2]", "127.0.0.1", "ann-laptop.local"}, false},
      {{"192.168.1.20", "0.0.0.0"},
       {"192.168.1.20", "172.17.0.1", "10.8.0.2", "203.0.113.7", "169.253.255.255", "172.32.0.1", "100.64.0.9",
        "ann-laptop.local"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound.front());
    EXPECT_EQ(wyrhost::BoundAddressesInOrder(c.bound, kInterfaces, "ann-laptop.local"), c.expected);
    EXPECT_EQ(wyrhost::OnlyLoopback(c.bound), c.only_loopback);
  }
  EXPECT_FALSE(wyrhost::OnlyLoopback({}));
}

}  // namespace
