// The addresses wyr_host prints, in the order people can use them: the one other devices on
// a home network reach first, the host name last (they often cannot resolve it). The choice
// is a pure step over a list of interface addresses, so it is tested without the system's.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace wyrhost {

// One address of an interface, as getifaddrs gives it.
struct InterfaceAddress {
  sockaddr_storage address{};  // AF_INET or AF_INET6; other families are passed over
  unsigned flags = 0;          // the interface's IFF_ flags
};

// The host parts of the URLs to print, best first: the IPv4 addresses (the private ranges
// 10/8, 172.16/12 and 192.168/16 before others), then the IPv6 ones in brackets when `ipv6`
// (the server listens on them), then `host_name`; each once, in the interfaces' order within
// its group. Left out: interfaces that are down or loopback, loopback, link-local
// (169.254/16, fe80::/10) and site-local (fec0::/10) addresses, which other devices cannot
// use in a URL, and IPv4-mapped, multicast and unspecified ones.
std::vector<std::string> AddressesInOrder(const std::vector<InterfaceAddress>& interfaces, bool ipv6,
                                          const std::string& host_name);

// The host parts of the URLs to print for a server bound to `bound` (numeric addresses as
// the server gives them, "0.0.0.0" and "::" for every address of their family), in that
// order: an address as it is (IPv6 in brackets, a "%" of its interface as "%25"), every
// address of the family in place of "0.0.0.0" or "::" (as AddressesInOrder orders and leaves
// them out), and `host_name` last when one of them was such.
std::vector<std::string> BoundAddressesInOrder(const std::vector<std::string>& bound,
                                               const std::vector<InterfaceAddress>& interfaces,
                                               const std::string& host_name);

// Whether every address of `bound` (as above) is a loopback one: nothing sent to them
// crosses a network.
bool OnlyLoopback(const std::vector<std::string>& bound);

// Why `address` (a --bind value) stands for no address, in the resolver's words; "" when it
// stands for one.
std::string AddressProblem(const std::string& address);

// This machine's interface addresses (empty when the system cannot list them).
std::vector<InterfaceAddress> SystemInterfaceAddresses();

// Whether an IPv6 socket can be made here: the server then listens on IPv6 too.
bool SystemHasIPv6();

// This machine's host name as others may reach it: the name with ".local" added where this
// system resolves that name (mDNS, as nss-mdns does) and the name has no dot of its own;
// "localhost" when it has none.
std::string SystemHostName();

}  // namespace wyrhost
