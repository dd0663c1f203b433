// Host and node names over gethostname(2) and uname(2).
#include "platform/host_name.h"

#include <sys/utsname.h>
#include <unistd.h>

namespace platform {

namespace {

// Both names follow one path: a replacement held in a function-local static answers if set,
// otherwise the system call does. The static is returned by reference so that the setter can
// assign to it.
std::function<bool(std::string&)>& HostSource() {
  static std::function<bool(std::string&)> source;
  return source;
}

std::function<bool(std::string&)>& ComputerSource() {
  static std::function<bool(std::string&)> source;
  return source;
}

}  // namespace

bool GetHostName(std::string& name) {
  if (HostSource()) return HostSource()(name);
  char buffer[256];
  if (gethostname(buffer, sizeof buffer) != 0) return false;
  // POSIX leaves open whether a truncated name gets its NUL; this bounds the copy below to 255
  // bytes.
  buffer[sizeof buffer - 1] = '\0';
  name = buffer;
  return true;
}

bool GetComputerName(std::string& name) {
  if (ComputerSource()) return ComputerSource()(name);
  utsname u{};
  if (uname(&u) != 0) return false;
  name = u.nodename;
  return true;
}

void SetNameSourcesForTesting(std::function<bool(std::string&)> host, std::function<bool(std::string&)> computer) {
  // An empty function tests false, which brings the system call back.
  HostSource() = std::move(host);
  ComputerSource() = std::move(computer);
}

}  // namespace platform
