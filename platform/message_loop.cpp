// The per-thread message loop. Sockets register through CAsyncSocket; the loop keeps a slot
// per descriptor with a generation number, so a notification for an object that has gone
// (or whose descriptor was reused in the same round) is recognised and dropped.
#include "platform/message_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "platform/async_socket.h"
#include "platform/clock.h"

namespace platform {

namespace {

constexpr int kMaxEvents = 256;
constexpr int kMaxAcceptsPerWakeup = 64;
constexpr int kMaxPendingRounds = 64;
constexpr int kAcceptRetryMs = 100;

// epoll data: the descriptor in the low half, the generation in the high half.
uint64_t Pack(int fd, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}

}  // namespace

// Set while the thread's loop exists; trivially destructible, so it can still be read after
// the loop itself has gone at the end of the thread.
thread_local MessageLoop* t_existing = nullptr;

MessageLoop& MessageLoop::Current() {
  thread_local std::unique_ptr<MessageLoop> loop(new MessageLoop());
  return *loop;
}

MessageLoop* MessageLoop::Existing() { return t_existing; }

MessageLoop::MessageLoop() {
  t_existing = this;
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0 || timer_fd_ < 0) {
    for (int fd : {epoll_fd_, wake_fd_, timer_fd_}) {
      if (fd >= 0) close(fd);
    }
    epoll_fd_ = wake_fd_ = timer_fd_ = -1;
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Pack(wake_fd_, 0);
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  ev.data.u64 = Pack(timer_fd_, 0);
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev);
}

MessageLoop::~MessageLoop() {
  for (size_t fd = 0; fd < slots_.size(); ++fd) {
    // An owner that ends may hand its descriptor to another socket (a graceful close).
    for (int tries = 0; tries < 4 && slots_[fd].socket != nullptr; ++tries) EndSocket(slots_[fd].socket);
  }
  t_existing = nullptr;
  for (int fd : {epoll_fd_, wake_fd_, timer_fd_}) {
    if (fd >= 0) close(fd);
  }
}

void MessageLoop::EndSocket(CAsyncSocket* socket) {
  const int fd = socket->fd_;
  const uint32_t generation = socket->generation_;
  if ((socket->mask_ & CAsyncSocket::FD_CLOSE) && !socket->close_delivered_) {
    socket->close_delivered_ = true;
    socket->OnClose(0);
    // The usual owner has closed or destroyed it by now.
    socket = Lookup(fd, generation);
    if (socket == nullptr) return;
  }
  // Its owner keeps the object; the descriptor goes here, so that nothing it does later
  // reaches this loop. The spares are not touched: they may have gone with the thread.
  if (socket->listening_) --listening_sockets_;
  socket->listening_ = false;
  socket->fd_ = -1;
  socket->mask_ = 0;
  slots_[static_cast<size_t>(fd)] = Slot{};
  close(fd);
}

void MessageLoop::Quit() {
  quit_.store(true, std::memory_order_relaxed);
  Wake();
}

void MessageLoop::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  // Only write(2) here: this runs inside signal handlers.
  ssize_t r = write(wake_fd_, &one, sizeof one);
  (void)r;
}

void MessageLoop::Run() {
  while (!quit_.load(std::memory_order_relaxed)) {
    Pump(-1);
  }
  quit_.store(false, std::memory_order_relaxed);
}

uint32_t MessageLoop::Attach(CAsyncSocket* socket, int fd) {
  if (fd >= static_cast<int>(slots_.size())) slots_.resize(static_cast<size_t>(fd) + 64);
  Slot& slot = slots_[static_cast<size_t>(fd)];
  slot.socket = socket;
  slot.generation = next_generation_++;
  if (next_generation_ == 0) next_generation_ = 1;
  slot.registered = 0;
  slot.in_epoll = false;
  return slot.generation;
}

void MessageLoop::Detach(int fd, bool descriptor_freed) {
  if (fd < 0 || fd >= static_cast<int>(slots_.size())) return;
  Slot& slot = slots_[static_cast<size_t>(fd)];
  // close(2) drops the descriptor from the epoll set by itself; one that stays open (handed
  // to another owner) must leave it, or its next owner could not register it again.
  if (slot.in_epoll && !descriptor_freed) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  slot = Slot{};
  // A descriptor has come free: a listener paused by EMFILE may try again.
  if (descriptor_freed && !paused_accepts_.empty()) ResumeAccepting();
}

