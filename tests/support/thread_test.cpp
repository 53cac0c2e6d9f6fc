#include <gtest/gtest.h>

#if defined(__linux__)
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/TraceCapture.h"
#include "common/Wait.h"
#include "port/Net.h"
#include "port/NetServer.h"
#include "port/Sync.h"
#include "support/Lock.h"
#include "support/WorkerThread.h"

namespace {

TEST(CLock, IsReentrantAndExcludesOtherThreads) {
  CLock lock;
  EXPECT_EQ(lock.m_bInit, 1);
  lock.Lock();
  lock.Lock();
  std::atomic<bool> entered{false};
  std::thread other([&] {
    CLockGuard guard(lock);
    entered = true;
  });
  lock.Unlock();
  // Still held once: the other thread must stay out for a while.
  port::SleepMs(50);
  EXPECT_FALSE(entered.load());
  lock.Unlock();
  EXPECT_TRUE(WaitUntil([&] { return entered.load(); }));
  other.join();
}

TEST(CLockGuard, ReleasesAtScopeEnd) {
  CLock lock;
  { CLockGuard guard(lock); }
  std::atomic<bool> entered{false};
  std::thread other([&] {
    lock.Lock();
    entered = true;
    lock.Unlock();
  });
  EXPECT_TRUE(WaitUntil([&] { return entered.load(); }));
  other.join();
}

// Records which of its steps ran, on which thread, and can throw from one.
class ProbeThread : public CWorkerThread {
 public:
  enum class Throw { kNone, kInBefore, kInRun, kInAfter, kNonStandard };

  explicit ProbeThread(const char* name, Throw where = Throw::kNone, bool before = true)
      : CWorkerThread(name), m_where(where), m_bBefore(before) {}
  ~ProbeThread() override { Join(); }

  bool BeforeRun() override {
    steps += "B";
    if (m_where == Throw::kInBefore) throw std::runtime_error("before");
    return m_bBefore;
  }
  int Run() override {
    steps += "R";
    ++runs;
    runThread = std::this_thread::get_id();
    if (m_where == Throw::kInRun) throw std::logic_error("run");
    if (m_where == Throw::kNonStandard) throw 42;
    if (gate != nullptr) port::WaitAny(5000, gate, nullptr);
    return 7;
  }
  bool AfterRun() override {
    steps += "A";
    return true;
  }

  std::string steps;
  std::atomic<int> runs{0};
  std::thread::id runThread;
  port::Event* gate = nullptr;

 private:
  Throw m_where;
  bool m_bBefore;
};

TEST(CWorkerThread, NameIsCutTo31Bytes) {
  const std::string forty(40, 'n');
  ProbeThread t(forty.c_str());
  EXPECT_EQ(std::string(t.GetName()), forty.substr(0, 31));
  ProbeThread shortName("PushThread");
  EXPECT_STREQ(shortName.GetName(), "PushThread");
  ProbeThread none(nullptr);
  EXPECT_STREQ(none.GetName(), "");
}

TEST(CWorkerThread, RunsItsStepsInOrderOnANewThread) {
  struct Case {
    bool before;
    const char* steps;
  };
  for (const Case& c : {Case{true, "BRA"}, Case{false, "B"}}) {
    ProbeThread t("probe", ProbeThread::Throw::kNone, c.before);
    EXPECT_FALSE(t.IsStarted());
    ASSERT_TRUE(t.Start());
    EXPECT_TRUE(t.IsStarted());
    t.Join();
    EXPECT_FALSE(t.IsStarted());
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.steps, c.steps);
    if (c.before) {
      EXPECT_NE(t.runThread, std::this_thread::get_id());
    }
  }
}

TEST(CWorkerThread, TrapsEveryEscapingExceptionWithTheCutName) {
  struct Case {
    ProbeThread::Throw where;
    const char* steps;
  };
  const Case cases[] = {
      {ProbeThread::Throw::kInBefore, "B"},
      {ProbeThread::Throw::kInRun, "BR"},
      {ProbeThread::Throw::kNonStandard, "BR"},
  };
  const std::string forty = std::string(31, 'x') + "123456789";
  for (const Case& c : cases) {
    TraceCapture traces;
    ProbeThread t(forty.c_str(), c.where);
    ASSERT_TRUE(t.Start());
    t.Join();
    EXPECT_EQ(t.steps, c.steps);
    const std::vector<std::string> lines = traces.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[ZRI]Uncaptured Exception in thread " + std::string(31, 'x') + ".");
  }
}

