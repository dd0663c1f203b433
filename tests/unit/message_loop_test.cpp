// The platform loop: quitting from a signal handler and from another thread, the pollable
// descriptor for hosts with their own loop, timers, the idle hook, sockets that delete
// themselves inside a notification, a reset reaching a socket that only waits for its close,
// senders (waiting for writable, or never blocking), which have one turn per round, a file
// sent to a peer that has gone, and a loop that ends with sockets attached.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/async_socket.h"
#include "platform/message_loop.h"
#include "tests/support/test_server.h"

namespace {

using platform::MessageLoop;
using namespace std::chrono_literals;

MessageLoop* g_signal_loop = nullptr;
void QuitOnSignal(int) { g_signal_loop->Quit(); }

TEST(MessageLoop, QuitFromASignalHandlerEndsRun) {
  MessageLoop& loop = MessageLoop::Current();
  g_signal_loop = &loop;
  struct sigaction action{}, old{};
  action.sa_handler = QuitOnSignal;
  sigaction(SIGUSR1, &action, &old);
  pthread_t self = pthread_self();
  std::thread t([self] {
    std::this_thread::sleep_for(50ms);
    pthread_kill(self, SIGUSR1);
  });
  loop.Run();
  t.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_FALSE(loop.QuitRequested());  // consumed, so the next Run waits again
}

TEST(MessageLoop, QuitFromAnotherThreadEndsRun) {
  MessageLoop& loop = MessageLoop::Current();
  std::thread t([&loop] {
    std::this_thread::sleep_for(30ms);
    loop.Quit();
  });
  auto start = std::chrono::steady_clock::now();
  loop.Run();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(MessageLoop, DescriptorIsReadableWhenATimerIsDue) {
  MessageLoop& loop = MessageLoop::Current();
  std::vector<int> order;
  loop.AddTimer(40, [&] { order.push_back(2); });
  loop.AddTimer(10, [&] { order.push_back(1); });
  MessageLoop::TimerId cancelled = loop.AddTimer(20, [&] { order.push_back(99); });
  loop.CancelTimer(cancelled);
  EXPECT_GE(loop.NextTimeout(), 0);
  EXPECT_LE(loop.NextTimeout(), 10);
  // A host with its own loop: poll the descriptor, pump when it is readable.
  for (int i = 0; i < 20 && order.size() < 2; ++i) {
    pollfd p{loop.Descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    loop.Pump(0);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(loop.NextTimeout(), -1);
}

TEST(MessageLoop, IdleHooksRunWhenNothingIsLeftToDo) {
  MessageLoop& loop = MessageLoop::Current();
  for (int i = 0; i < 5; ++i) loop.Pump(0);
  std::vector<bool> calls;  // `idle` of each call
  bool keep = true;
  int once = 0;
  loop.AddIdleHook([&](bool idle) {
    calls.push_back(idle);
    return keep;
  });
  loop.AddIdleHook([&](bool) {
    ++once;
    return false;
  });

  // A round with work ready is not idle, a Pump(0) ends idle, and a hook stays while it asks.
  bool ran = false;
  loop.AddTimer(0, [&] { ran = true; });
  loop.Pump(1000);
  EXPECT_TRUE(ran);
  keep = false;
  loop.Pump(0);
  loop.Pump(0);
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  EXPECT_EQ(once, 1);

  // With nothing ready the hooks run before the loop sleeps: the timer one sets is run by the
  // same Pump, which would otherwise sleep its full 5 s. A hook may add another.
  calls.clear();
  ran = false;
  loop.AddIdleHook([&](bool idle) {
    calls.push_back(idle);
    loop.AddTimer(0, [&] { ran = true; });
    loop.AddIdleHook([&](bool) {
      ++once;
      return false;
    });
    return false;
  });
  loop.Pump(5000);
  EXPECT_TRUE(ran) << "the hook ran only after the sleep";
  EXPECT_EQ(calls, (std::vector<bool>{true})) << "a hook that returned false was called again";
  EXPECT_EQ(once, 2);
}

// Accepts one connection into a socket that deletes itself on its first notification.
class SelfDeleting : public CAsyncSocket {
 public:
  explicit SelfDeleting(int* notifications) : notifications_(notifications) {}
 protected:
  void OnReceive(int) override { Gone(); }
  void OnSend(int) override { Gone(); }
  void OnClose(int) override { Gone(); }
 private:
  void Gone() {
    ++*notifications_;
    delete this;
  }
  int* notifications_;
};

class Acceptor : public CAsyncSocket {
 public:
  int notifications = 0;
  int accepted = 0;
 protected:
  void OnAccept(int) override {
    auto* s = new SelfDeleting(&notifications);
    if (!Accept(*s)) {
      delete s;
      return;
    }
    ++accepted;
    // Ready to read, write and close at once: only one notification may reach it.
    s->AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
  }
};

TEST(AsyncSocket, ObjectDeletedInsideANotificationGetsNoMore) {
  Acceptor acceptor;
  ASSERT_TRUE(acceptor.Create(0, SOCK_STREAM, CAsyncSocket::FD_ACCEPT));
  ASSERT_TRUE(acceptor.Listen(16));
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) {
    int fd = wyrtest::ConnectTo(static_cast<int>(acceptor.LocalPort()));
    wyrtest::SendAll(fd, "data");
    shutdown(fd, SHUT_WR);
    clients.push_back(fd);
  }
  MessageLoop& loop = MessageLoop::Current();
  for (int i = 0; i < 200 && acceptor.notifications < 8; ++i) loop.Pump(5);
  for (int i = 0; i < 20; ++i) loop.Pump(1);
  EXPECT_EQ(acceptor.accepted, 8);
  EXPECT_EQ(acceptor.notifications, 8);
  for (int fd : clients) close(fd);
}

// A connection that asks only to hear of its close: a reset of the peer still reaches it, and
// the hang-up it leaves behind is not reported for ever.
TEST(AsyncSocket, ResetReachesASocketThatNeitherReadsNorWrites) {
  class Watcher : public CAsyncSocket {
   public:
    int closes = 0;
   protected:
    void OnClose(int) override { ++closes; }
  };
  class WatcherAcceptor : public CAsyncSocket {
   public:
    Watcher watcher;
    bool taken = false;
   protected:
    void OnAccept(int) override {
      if (taken || !Accept(watcher)) return;
      watcher.AsyncSelect(FD_CLOSE);
      taken = true;
    }
  };
  MessageLoop& loop = MessageLoop::Current();
  WatcherAcceptor acceptor;
  ASSERT_TRUE(acceptor.Create(0, SOCK_STREAM, CAsyncSocket::FD_ACCEPT));
  ASSERT_TRUE(acceptor.Listen(16));
  const int client = wyrtest::ConnectTo(static_cast<int>(acceptor.LocalPort()));
  for (int i = 0; i < 400 && !acceptor.taken; ++i) loop.Pump(5);
  ASSERT_TRUE(acceptor.taken);
  wyrtest::CloseWithReset(client);
  for (int i = 0; i < 400 && acceptor.watcher.closes == 0; ++i) loop.Pump(5);
  EXPECT_EQ(acceptor.watcher.closes, 1);
  for (int i = 0; i < 5; ++i) loop.Pump(0);
  EXPECT_EQ(acceptor.watcher.closes, 1);
}

TEST(MessageLoop, DescriptorIsReadableWhenASocketIsSetUpBetweenPumps) {
  // A host with its own poll() loop starts the server between two pumps: the listening
  // socket's interest has not reached epoll yet, and the descriptor must say there is work,
  // or the host sleeps while a client waits.
  MessageLoop& loop = MessageLoop::Current();
  for (int i = 0; i < 5; ++i) loop.Pump(0);
  pollfd quiet{loop.Descriptor(), POLLIN, 0};
  ASSERT_EQ(poll(&quiet, 1, 0), 0) << "work left over from earlier tests";

  Acceptor acceptor;
  ASSERT_TRUE(acceptor.Create(0, SOCK_STREAM, CAsyncSocket::FD_ACCEPT));
  ASSERT_TRUE(acceptor.Listen(16));
  int client = wyrtest::ConnectTo(static_cast<int>(acceptor.LocalPort()));
  for (int i = 0; i < 20 && acceptor.accepted == 0; ++i) {
    pollfd p{loop.Descriptor(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1) << "the descriptor stayed quiet with a client waiting";
    loop.Pump(0);
  }
  EXPECT_EQ(acceptor.accepted, 1);
  close(client);
  for (int i = 0; i < 20 && acceptor.notifications < 1; ++i) loop.Pump(5);
}

// A sender that sends nothing and waits for writable again at every turn, as a listing page
// does between two batches.
class TurnTaker : public CAsyncSocket {
 public:
  int turns = 0;
 protected:
  void OnSend(int) override {
    ++turns;
    WaitForWritable();
    AsyncSelect(FD_WRITE | FD_CLOSE);
  }
};

// A sender that never blocks: it asks for its next turn at once, as a download to a fast
// reader does after each chunk.
class EagerSender : public TurnTaker {
 protected:
  void OnSend(int) override {
    ++turns;
    AsyncSelect(FD_WRITE | FD_CLOSE);
  }
};

template <typename Sender>
class TurnTakerAcceptor : public CAsyncSocket {
 public:
  std::unique_ptr<Sender> taken;
  bool wait_for_writable = true;
 protected:
  void OnAccept(int) override {
    auto s = std::make_unique<Sender>();
    if (taken || !Accept(*s)) return;
    if (wait_for_writable) s->WaitForWritable();
    s->AsyncSelect(FD_WRITE | FD_CLOSE);
    taken = std::move(s);
  }
};

TEST(AsyncSocket, SenderWaitingForWritableHasOneTurnPerRound) {
  MessageLoop& loop = MessageLoop::Current();
  TurnTakerAcceptor<TurnTaker> acceptor;
  ASSERT_TRUE(acceptor.Create(0, SOCK_STREAM, CAsyncSocket::FD_ACCEPT));
  ASSERT_TRUE(acceptor.Listen(16));
  const int client = wyrtest::ConnectTo(static_cast<int>(acceptor.LocalPort()));
  for (int i = 0; i < 400 && !(acceptor.taken && acceptor.taken->turns > 0); ++i) loop.Pump(5);
  ASSERT_TRUE(acceptor.taken);
  ASSERT_EQ(acceptor.taken->turns, 1) << "a turn came before epoll was asked";
  // Always writable, it has exactly one turn in each round, never one delivered at once.
  for (int round = 1; round <= 3; ++round) {
    loop.Pump(1000);
    EXPECT_EQ(acceptor.taken->turns, 1 + round);
  }
  close(client);
  acceptor.taken.reset();
  for (int i = 0; i < 5; ++i) loop.Pump(0);
}

TEST(AsyncSocket, SenderThatNeverBlocksHasOneTurnPerRound) {
  MessageLoop& loop = MessageLoop::Current();
  TurnTakerAcceptor<EagerSender> acceptor;
  acceptor.wait_for_writable = false;
  ASSERT_TRUE(acceptor.Create(0, SOCK_STREAM, CAsyncSocket::FD_ACCEPT));
  ASSERT_TRUE(acceptor.Listen(16));
  const int client = wyrtest::ConnectTo(static_cast<int>(acceptor.LocalPort()));
  for (int i = 0; i < 400 && !(acceptor.taken && acceptor.taken->turns > 0); ++i) loop.Pump(5);
  ASSERT_TRUE(acceptor.taken);
  ASSERT_EQ(acceptor.taken->turns, 1);
  // Its next turn waits for the next round, so the round ends and the others have theirs.
  for (int round = 1; round <= 3; ++round) {
    loop.Pump(1000);
    EXPECT_EQ(acceptor.taken->turns, 1 + round);
  }
  close(client);
  acceptor.taken.reset();
  for (int i = 0; i < 5; ++i) loop.Pump(0);
}

// Accepts every connection into a socket of type T, kept here.
template <typename T>
class KeepingAcceptor : public CAsyncSocket {
 public:
  std::vector<std::unique_ptr<T>> taken;
  long mask = FD_WRITE | FD_CLOSE;
 protected:
  void OnAccept(int) override {
    auto s = std::make_unique<T>();
    if (!Accept(*s)) return;
    s->AsyncSelect(mask);
    taken.push_back(std::move(s));
  }
};

// sendfile has no MSG_NOSIGNAL; sending a file to a peer that has reset is an error, and not
// the signal that would end this process.
TEST(AsyncSocket, SendFileToAPeerThatHasGoneRaisesNoSigpipe) {
  KeepingAcceptor<CAsyncSocket> acceptor;
  acceptor.mask = 0;
  ASSERT_TRUE(acceptor.Create(0, SOCK_STREAM, CAsyncSocket::FD_ACCEPT));
  ASSERT_TRUE(acceptor.Listen(16));
  const int client = wyrtest::ConnectTo(static_cast<int>(acceptor.LocalPort()));
  MessageLoop& loop = MessageLoop::Current();
  for (int i = 0; i < 400 && acceptor.taken.empty(); ++i) loop.Pump(5);
  ASSERT_EQ(acceptor.taken.size(), 1u);
  wyrtest::CloseWithReset(client);
  std::this_thread::sleep_for(20ms);
  const int file = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  // The first send after the reset reports it; the ones after it meet a closed pipe.
  for (int i = 0; i < 3; ++i) {
    int64_t offset = 0;
    EXPECT_EQ(acceptor.taken[0]->SendFile(file, &offset, 4096), -1);
  }
  EXPECT_EQ(CAsyncSocket::GetLastError(), EPIPE);
  close(file);
  acceptor.taken.clear();
}

// Sockets of a thread whose loop ends with them attached: the owner that asked for FD_CLOSE
// hears of it and may free itself; any other loses its descriptor and is destroyed later
// without reaching the loop that has gone.
class ClosedOnce : public CAsyncSocket {
 public:
  explicit ClosedOnce(int* closes) : closes_(closes) {}
 protected:
  void OnClose(int) override {
    ++*closes_;
    delete this;
  }
 private:
  int* closes_;
};

TEST(MessageLoop, LoopThatEndsEndsItsSockets) {
  int closes = 0;
  int listener_descriptor = -1;
  std::unique_ptr<CAsyncSocket> listener;
  std::thread owner([&] {
    listener = std::make_unique<CAsyncSocket>();
    ASSERT_TRUE(listener->Create(0, SOCK_STREAM, CAsyncSocket::FD_ACCEPT));
    ASSERT_TRUE(listener->Listen(16));
    listener_descriptor = listener->Handle();
    std::vector<int> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(wyrtest::ConnectTo(static_cast<int>(listener->LocalPort())));
      auto* connection = new ClosedOnce(&closes);
      ASSERT_TRUE(listener->Accept(*connection));
      connection->AsyncSelect(CAsyncSocket::FD_READ | CAsyncSocket::FD_CLOSE);
    }
    MessageLoop::Current().Pump(0);
    ASSERT_EQ(MessageLoop::Current().OpenConnections(), 3);
    for (int fd : clients) close(fd);  // unread: only the loop's end reaches the sockets
  });
  owner.join();
  EXPECT_EQ(closes, 3) << "the connections were left allocated";
  EXPECT_EQ(listener->Handle(), -1);
  EXPECT_EQ(fcntl(listener_descriptor, F_GETFD), -1) << "the listening descriptor stayed open";
  listener.reset();  // its loop has gone: this must not reach it
}

}  // namespace
