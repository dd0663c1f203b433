// TimeLimits: the deadlines of a server's connections. A connection has one deadline at a
// time, of one kind (its head, its body, its answer being sent, the next request of a kept
// connection); every deadline of a kind is the same time after the connection's last progress, so each kind is a list in order of
// deadline, and a connection that makes progress moves to its list's tail. One timer of the
// loop waits for the earliest deadline: nothing is scanned, and a request costs no more than
// its moves between and within the lists.
//
// Used on the thread of the loop that delivers the connections' notifications; a connection
// must leave its list (Stop) before it is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/message_loop.h"

// What a connection is waiting for, and so which of its deadlines runs.
enum class Deadline : uint8_t {
  kNone,  // none: not listed (its exchange is over, or it has not begun)
  kHead,  // the next byte of its head
  kBody,  // the next byte of its declared body
  kSend,  // room to send the next bytes of its answer
  kIdle,  // the first byte of the next request on a connection kept after an answer
};
constexpr size_t kDeadlineKinds = 5;

// How long a connection may go without progress of each kind before it is closed.
constexpr int64_t kHeadTimeLimitMs = 60 * 1000;
constexpr int64_t kBodyTimeLimitMs = 60 * 1000;
constexpr int64_t kSendTimeLimitMs = 60 * 1000;
// A kept connection costs a descriptor while its client may never come back: browsers that
// reuse one do so within a page's load, and reconnect later at little cost.
constexpr int64_t kIdleTimeLimitMs = 5 * 1000;

// One side of the lists: a connection under the time limits.
class TimeLimited {
 public:
  // Its deadline has passed; it has left its list already, and ends itself here. Called
  // from the loop's timer, never from inside another notification.
  virtual void OnTimeLimit() = 0;

  Deadline deadline() const { return deadline_; }
  // When it last made progress (or began to wait for what it waits for), coarse monotonic ms.
  int64_t progress_ms() const { return progress_ms_; }

 protected:
  TimeLimited() = default;
  virtual ~TimeLimited() = default;
  TimeLimited(const TimeLimited&) = delete;
  TimeLimited& operator=(const TimeLimited&) = delete;

 private:
  friend class TimeLimits;
  TimeLimited* limit_prev_ = nullptr;
  TimeLimited* limit_next_ = nullptr;
  int64_t progress_ms_ = 0;
  Deadline deadline_ = Deadline::kNone;
};

class TimeLimits {
 public:
  TimeLimits();
  // No connection may be listed any more; the timer is given back to the loop when it
  // still exists.
  ~TimeLimits();
  TimeLimits(const TimeLimits&) = delete;
  TimeLimits& operator=(const TimeLimits&) = delete;

  // The time a connection may wait for `kind` (at least 1 ms); connections listed already
  // keep their order, their deadlines counted from their last progress with the new time.
  void SetDuration(Deadline kind, int64_t ms);
  int64_t Duration(Deadline kind) const { return lists_[static_cast<size_t>(kind)].duration_ms; }

  // `connection` now waits for `kind`, its deadline counted from now; it leaves any list it
  // was in. kNone is Stop.
  void Start(TimeLimited& connection, Deadline kind);
  // `connection` made progress: its deadline is counted from now again. A no-op when it is
  // not listed.
  void Progress(TimeLimited& connection);
  // `connection` leaves its list; a no-op when it is in none.
  void Stop(TimeLimited& connection);

  // The first (the longest without progress) of the list `kind`, and the one after
  // `connection` in its list; null at the end.
  TimeLimited* First(Deadline kind) const { return lists_[static_cast<size_t>(kind)].first; }
  static TimeLimited* Next(const TimeLimited& connection) { return connection.limit_next_; }

  // The clock the deadlines are counted on.
  static int64_t Now();

 private:
  struct List {
    TimeLimited* first = nullptr;
    TimeLimited* last = nullptr;
    int64_t duration_ms = 0;
  };

  void Unlink(TimeLimited& connection);
  // The timer waits for `due` unless it is set for an earlier time already.
  void Arm(int64_t due);
  // The timer set for `due` went off: every connection whose deadline has passed is closed,
  // and the timer waits for the next deadline.
  void Expire(int64_t due);

  std::array<List, kDeadlineKinds> lists_{};
  platform::MessageLoop::TimerId timer_ = 0;  // 0: not set
  int64_t armed_for_ = 0;
};
