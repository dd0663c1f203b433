// Socket addresses through getaddrinfo and getnameinfo.
#include "platform/socket_address.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace platform {

// Turns text into socket addresses and back, and reads or changes the parts of one address. The
// accessors pick the sockaddr layout from the stored family, so an address of another family has
// port 0 and is no wildcard. ResolveAddresses fills its list through SetPort and operator==, which
// together keep duplicates out.
bool SocketAddress::IsWildcard() const {
  if (family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(storage).sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (family() == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&a);
  }
  return false;
}

unsigned SocketAddress::Port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
  return 0;
}

void SocketAddress::SetPort(unsigned port) {
  // Only the low 16 bits survive: 65537 would be stored as port 1.
  const uint16_t network = htons(static_cast<uint16_t>(port));
  if (family() == AF_INET) reinterpret_cast<sockaddr_in&>(storage).sin_port = network;
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6&>(storage).sin6_port = network;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  // Bytewise, so port and IPv6 scope count too; storage starts zeroed, which keeps unused bytes
  // equal.
  return length == other.length && memcmp(&storage, &other.storage, length) == 0;
}

bool ResolveAddresses(const std::string& text, std::vector<SocketAddress>& out, std::string& error) {
  out.clear();
  std::string name = text;
  // As a URL writes it: [::1]
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) {
    error = "no address given";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or the resolver would list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (status != 0) {
    error = gai_strerror(status);
    return false;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    // With no service given, getaddrinfo need not set the port; a fixed 0 lets the comparison
    // below find duplicates.
    address.SetPort(0);
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeaddrinfo(found);
  std::stable_partition(out.begin(), out.end(), [](const SocketAddress& a) { return a.family() == AF_INET; });
  if (out.empty()) {
    error = "it has no IPv4 or IPv6 address";
    return false;
  }
  return true;
}

std::string AddressText(const SocketAddress& address) {
  char text[NI_MAXHOST];
  // NI_NUMERICHOST formats the address without a reverse name lookup.
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), address.length, text, sizeof text, nullptr, 0,
                  NI_NUMERICHOST) != 0) {
    return "";
  }
  return text;
}

}  // namespace platform
