// The message loop of one thread: epoll over the thread's sockets, an eventfd for wake-ups
// and a timerfd for the few deadlines the platform keeps. Every socket notification of the
// server is delivered from here, on the thread that owns the loop, one at a time.
//
// Two ways to drive it:
//  - simple hosts call Run(), which returns after Quit();
//  - hosts with a loop of their own watch Descriptor() (readable whenever there is work) and
//    call Pump(0) when it is readable, or sleep at most NextTimeout() milliseconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

// Installed on its own, this header names the library's exports itself (platform/export.h).
#ifndef WYR_PLATFORM_API
#define WYR_PLATFORM_API __attribute__((visibility("default")))
#endif

class CAsyncSocket;

namespace platform {

class MessageLoop {
 public:
  using TimerId = uint64_t;

  // The loop of the calling thread, made on first use and kept until the thread ends.
  WYR_PLATFORM_API static MessageLoop& Current();
  // The calling thread's loop, or null when it has not been made or has ended already (at
  // the end of the thread or the process, before statics go): never makes one.
  WYR_PLATFORM_API static MessageLoop* Existing();

  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;
  // Ends every socket still attached: one that asked for FD_CLOSE gets OnClose, as if its
  // peer had gone (a connection frees itself), any other loses its descriptor. So a thread or
  // a process that ends with clients connected leaves nothing allocated, and nothing touches
  // the loop after it has gone.
  WYR_PLATFORM_API ~MessageLoop();

  // False when the kernel refused the loop's descriptors; no socket can be attached then.
  bool Ok() const { return epoll_fd_ >= 0; }

  // Pollable descriptor: readable while notifications, timers or a wake-up are waiting.
  int Descriptor() const { return epoll_fd_; }

  // Delivers what is due, waiting at most timeout_ms for something to arrive (-1: no limit,
  // 0: do not wait). Returns the number of notifications and timers run.
  WYR_PLATFORM_API int Pump(int timeout_ms);

  // Pumps until Quit() is called; the request to quit is consumed when Run returns.
  WYR_PLATFORM_API void Run();

  // Async-signal-safe and callable from any thread: makes Run return and wakes Pump.
  WYR_PLATFORM_API void Quit();
  bool QuitRequested() const { return quit_.load(std::memory_order_relaxed); }

  // Milliseconds until the next timer is due, or -1 when none is set.
  WYR_PLATFORM_API int NextTimeout() const;

  // Connections accepted on this loop that are still open: not listening sockets, and not
  // the ones whose exchange is over and whose close is only being finished. What a host that
  // stops now would cut off.
  WYR_PLATFORM_API int OpenConnections() const;

  // One-shot timers run on the loop's thread. Cancelling an unknown or finished id is a no-op.
  WYR_PLATFORM_API TimerId AddTimer(int delay_ms, std::function<void()> callback);
  WYR_PLATFORM_API void CancelTimer(TimerId id);

  // Work that waits for a quiet moment, such as writing out what the notifications gathered.
  // A hook runs on the loop's thread at the end of every round of Pump, with `idle` true when
  // the loop has nothing left to do for now and false while more is waiting. Idle means: a
  // Pump that may wait found nothing ready (it calls the hooks before it sleeps), or the round
  // was a Pump(0), whose host does its own waiting. A hook returns whether it wants the next
  // round too; one that returns false is dropped. While no hook is set the loop makes no call
  // for them.
  using IdleHook = std::function<bool(bool idle)>;
  WYR_PLATFORM_API void AddIdleHook(IdleHook hook);

 private:
  friend class ::CAsyncSocket;
  friend class LingeringSocket;

  struct Slot {
    CAsyncSocket* socket = nullptr;
    uint32_t generation = 0;
    uint32_t registered = 0;  // epoll events currently in the kernel set
    bool in_epoll = false;
  };
  // A notification owed without waiting for epoll.
  enum PendingKind { kPendingSend = 1, kPendingReceive = 2, kPendingClose = 3 };
  struct Pending {
    int fd;
    uint32_t generation;
    PendingKind kind;
  };

  MessageLoop();

  // Socket bookkeeping, used by CAsyncSocket only.
  uint32_t Attach(CAsyncSocket* socket, int fd);
  void Detach(int fd, bool descriptor_freed = true);
  void MarkDirty(int fd);
  void QueueNotification(int fd, PendingKind kind);
  void PauseAccepting(CAsyncSocket* socket);

  CAsyncSocket* Lookup(int fd, uint32_t generation) const;
  void SyncInterest();
  void SyncOne(int fd);
  void Dispatch(int fd, uint32_t generation, uint32_t events);
  // OnClose once, to an owner that asked for it, after the end of stream a read met or after
  // a hang-up (`hung_up`); afterwards the descriptor is dropped from the epoll set.
  void DeliverClose(CAsyncSocket* socket, bool hung_up);
  void RunPending();
  // Ends `socket` as the loop goes (see the destructor).
  void EndSocket(CAsyncSocket* socket);
  void RunDueTimers();
  void ArmTimerFd();
  void ResumeAccepting();
  void RunIdleHooks(bool idle);
  void Wake();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int timer_fd_ = -1;
  std::atomic<bool> quit_{false};
  std::vector<Slot> slots_;  // indexed by descriptor
  uint32_t next_generation_ = 1;
  std::vector<int> dirty_;
  bool pumping_ = false;  // inside Pump, which syncs dirty_ before it returns
  std::vector<Pending> pending_;
  std::vector<Pending> deferred_;  // sends held for the next round, kept for its capacity
  uint32_t round_ = 0;             // Pumps begun
  std::vector<std::pair<int, uint32_t>> paused_accepts_;
  int listening_sockets_ = 0;  // while there are any, the thread holds spare descriptors
  TimerId resume_timer_ = 0;
  std::vector<IdleHook> idle_hooks_;
  std::vector<IdleHook> running_hooks_;  // the hooks of the call under way, kept for its capacity

  struct Timer {
    int64_t due_ms;
    std::function<void()> callback;
  };
  std::multimap<int64_t, TimerId> timer_order_;
  std::unordered_map<TimerId, Timer> timers_;
  TimerId next_timer_ = 1;
  int64_t armed_for_ = -1;
};

}  // namespace platform