TEST(CWorkerThread, NoTraceWhenNothingEscapes) {
  TraceCapture traces;
  ProbeThread t("quiet");
  ASSERT_TRUE(t.Start());
  t.Join();
  EXPECT_TRUE(traces.Lines().empty());
}

TEST(CWorkerThread, StartsAgainAfterItsThreadEnded) {
  ProbeThread t("again");
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(WaitUntil([&] { return !t.IsRunning(); }));
  // Not joined yet: Start joins the ended thread itself.
  ASSERT_TRUE(t.Start());
  t.Join();
  EXPECT_EQ(t.runs.load(), 2);
  EXPECT_EQ(t.steps, "BRABRA");
}

TEST(CWorkerThread, RefusesASecondThreadWhileTheFirstRuns) {
  port::Event gate(true, false);
  ProbeThread t("busy");
  t.gate = &gate;
  ASSERT_TRUE(t.Start());
  ASSERT_TRUE(WaitUntil([&] { return t.runs.load() == 1; }));
  EXPECT_TRUE(t.IsRunning());
  EXPECT_FALSE(t.Start());
  gate.Set();
  t.Join();
  EXPECT_EQ(t.runs.load(), 1);
}

TEST(CWorkerThread, JoinWithoutStartAndKillAreHarmless) {
  ProbeThread t("idle");
  t.Join();
  t.Kill();
  EXPECT_FALSE(t.IsStarted());
  EXPECT_TRUE(t.steps.empty());
}

// A thread whose owner forgot to join: the base destructor still waits for
// an ended thread instead of ending the process.
TEST(CWorkerThread, DestructorJoinsAnEndedThread) {
  auto* t = new CWorkerThread("plain");
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(WaitUntil([&] { return !t->IsRunning(); }));
  delete t;
}

// A thread object that its own thread deletes as it ends: nothing is
// written into it afterwards (AddressSanitizer reports it otherwise).
class SelfDeletingThread : public CWorkerThread {
 public:
  explicit SelfDeletingThread(std::atomic<bool>* ended) : CWorkerThread("self"), m_pEnded(ended) {}
  bool AfterRun() override {
    std::atomic<bool>* const ended = m_pEnded;
    delete this;
    ended->store(true);
    return true;
  }

 private:
  std::atomic<bool>* m_pEnded;
};

TEST(CWorkerThread, AnObjectDeletedOnItsOwnThreadIsNotTouchedAfterwards) {
  std::atomic<bool> ended{false};
  auto* t = new SelfDeletingThread(&ended);
  ASSERT_TRUE(t->Start());
  EXPECT_TRUE(WaitUntil([&] { return ended.load(); }));
  port::SleepMs(20);  // the entry's last steps after AfterRun
}

struct WaitCase {
  const char* what;
  bool give1, set1, give2, set2;
  int expected;
};

class WaitFunctions : public ::testing::TestWithParam<int (*)(int, port::Waitable*, port::Waitable*)> {};

TEST_P(WaitFunctions, MapTheOutcome) {
  const WaitCase cases[] = {
      {"event 1 signalled", true, true, true, false, -1000},
      {"event 2 signalled", true, false, true, true, -1001},
      {"both signalled: event 1 wins", true, true, true, true, -1000},
      {"only event 2 given and signalled", false, false, true, true, -1001},
      {"only event 1 given and signalled", true, true, false, false, -1000},
      {"none signalled", true, false, true, false, -2},
      {"only event 2 given, not signalled", false, false, true, false, -2},
  };
  for (const WaitCase& c : cases) {
    port::Event e1(true, c.set1);
    port::Event e2(true, c.set2);
    EXPECT_EQ(GetParam()(20, c.give1 ? &e1 : nullptr, c.give2 ? &e2 : nullptr), c.expected) << c.what;
  }
}

