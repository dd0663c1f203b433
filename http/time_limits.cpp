// The deadline lists and their one timer.
#include "http/time_limits.h"

#include <algorithm>
#include <vector>

#include "platform/clock.h"

TimeLimits::TimeLimits() {
  SetDuration(Deadline::kHead, kHeadTimeLimitMs);
  SetDuration(Deadline::kBody, kBodyTimeLimitMs);
  SetDuration(Deadline::kSend, kSendTimeLimitMs);
  SetDuration(Deadline::kIdle, kIdleTimeLimitMs);
}

TimeLimits::~TimeLimits() {
  // At the end of the process the loop (a thread's object) goes before the server does.
  if (timer_ == 0) return;
  if (platform::MessageLoop* loop = platform::MessageLoop::Existing()) loop->CancelTimer(timer_);
}

int64_t TimeLimits::Now() {
  // The cheap clock: a few milliseconds late at most, against limits of seconds.
  return platform::MonotonicMs(true);
}

void TimeLimits::SetDuration(Deadline kind, int64_t ms) {
  if (kind == Deadline::kNone) return;
  List& list = lists_[static_cast<size_t>(kind)];
  list.duration_ms = std::max<int64_t>(ms, 1);
  if (list.first != nullptr) Arm(list.first->progress_ms_ + list.duration_ms);
}

void TimeLimits::Start(TimeLimited& connection, Deadline kind) {
  Unlink(connection);
  if (kind == Deadline::kNone) return;
  List& list = lists_[static_cast<size_t>(kind)];
  connection.deadline_ = kind;
  connection.progress_ms_ = Now();
  connection.limit_prev_ = list.last;
  connection.limit_next_ = nullptr;
  (list.last != nullptr ? list.last->limit_next_ : list.first) = &connection;
  list.last = &connection;
  Arm(connection.progress_ms_ + list.duration_ms);
}

void TimeLimits::Progress(TimeLimited& connection) {
  if (connection.deadline_ == Deadline::kNone) return;
  const int64_t now = Now();
  if (connection.progress_ms_ == now) return;  // as late as it gets within this tick
  connection.progress_ms_ = now;
  List& list = lists_[static_cast<size_t>(connection.deadline_)];
  if (list.last == &connection) return;
  // To the tail: every other deadline of the list is earlier. The timer stays set for the
  // head's old deadline and finds the new one when it goes off.
  (connection.limit_prev_ != nullptr ? connection.limit_prev_->limit_next_ : list.first) = connection.limit_next_;
  connection.limit_next_->limit_prev_ = connection.limit_prev_;
  connection.limit_prev_ = list.last;
  connection.limit_next_ = nullptr;
  list.last->limit_next_ = &connection;
  list.last = &connection;
}

void TimeLimits::Stop(TimeLimited& connection) { Unlink(connection); }

void TimeLimits::Unlink(TimeLimited& connection) {
  if (connection.deadline_ == Deadline::kNone) return;
  List& list = lists_[static_cast<size_t>(connection.deadline_)];
  (connection.limit_prev_ != nullptr ? connection.limit_prev_->limit_next_ : list.first) = connection.limit_next_;
  (connection.limit_next_ != nullptr ? connection.limit_next_->limit_prev_ : list.last) = connection.limit_prev_;
  connection.limit_prev_ = connection.limit_next_ = nullptr;
  connection.deadline_ = Deadline::kNone;
}

void TimeLimits::Arm(int64_t due) {
  if (timer_ != 0 && armed_for_ <= due) return;
  platform::MessageLoop& loop = platform::MessageLoop::Current();
  if (timer_ != 0) loop.CancelTimer(timer_);
  armed_for_ = due;
  timer_ = loop.AddTimer(static_cast<int>(std::max<int64_t>(due - Now(), 0)), [this] {
    timer_ = 0;
    Expire(armed_for_);
  });
}

void TimeLimits::Expire(int64_t due) {
  // The loop's timers run on the exact clock, which may be a little ahead of ours.
  const int64_t now = std::max(Now(), due);
  std::vector<TimeLimited*> expired;
  int64_t next_due = -1;
  for (List& list : lists_) {
    while (list.first != nullptr && list.first->progress_ms_ + list.duration_ms <= now) {
      expired.push_back(list.first);
      Unlink(*list.first);
    }
    if (list.first != nullptr) {
      const int64_t first_due = list.first->progress_ms_ + list.duration_ms;
      if (next_due < 0 || first_due < next_due) next_due = first_due;
    }
  }
  if (next_due >= 0) Arm(next_due);
  // Each ends itself; the last may take the server, and this object, with it.
  for (TimeLimited* connection : expired) connection->OnTimeLimit();
}
