// Preloaded into wyr_host by the host test: socket(2) refuses AF_INET6 as a system without
// IPv6 does (EAFNOSUPPORT), so the fallback to an IPv4 socket can be tested on any machine.
// Every other socket goes on to the C library.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int socket(int domain, int type, int protocol) {
  if (domain == AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  static auto next = reinterpret_cast<int (*)(int, int, int)>(dlsym(RTLD_NEXT, "socket"));
  return next(domain, type, protocol);
}