TEST_P(WaitFunctions, WithNoEventsSleepTheWholeTimeOut) {
  const Stopwatch watch;
  EXPECT_EQ(GetParam()(50, nullptr, nullptr), -2);
  EXPECT_GE(watch.ElapsedMs(), 45u);
}

TEST_P(WaitFunctions, NegativeTimeOutWaitsUntilSignalled) {
  port::Event e(false, false);
  std::thread setter([&] {
    port::SleepMs(20);
    e.Set();
  });
  EXPECT_EQ(GetParam()(-1, nullptr, &e), -1001);
  setter.join();
}

// A spin before sleeping is part of the time-out, not added to it.
TEST_P(WaitFunctions, TimeOutCountsTheSpinBeforeSleeping) {
  const uint32_t spin = port::GetWaitSpinMicros();
  port::SetWaitSpinMicros(300000);
  port::Event e1(false, false);
  port::Event e2(false, false);
  const Stopwatch watch;
  EXPECT_EQ(GetParam()(300, &e1, &e2), -2);
  const uint32_t elapsed = watch.ElapsedMs();
  port::SetWaitSpinMicros(spin);
  EXPECT_GE(elapsed, 290u);
  EXPECT_LT(elapsed, 550u) << "the spin of 300 ms was added to the time-out of 300 ms";
}

INSTANTIATE_TEST_SUITE_P(Both, WaitFunctions, ::testing::Values(&WaitEvents, &WaitSocketEvents));

// Two ends of a TCP link over 127.0.0.1.
class LoopbackLink : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(port::NetStartup(nullptr, nullptr));
    uint16_t portNumber = 0;
    m_listener = port::NetListenLoopback(0, 1, &portNumber);
    ASSERT_NE(m_listener, port::kInvalidSocket);
    m_client = port::NetCreateTcp();
    uint32_t loopback = 0;
    ASSERT_TRUE(port::NetParseDotted("127.0.0.1", &loopback));
    ASSERT_EQ(port::NetConnect(m_client, loopback, portNumber, 5000), 0);
    m_server = port::NetAccept(m_listener, 5000, nullptr, nullptr);
    ASSERT_NE(m_server, port::kInvalidSocket);
  }
  void TearDown() override {
    port::SetWaitSpinMicros(0);
    for (const port::SocketHandle s : {m_server, m_client, m_listener}) {
      if (s != port::kInvalidSocket) port::NetClose(s);
    }
    port::NetCleanup();
  }

  port::SocketHandle m_listener = port::kInvalidSocket;
  port::SocketHandle m_client = port::kInvalidSocket;
  port::SocketHandle m_server = port::kInvalidSocket;
};

// A socket with data waiting, listed first, wins over a signalled event
// listed after it, as the first signalled object of any wait does.
TEST_F(LoopbackLink, SocketWithDataWinsOverALaterEvent) {
  port::NetEvent socketEvent;
  ASSERT_TRUE(socketEvent.Select(m_server, nullptr));
  port::Event command(true, true);
  EXPECT_EQ(WaitSocketEvents(0, &socketEvent, &command), -1001) << "no data yet: the event";
  ASSERT_EQ(port::NetSend(m_client, "x", 1), 1);
  for (const int timeout : {1000, 0}) {
    // Data may take a moment to arrive: wait for it with the socket alone.
    ASSERT_EQ(WaitSocketEvents(5000, &socketEvent, nullptr), -1000);
    EXPECT_EQ(WaitSocketEvents(timeout, &socketEvent, &command), -1000) << "time-out " << timeout;
  }
  socketEvent.Cancel();
}

