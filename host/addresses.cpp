// The host's addresses: which of the machine's addresses to print and in what order, and
// where they come from on Linux.
#include "host/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace wyrhost {

namespace {

// An IPv4 address in host order.
uint32_t Ipv4(const sockaddr_storage& address) {
  return ntohl(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr);
}

bool InRange(uint32_t address, uint32_t network, int prefix) {
  return (address >> (32 - prefix)) == (network >> (32 - prefix));
}

bool Ipv4Usable(uint32_t a) {
  return a != 0 && !InRange(a, 0x7F000000, 8) && !InRange(a, 0xA9FE0000, 16) && !InRange(a, 0xE0000000, 4);
}

bool Ipv4Private(uint32_t a) {
  return InRange(a, 0x0A000000, 8) || InRange(a, 0xAC100000, 12) || InRange(a, 0xC0A80000, 16);
}

bool Ipv6Usable(const in6_addr& a) {
  return !IN6_IS_ADDR_LOOPBACK(&a) && !IN6_IS_ADDR_LINKLOCAL(&a) && !IN6_IS_ADDR_SITELOCAL(&a) &&
         !IN6_IS_ADDR_V4MAPPED(&a) && !IN6_IS_ADDR_MULTICAST(&a) && !IN6_IS_ADDR_UNSPECIFIED(&a);
}

void AddOnce(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

}  // namespace

std::vector<std::string> AddressesInOrder(const std::vector<InterfaceAddress>& interfaces, bool ipv6,
                                          const std::string& host_name) {
  std::vector<std::string> private_v4;
  std::vector<std::string> other_v4;
  std::vector<std::string> v6;
  for (const InterfaceAddress& entry : interfaces) {
    if ((entry.flags & IFF_UP) == 0 || (entry.flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN];
    if (entry.address.ss_family == AF_INET) {
      const uint32_t a = Ipv4(entry.address);
      const in_addr in{htonl(a)};
      if (!Ipv4Usable(a) || inet_ntop(AF_INET, &in, text, sizeof text) == nullptr) continue;
      AddOnce(Ipv4Private(a) ? private_v4 : other_v4, text);
    } else if (entry.address.ss_family == AF_INET6 && ipv6) {
      const in6_addr& in6 = reinterpret_cast<const sockaddr_in6&>(entry.address).sin6_addr;
      if (!Ipv6Usable(in6) || inet_ntop(AF_INET6, &in6, text, sizeof text) == nullptr) continue;
      AddOnce(v6, "[" + std::string(text) + "]");
    }
  }
  std::vector<std::string> all = std::move(private_v4);
  all.insert(all.end(), other_v4.begin(), other_v4.end());
  all.insert(all.end(), v6.begin(), v6.end());
  all.push_back(host_name);
  return all;
}

std::vector<std::string> BoundAddressesInOrder(const std::vector<std::string>& bound,
                                               const std::vector<InterfaceAddress>& interfaces,
                                               const std::string& host_name) {
  std::vector<std::string> all;
  bool every = false;
  for (const std::string& address : bound) {
    if (address == "0.0.0.0" || address == "::") {
      every = true;
      const bool v6 = address == "::";
      for (std::string& each : AddressesInOrder(interfaces, v6, "")) {
        if (!each.empty() && (each[0] == '[') == v6) AddOnce(all, std::move(each));
      }
    } else if (address.find(':') != std::string::npos) {
      std::string url_host = "[";
      for (char c : address) url_host += c == '%' ? std::string("%25") : std::string(1, c);
      AddOnce(all, url_host + "]");
    } else {
      AddOnce(all, address);
    }
  }
  if (every || all.empty()) all.push_back(host_name);
  return all;
}

bool OnlyLoopback(const std::vector<std::string>& bound) {
  for (const std::string& address : bound) {
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1 && InRange(ntohl(v4.s_addr), 0x7F000000, 8)) continue;
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) continue;
    return false;
  }
  return !bound.empty();
}

std::string AddressProblem(const std::string& address) {
  std::string name = address;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return "no address given";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (status != 0) return gai_strerror(status);
  freeaddrinfo(found);
  return "";
}

std::vector<InterfaceAddress> SystemInterfaceAddresses() {
  std::vector<InterfaceAddress> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return interfaces;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const sa_family_t family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    InterfaceAddress entry;
    entry.flags = a->ifa_flags;
    memcpy(&entry.address, a->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    interfaces.push_back(entry);
  }
  freeifaddrs(list);
  return interfaces;
}

bool SystemHasIPv6() {
  const int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  close(probe);
  return true;
}

std::string SystemHostName() {
  char name[256] = "";
  if (gethostname(name, sizeof name) != 0 || name[0] == '\0') return "localhost";
  name[sizeof name - 1] = '\0';
  const std::string host = name;
  if (host.find('.') != std::string::npos) return host;
  // Only where the system asks mDNS for .local names: elsewhere the question would go to the
  // DNS servers, which may keep the start waiting for an answer that cannot come.
  std::ifstream nsswitch("/etc/nsswitch.conf");
  bool mdns = false;
  for (std::string line; std::getline(nsswitch, line);) {
    if (line.rfind("hosts:", 0) == 0) mdns = line.find("mdns") != std::string::npos;
  }
  if (!mdns) return host;
  const std::string local = host + ".local";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(local.c_str(), nullptr, &hints, &found) != 0) return host;
  freeaddrinfo(found);
  return local;
}

}  // namespace wyrhost
