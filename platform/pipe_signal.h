// SIGPIPE held back around a write that cannot say MSG_NOSIGNAL (sendfile(2), and OpenSSL's
// socket writes): a peer that has gone would otherwise raise it, and by default it ends the
// host. A signal the write raised is taken before the mask is put back; one the host had
// pending already is left to it. Internal to the platform library.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace platform {

class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
    // A host that blocks SIGPIPE itself may have one pending already: that one is not ours.
    host_blocks_ = sigismember(&before_, SIGPIPE) == 1;
    if (host_blocks_) {
      sigset_t pending;
      pending_before_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    }
  }
  ~PipeSignalHeld() {
    if (!pending_before_) {
      // Only a write that failed can have raised it (EPIPE); a short count may hide one too.
      if (took_signal_) {
        const timespec now{};
        sigtimedwait(&pipe_, nullptr, &now);
      }
    }
    if (!host_blocks_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;

  // The write may have raised SIGPIPE (it failed, or sent fewer bytes than asked): taken
  // when the guard ends.
  void MayHaveRaised() { took_signal_ = true; }

 private:
  sigset_t pipe_;
  sigset_t before_;
  bool host_blocks_ = false;
  bool pending_before_ = false;
  bool took_signal_ = false;
};

}  // namespace platform