int MessageLoop::OpenConnections() const {
  int count = 0;
  for (const Slot& slot : slots_) count += slot.socket != nullptr && slot.socket->accepted_ ? 1 : 0;
  return count;
}

CAsyncSocket* MessageLoop::Lookup(int fd, uint32_t generation) const {
  if (fd < 0 || fd >= static_cast<int>(slots_.size())) return nullptr;
  const Slot& slot = slots_[static_cast<size_t>(fd)];
  if (slot.socket == nullptr || slot.generation != generation) return nullptr;
  return slot.socket;
}

void MessageLoop::MarkDirty(int fd) {
  // Between pumps (a host starting the server, say) nothing would bring the change to epoll
  // before the next pump: make the descriptor readable, so a host polling it pumps.
  if (!pumping_ && dirty_.empty()) Wake();
  dirty_.push_back(fd);
}

void MessageLoop::SyncOne(int fd) {
  if (fd < 0 || fd >= static_cast<int>(slots_.size())) return;
  Slot& slot = slots_[static_cast<size_t>(fd)];
  CAsyncSocket* socket = slot.socket;
  if (socket == nullptr) return;
  uint32_t wanted = socket->WantedEvents();
  // Errors and hang-ups are always reported by epoll; keep the descriptor in the set only
  // when somebody will act on them, or they would be reported forever.
  bool keep = wanted != 0 || ((socket->mask_ & CAsyncSocket::FD_CLOSE) && !socket->close_delivered_);
  if (!keep) {
    if (slot.in_epoll) {
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
      slot.in_epoll = false;
    }
    slot.registered = 0;
    return;
  }
  if (slot.in_epoll && slot.registered == wanted) return;
  epoll_event ev{};
  ev.events = wanted;
  ev.data.u64 = Pack(fd, slot.generation);
  if (epoll_ctl(epoll_fd_, slot.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == 0) {
    slot.in_epoll = true;
    slot.registered = wanted;
  }
}

void MessageLoop::SyncInterest() {
  // Entries may be added while syncing (none are, today), so walk by index.
  for (size_t i = 0; i < dirty_.size(); ++i) SyncOne(dirty_[i]);
  dirty_.clear();
}

void MessageLoop::QueueNotification(int fd, PendingKind kind) {
  if (fd < 0 || fd >= static_cast<int>(slots_.size())) return;
  pending_.push_back({fd, slots_[static_cast<size_t>(fd)].generation, kind});
}

void MessageLoop::PauseAccepting(CAsyncSocket* socket) {
  paused_accepts_.emplace_back(socket->fd_, socket->generation_);
  MarkDirty(socket->fd_);
  if (resume_timer_ == 0) {
    resume_timer_ = AddTimer(kAcceptRetryMs, [this] {
      resume_timer_ = 0;
      ResumeAccepting();
    });
  }
}

void MessageLoop::ResumeAccepting() {
  std::vector<std::pair<int, uint32_t>> paused;
  paused.swap(paused_accepts_);
  for (auto [fd, generation] : paused) {
    if (CAsyncSocket* socket = Lookup(fd, generation)) {
      socket->accept_paused_ = false;
      MarkDirty(fd);
    }
  }
  if (resume_timer_ != 0) {
    CancelTimer(resume_timer_);
    resume_timer_ = 0;
  }
}

void MessageLoop::Dispatch(int fd, uint32_t generation, uint32_t events) {
  CAsyncSocket* socket = Lookup(fd, generation);
  if (socket == nullptr) return;

  if (socket->listening_) {
    if (!(events & EPOLLIN) || !(socket->mask_ & CAsyncSocket::FD_ACCEPT) || socket->accept_paused_) return;
    for (int i = 0; i < kMaxAcceptsPerWakeup; ++i) {
      socket->last_accept_ok_ = false;
      socket->OnAccept(0);
      // The new connection's first read, and whatever it sets off, comes before the next
      // accept: a client whose request came with its connection has opened its file by
      // then, so the spare descriptors are counted with it.
      RunPending();
      socket = Lookup(fd, generation);
      if (socket == nullptr || !socket->last_accept_ok_ || socket->accept_paused_ ||
          !(socket->mask_ & CAsyncSocket::FD_ACCEPT)) {
        return;
      }
    }
    return;
  }

  bool read_data = false;
  // A TLS handshake may wait for the socket to be writable to go on reading, and a TLS write
  // for it to be readable: each notification comes on the readiness its side waits for.
  const uint32_t read_ready = socket->receive_waits_writable_ ? EPOLLOUT : EPOLLIN;
  if ((events & (read_ready | EPOLLHUP | EPOLLERR)) && (socket->mask_ & CAsyncSocket::FD_READ) && !socket->end_seen_) {
    socket->read_data_ = false;
    socket->OnReceive(0);
    socket = Lookup(fd, generation);
    if (socket == nullptr) return;
    if (socket->end_seen_ && (socket->mask_ & CAsyncSocket::FD_READ)) {
      DeliverClose(socket, false);
      return;
    }
    read_data = socket->read_data_;
  }
  const uint32_t write_ready = socket->send_waits_readable_ ? EPOLLIN : EPOLLOUT;
  if ((events & (write_ready | EPOLLERR)) && (socket->mask_ & CAsyncSocket::FD_WRITE)) {
    socket->send_pending_ = false;
    socket->send_round_ = round_;
    socket->OnSend(0);
    socket = Lookup(fd, generation);
    if (socket == nullptr) return;
  }
  // A hang-up or an error is reported until the descriptor is closed. Input that came before
  // it is still read, one notification after another; once a read brings nothing, or nobody
  // reads, the exchange ends here.
  if ((events & (EPOLLHUP | EPOLLERR)) && !read_data) DeliverClose(socket, true);
}

void MessageLoop::DeliverClose(CAsyncSocket* socket, bool hung_up) {
  if (socket->close_delivered_) return;
  // An end of stream alone concerns only an owner that asked to hear of it; after a hang-up
  // the descriptor has nothing more to give anyone.
  if (!hung_up && !(socket->mask_ & CAsyncSocket::FD_CLOSE)) return;
  socket->close_delivered_ = true;  // from now on the descriptor asks epoll for nothing
  MarkDirty(socket->fd_);
  if (socket->mask_ & CAsyncSocket::FD_CLOSE) socket->OnClose(0);
}

void MessageLoop::RunPending() {
  for (int pass = 0; pass < kMaxPendingRounds && !pending_.empty(); ++pass) {
    std::vector<Pending> batch;
    batch.swap(pending_);
    for (const Pending& p : batch) {
      CAsyncSocket* socket = Lookup(p.fd, p.generation);
      if (socket == nullptr) continue;
      if (p.kind == kPendingSend) {
        if (!socket->send_pending_ || !(socket->mask_ & CAsyncSocket::FD_WRITE)) continue;
        if (socket->send_round_ == round_) {
          // It had its turn in this round: a sender that never blocks (a download to a fast
          // reader) would otherwise keep the round, and every other client, to itself.
          deferred_.push_back(p);
          continue;
        }
        socket->send_pending_ = false;
        socket->send_round_ = round_;
        socket->OnSend(0);
      } else if (p.kind == kPendingReceive) {
        if ((socket->mask_ & CAsyncSocket::FD_READ) && !socket->end_seen_) socket->OnReceive(0);
      } else if (p.kind == kPendingClose) {
        if (socket->end_seen_ && (socket->mask_ & CAsyncSocket::FD_READ)) DeliverClose(socket, false);
      }
    }
  }
  pending_.insert(pending_.end(), deferred_.begin(), deferred_.end());
  deferred_.clear();
  // Whatever is left waits for the next pump; make sure the descriptor says so.
  if (!pending_.empty()) Wake();
}

MessageLoop::TimerId MessageLoop::AddTimer(int delay_ms, std::function<void()> callback) {
  TimerId id = next_timer_++;
  int64_t due = MonotonicMs() + (delay_ms < 0 ? 0 : delay_ms);
  timers_.emplace(id, Timer{due, std::move(callback)});
  timer_order_.emplace(due, id);
  ArmTimerFd();
  return id;
}

void MessageLoop::CancelTimer(TimerId id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  auto range = timer_order_.equal_range(it->second.due_ms);
  for (auto o = range.first; o != range.second; ++o) {
    if (o->second == id) {
      timer_order_.erase(o);
      break;
    }
  }
  timers_.erase(it);
}

int MessageLoop::NextTimeout() const {
  if (!pending_.empty()) return 0;
  if (timer_order_.empty()) return -1;
  int64_t left = timer_order_.begin()->first - MonotonicMs();
  if (left < 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

void MessageLoop::ArmTimerFd() {
  if (timer_fd_ < 0) return;
  int64_t due = timer_order_.empty() ? -1 : timer_order_.begin()->first;
  if (due == armed_for_) return;
  armed_for_ = due;
  itimerspec its{};
  if (due >= 0) {
    // timerfd takes absolute monotonic time; 0 would disarm, so never pass it.
    its.it_value.tv_sec = due / 1000;
    its.it_value.tv_nsec = (due % 1000) * 1000000;
    if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
  }
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &its, nullptr);
}

void MessageLoop::RunDueTimers() {
  int64_t now = MonotonicMs();
  while (!timer_order_.empty() && timer_order_.begin()->first <= now) {
    TimerId id = timer_order_.begin()->second;
    timer_order_.erase(timer_order_.begin());
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    std::function<void()> callback = std::move(it->second.callback);
    timers_.erase(it);
    callback();
  }
  ArmTimerFd();
}

void MessageLoop::AddIdleHook(IdleHook hook) { idle_hooks_.push_back(std::move(hook)); }

void MessageLoop::RunIdleHooks(bool idle) {
  // Taken out while they run, so that a hook may add one.
  running_hooks_.swap(idle_hooks_);
  for (IdleHook& hook : running_hooks_) {
    if (hook(idle)) idle_hooks_.push_back(std::move(hook));
  }
  running_hooks_.clear();
}

int MessageLoop::Pump(int timeout_ms) {
  if (epoll_fd_ < 0) return 0;
  pumping_ = true;
  ++round_;
  SyncInterest();
  // A host that pumps without waiting does its own waiting, so its every round ends idle.
  const bool host_waits = timeout_ms == 0;
  if (!pending_.empty()) timeout_ms = 0;
  epoll_event events[kMaxEvents];
  int n = -1;
  if (timeout_ms != 0 && !idle_hooks_.empty()) {
    // The hooks' moment is when nothing is ready: at once when the loop is idle, after a
    // whole round while it is busy.
    n = epoll_wait(epoll_fd_, events, kMaxEvents, 0);
    if (n == 0) {
      RunIdleHooks(true);
      // Whatever the hooks set in motion is not left waiting for the sleep to end.
      SyncInterest();
      if (!pending_.empty()) timeout_ms = 0;
    }
  }
  if (n <= 0) n = epoll_wait(epoll_fd_, events, kMaxEvents, timeout_ms);
  int delivered = 0;
  bool timers_due = false;
  for (int i = 0; i < n; ++i) {
    int fd = static_cast<int>(static_cast<uint32_t>(events[i].data.u64));
    uint32_t generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
    if (fd == wake_fd_ && generation == 0) {
      uint64_t count;
      while (read(wake_fd_, &count, sizeof count) > 0) {
      }
      continue;
    }
    if (fd == timer_fd_ && generation == 0) {
      uint64_t count;
      while (read(timer_fd_, &count, sizeof count) > 0) {
      }
      armed_for_ = -1;
      timers_due = true;
      continue;
    }
    Dispatch(fd, generation, events[i].events);
    ++delivered;
  }
  if (!pending_.empty()) {
    delivered += static_cast<int>(pending_.size());
    RunPending();
  }
  if (timers_due || (!timer_order_.empty() && timer_order_.begin()->first <= MonotonicMs())) {
    size_t before = timers_.size();
    RunDueTimers();
    delivered += static_cast<int>(before > timers_.size() ? before - timers_.size() : 0);
    RunPending();
  }
  SyncInterest();
  pumping_ = false;
  if (!idle_hooks_.empty()) RunIdleHooks(host_waits);
  return delivered;
}

}  // namespace platform
