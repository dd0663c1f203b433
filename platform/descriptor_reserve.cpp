// The spare descriptors of a thread: /dev/null opened once and duplicated, the cheapest
// descriptors to hold.
#include "platform/descriptor_reserve.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

namespace platform {

namespace {

std::vector<int>& Spares() {
  // The vector's end at thread exit closes no descriptor; only ReleaseSpareDescriptors and
  // GiveBackSpareDescriptor do.
  thread_local std::vector<int> spares;
  return spares;
}

int TakeSpare(const std::vector<int>& spares) {
  if (!spares.empty()) return fcntl(spares.front(), F_DUPFD_CLOEXEC, 0);
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Where /dev/null cannot be opened, an eventfd serves, as it needs no path; with descriptors
  // exhausted both fail and -1 results.
  return fd >= 0 ? fd : eventfd(0, EFD_CLOEXEC);
}

}  // namespace

bool KeepSpareDescriptors(int count) {
  std::vector<int>& spares = Spares();
  while (static_cast<int>(spares.size()) < count) {
    int fd = TakeSpare(spares);
    // Spares already taken stay held: after stopping at 10 of 16, the next call needs only 6 more.
    if (fd < 0) return false;
    spares.push_back(fd);
  }
  return true;
}

void ReleaseSpareDescriptors() {
  std::vector<int>& spares = Spares();
  for (int fd : spares) close(fd);
  spares.clear();
}

bool GiveBackSpareDescriptor() {
  std::vector<int>& spares = Spares();
  if (spares.empty()) return false;
  close(spares.back());
  spares.pop_back();
  return true;
}

int SpareDescriptors() { return static_cast<int>(Spares().size()); }

}  // namespace platform
