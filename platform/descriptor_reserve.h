// Spare descriptors held for the moment the process runs out of them. A listening socket takes
// a connection only while every spare is held, so the connections it took can still open the
// files they ask for: a file that cannot be opened for lack of descriptors is opened again in
// the place of a spare given back. Counting real descriptors, not guessing from the numbers
// the kernel handed out, keeps the reserve whatever order connections come and go in.
// Spares belong to the calling thread (the thread of a message loop).
#pragma once

#include <cerrno>

namespace platform {

// Holds `count` spares, taking the missing ones; false when the process has no descriptor
// left for them. Cheap when they are all held.
bool KeepSpareDescriptors(int count);
// Closes every spare (the last listening socket of the thread has gone).
void ReleaseSpareDescriptors();
// Closes one spare; false when none is held.
bool GiveBackSpareDescriptor();
int SpareDescriptors();

// Runs `open` (a call that returns a descriptor, or -1 with errno set), and once more after
// giving back a spare when it failed for lack of descriptors.
template <typename Open>
int OpenWithSpare(Open open) {
  int fd = open();
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && GiveBackSpareDescriptor()) fd = open();
  return fd;
}

}  // namespace platform
