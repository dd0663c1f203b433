// Addresses a socket may listen on: an address given as text (an IPv4 or IPv6 literal, or a
// host name) turned into the socket addresses it stands for, and an address written back as
// text. Resolving may ask the system's resolver (/etc/hosts, DNS), so it blocks: call it
// before serving, never from a notification.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "platform/export.h"

namespace platform {

// One IPv4 or IPv6 socket address, with its port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  // 0.0.0.0 or :: (every address of its family).
  WYR_PLATFORM_API bool IsWildcard() const;
  WYR_PLATFORM_API unsigned Port() const;
  WYR_PLATFORM_API void SetPort(unsigned port);
  WYR_PLATFORM_API bool operator==(const SocketAddress& other) const;
};

// The addresses `text` stands for, port 0, each once, IPv4 ones first: an IPv4 literal, an
// IPv6 literal (in brackets or not; a link-local one may carry its interface, "fe80::1%eth0")
// or a host name with every address it resolves to ("localhost": 127.0.0.1 and ::1). False
// when it stands for none, with the reason in `error` ("Name or service not known").
WYR_PLATFORM_API bool ResolveAddresses(const std::string& text, std::vector<SocketAddress>& out, std::string& error);

// "192.0.2.7", "::1", "fe80::1%eth0": the address alone, no port and no brackets.
WYR_PLATFORM_API std::string AddressText(const SocketAddress& address);

}  // namespace platform