#if defined(__linux__)
// Times the calling thread gave up its core while it waited.
long VoluntarySwitches() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// A socket event that allows it is spun on before the wait sleeps: what
// comes during the spin, data or the other event, ends the wait without a
// sleep; one that does not allow it is slept on at once.
TEST_F(LoopbackLink, ASocketWaitSpinsOnlyWhenAllowed) {
  port::NetEvent socketEvent;
  ASSERT_TRUE(socketEvent.Select(m_server, nullptr));
  port::SetWaitSpinMicros(3000000);
  char byte = 0;
  struct Case {
    bool allowSpin;
    bool sendData;  // else the command event is set
  };
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
    port::Event command(false, false);
    socketEvent.AllowSpin(c.allowSpin);
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (c.sendData) {
        port::NetSend(m_client, "x", 1);
      } else {
        command.Set();
      }
    });
    const long before = VoluntarySwitches();
    const Stopwatch watch;
    const int r = WaitSocketEvents(5000, &socketEvent, &command);
    const long slept = VoluntarySwitches() - before;
    later.join();
    SCOPED_TRACE(std::string(c.allowSpin ? "spin allowed, " : "spin not allowed, ") + (c.sendData ? "data" : "event"));
    EXPECT_EQ(r, c.sendData ? -1000 : -1001);
    EXPECT_LT(watch.ElapsedMs(), 2000u) << "the spin does not outlast what ends the wait";
    if (c.allowSpin) {
      EXPECT_EQ(slept, 0) << "the wait slept although it could spin";
    } else {
      EXPECT_GE(slept, 1) << "the wait spun although the socket did not allow it";
    }
    if (c.sendData) {
      ASSERT_EQ(port::NetRecv(m_server, &byte, 1), 1);
    }
  }
  socketEvent.Cancel();
}

// An object like a socket's event (the poll sees its descriptor's state)
// that counts the looks of zero time a wait takes at it.
class CountedLook final : public port::Waitable {
 public:
  explicit CountedLook(int fd) : m_fd(fd) {}
  intptr_t NativeHandle() const override { return m_fd; }
  bool TryTake() override { return true; }
  bool TryTakeFast() override {
    ++looks;
    pollfd p{m_fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  bool PlatformWaitSeesState() const override { return true; }
  int looks = 0;

 private:
  int m_fd;
};

// A socket listed behind the objects in memory is left to the poll of the
// wait (no look of zero time before it sleeps, nor when data already
// waits); listed before a signalled event it is looked at first, so that
// the list's order decides.
TEST(WaitAnyOf, LeavesASocketListedLastToThePoll) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  port::Event event(false, false);
  CountedLook socket(pair[0]);
  char byte = 'x';
  {
    port::Waitable* const list[] = {&event, &socket};
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      (void)!::write(pair[1], &byte, 1);
    });
    EXPECT_EQ(port::WaitAnyOf(5000, list, 2), 1);
    later.join();
    EXPECT_EQ(socket.looks, 0) << "a look of zero time before the wait slept";
    EXPECT_EQ(port::WaitAnyOf(5000, list, 2), 1) << "data waiting: the poll returns at once";
    EXPECT_EQ(socket.looks, 0);
    event.Set();
    EXPECT_EQ(port::WaitAnyOf(5000, list, 2), 0) << "the event, listed first";
  }
  {
    port::Waitable* const list[] = {&socket, &event};
    event.Set();
    EXPECT_EQ(port::WaitAnyOf(5000, list, 2), 0) << "the socket with data, listed first";
    EXPECT_GE(socket.looks, 1);
    EXPECT_TRUE(event.IsSet()) << "the event was not taken";
  }
  ::close(pair[0]);
  ::close(pair[1]);
}
#else
TEST(NetEvent, IsNeverSpunOnWhereNoReadinessLookExists) {
  port::NetEvent socketEvent;
  socketEvent.AllowSpin(true);
  EXPECT_FALSE(socketEvent.CanSpin());
}
#endif

TEST(WaitSocketEvents, SocketEventSetByHandCountsAsSignalled) {
  port::NetEvent socketEvent;
  port::Event command(false, false);
  EXPECT_EQ(WaitSocketEvents(0, &socketEvent, &command), -2);
  socketEvent.Set();
  EXPECT_EQ(WaitSocketEvents(0, &socketEvent, &command), -1000);
  command.Set();
  EXPECT_EQ(WaitSocketEvents(0, nullptr, &command), -1001);
}

}  // namespace
