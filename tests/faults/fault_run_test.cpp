// A seeded, bounded run of random gateway and network faults while a host
// sends requests and fetches pushed packets. Afterwards every link loss must
// have been followed by a re-login, every answer must belong to its request,
// every pushed packet must arrive at most once, whole and in order, and every
// call must have returned within its time-out.
//
// ZRI_FAULT_SEED (default 20261223) and ZRI_FAULT_EVENTS (default 15) pick
// the run; the counts are printed at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/ResultCodes.h"
#include "common/E2eSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::TheRecorder;
using e2e::WaitUntil;

// Serves both as the library's configured time-out and as the wait passed to each request. With
// the slack below, the final check allows a single call 2000 + 4000 = 6000 ms.
constexpr int kCallTimeoutMs = 2000;
// A call may outlast its time-out by the time of one re-login attempt.
constexpr int kCallSlackMs = 4000;
// The host receives this raised by 1000, as 13345. SerialOf has that prefix written out, so a
// change here needs one there too.
constexpr int kPushFunction = 12345;

// Unset or empty gives the fallback. Text that does not begin with a number gives 0, because
// strtoul reports no error here.
unsigned long EnvNumber(const char* name, unsigned long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoul(text, nullptr, 10);
}

// What the host saw, filled by the host threads.
struct HostLog {
  // Guards the fields below while the host threads run. It is not recursive, and Problem and
  // CallTook take it themselves, so a caller must not already hold it.
  std::mutex lock;
  std::vector<std::string> problems;
  std::map<int, int> requestResults;  // result code -> count
  int nAnswered = 0;
  long nMaxCallMs = 0;
  // Kept beside the map because a map keyed by serial would hide a duplicate and lose the order of
  // arrival.
  std::vector<uint64_t> pushSerials;   // in delivery order
  std::map<uint64_t, std::string> pushTexts;
  std::map<int, int> pushResults;

  void Problem(std::string what) {
    std::lock_guard<std::mutex> g(lock);
    // Keeps the first 20 problems, so that a run failing at every call does not flood the report.
    if (problems.size() < 20) problems.push_back(std::move(what));
  }
  void CallTook(Clock::duration d) {
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    std::lock_guard<std::mutex> g(lock);
    nMaxCallMs = std::max(nMaxCallMs, ms);
  }
};

// The text the host must receive for a numbered push of the emulator: its
// empty fields read " " and the function is raised by 1000; the padded last
// field arrives whole.
std::string ExpectedPushText(uint64_t serial, size_t padTo) {
  // The padding is measured on the packet as sent, not as received. For serial 7 and padTo 20 the
  // head "B|||12345|7|" has 12 characters and "push" 4, so four 'x' are added; the host's text is
  // then 22 long because of the two blanks.
  const std::string head = "B|||" + std::to_string(kPushFunction) + "|" + std::to_string(serial) + "|";
  std::string last = "push";
  if (head.size() + last.size() < padTo) last.append(padTo - head.size() - last.size(), 'x');
  return "B| | |" + std::to_string(kPushFunction + 1000) + "|" + std::to_string(serial) + "|" + last;
}

// Skips the 12 characters of the prefix and reads digits up to the next bar, so "B| |
// |13345|42|push" gives 42. Text too short gives 0, which PushBurst never records as expected, so
// such a packet is reported as unknown.
uint64_t SerialOf(const std::string& text) {
  // "B| | |13345|<serial>|..."
  const size_t start = std::string("B| | |13345|").size();
  if (text.size() <= start) return 0;
  return std::strtoull(text.c_str() + start, nullptr, 10);
}

class FaultRun : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The recorder outlives a single test. Old status changes would otherwise be counted as
      // losses and re-logins of this run.
      std::lock_guard<std::mutex> g(TheRecorder().lock);
      TheRecorder().traces.clear();
      TheRecorder().statuses.clear();
    }
    gateway_ = std::make_unique<CGatewayEmulator>();
    std::string error;
    ASSERT_TRUE(gateway_->Start(&error)) << error;
    InterfaceConfig config = e2e::HostConfig();
    config.nTraceLevel = 1;
    config.nTimeout = kCallTimeoutMs;
    config.nKeepAliveIdle = 1;
    config.nKeepAliveWait = 1;
    config.nKeepAliveMisses = 1;
    config.nPushQueueSize = 256;
    ASSERT_EQ(ZRI_Init(&config), ZRI_OK);
    ASSERT_EQ(ZRI_Start(), ZRI_OK);
    e2e::UseCompanyKey();
    ConnectParams params = e2e::ParamsFor(gateway_->Port());
    char answer[8193] = {};
    ASSERT_EQ(ZRI_Open(0, &params, 1257, nullptr, 0, e2e::kLoginCmd, answer, nullptr, -2), ZRI_OK);
  }
  void TearDown() override {
    // The host threads must end before ZRI_Close, since they call into the library. They are still
    // running here when an ASSERT left the test early; after a full run the list is already empty.
    stop_ = true;
    for (auto& t : hosts_)
      if (t.joinable()) t.join();
    ZRI_Close(0);
    ZRI_Stop();
    ZRI_Cleanup();
    gateway_.reset();
    ResetCoreConfig();
  }

  // Each request carries its own id, so an answer meant for an earlier one is noticed. Id 100
  // sends "R|100|3|2001||X|CUST001", as 100 % 97 is 3, and accepts only "A|100|3|2001|Y|OK".
  // Time-outs and link errors are expected under faults; other codes are recorded as problems.
  void RequestLoop() {
    char reply[8192];
    for (int id = 1; !stop_; ++id) {
      const std::string request = "R|" + std::to_string(id) + "|" + std::to_string(id % 97) + "|2001||X|CUST001";
      const auto start = Clock::now();
      const int r = ZRI_SendAndWait(0, 1, request.c_str(), reply, nullptr, kCallTimeoutMs);
      log_.CallTook(Clock::now() - start);
      {
        std::lock_guard<std::mutex> g(log_.lock);
        ++log_.requestResults[r];
      }
      if (r == ZRI_OK) {
        const std::string expected = "A|" + std::to_string(id) + "|" + std::to_string(id % 97) + "|2001|Y|OK";
        if (expected != reply) log_.Problem("request " + request + " got " + std::string(reply).substr(0, 60));
        std::lock_guard<std::mutex> g(log_.lock);
        ++log_.nAnswered;
      } else if (r != ZRI_ERR_TIMEOUT && r != ZRI_ERR_SEND && r != ZRI_ERR_RECEIVE && r != ZRI_ERR_NOT_CONNECTED) {
        log_.Problem("request " + request + " gave " + std::to_string(r));
      }
      if (r == ZRI_ERR_NOT_CONNECTED || r == ZRI_ERR_SEND)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing while the link is down
    }
  }

  void PushLoop() {
    char buffer[8193];
    while (!stop_) {
      int index = -1;
      int length = 0;
      const auto start = Clock::now();
      // The short wait also bounds how long the loop takes to notice stop_ when no packet comes.
      const int r = ZRI_ReceivePush(&index, buffer, &length, nullptr, 300);
      log_.CallTook(Clock::now() - start);
      {
        std::lock_guard<std::mutex> g(log_.lock);
        ++log_.pushResults[r];
      }
      if (r == ZRI_OK) {
        // Built up to the first zero byte, so comparing its size with the reported length also
        // shows a cut or a zero inside the packet.
        const std::string text(buffer);
        if (static_cast<int>(text.size()) != length || index != 0)
          log_.Problem("push length/index " + std::to_string(length) + "/" + std::to_string(index));
        std::lock_guard<std::mutex> g(log_.lock);
        log_.pushSerials.push_back(SerialOf(text));
        log_.pushTexts[SerialOf(text)] = text;
      } else if (r != ZRI_ERR_TIMEOUT && r != ZRI_ERR_RECEIVE && r != ZRI_ERR_NOT_CONNECTED) {
        log_.Problem("push fetch gave " + std::to_string(r));
      }
      if (r == ZRI_ERR_NOT_CONNECTED) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing
    }
  }

  // Sends count packets and records the text expected for each; first 7 and count 3 give serials
  // 7, 8 and 9. A result of 0 means nothing was sent and nothing is recorded. A packet may reach
  // the host before its entry exists, which is harmless because the comparison waits until the end
  // of the test.
  uint64_t PushBurst(int count, bool coalesce, size_t padTo) {
    const uint64_t first = gateway_->PushNumbered(count, kPushFunction, coalesce, padTo);
    if (first == 0) return 0;
    for (int i = 0; i < count; ++i) expectedPush_[first + static_cast<uint64_t>(i)] = ExpectedPushText(first + i, padTo);
    return first;
  }

  bool WaitLoggedIn(int timeoutMs) {
    return WaitUntil([] { return ZRI_GetStatus(0) == 5; }, timeoutMs);
  }

  // Drops the next connection while it waits for its login answer.
  void DropDuringLogin() {
    // The delay holds the login answer back long enough for the second drop to fall between
    // connect and answer.
    gateway_->SetLoginDelay(1500);
    // Read before the drop, so that a quick reconnect still counts as the new connection.
    const int connections = gateway_->ConnectionCount();
    gateway_->DropLink();
    if (gateway_->WaitForConnection(connections + 1, 8000)) {
      WaitUntil([&] { return gateway_->ClientConnected(); }, 1000);
      gateway_->DropLink();
    }
    // Reset even when no new connection came, or every later login would be delayed as well.
    gateway_->SetLoginDelay(0);
  }

  std::unique_ptr<CGatewayEmulator> gateway_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> hosts_;
  HostLog log_;
  // Used by the test thread alone, hence no lock.
  std::map<uint64_t, std::string> expectedPush_;
};

TEST_F(FaultRun, RandomFaultsLoseNothingAndEveryLossIsRepaired) {
  const unsigned long seed = EnvNumber("ZRI_FAULT_SEED", 20261223);
  const unsigned long events = EnvNumber("ZRI_FAULT_EVENTS", 15);
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  // Gives 0 to n - 1. The plain remainder keeps draws independent of the library's distribution
  // classes, whose results may differ between implementations. The seed fixes the draws, not the
  // timing of the threads.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  SCOPED_TRACE("seed " + std::to_string(seed));

  hosts_.emplace_back([this] { RequestLoop(); });
  hosts_.emplace_back([this] { PushLoop(); });

  const char* names[] = {"drop",      "drop mid-frame", "garbage",      "over-long",     "bad header CRC",
                         "bad body CRC", "silent",      "refuse",       "drop in login", "handshake unanswered",
                         "pushes",    "wrong answers",  "push then drop", "bad handshake answer"};
  // The index of a name is its case number in the switch, so both must stay in step. A name
  // without a case would be counted but inject nothing.
  constexpr int kKinds = sizeof(names) / sizeof(names[0]);
  std::map<std::string, int> injected;
  const auto runStart = Clock::now();
  for (unsigned long e = 0; e < events; ++e) {
    ASSERT_TRUE(WaitLoggedIn(20000)) << "no re-login after event " << e;
    const int kind = pick(kKinds);
    ++injected[names[kind]];
    switch (kind) {
      case 0: gateway_->DropLink(); break;
      case 1: gateway_->DropMidFrame(); break;
      case 2: gateway_->SendGarbage(1 + static_cast<size_t>(pick(300))); break;
      case 3: gateway_->SendOverlong(); break;
      case 4: gateway_->SendBadCrc(false); break;
      case 5: gateway_->SendBadCrc(true); break;
      case 6:
        gateway_->SetSilent(true);
        // Silence lasts until the host gives the link up, helped by the small keep-alive values
        // from SetUp; it must then end so that the re-login can be answered.
        WaitUntil([] { return ZRI_GetStatus(0) != 5; }, 10000);
        gateway_->SetSilent(false);
        break;
      case 7:
        // The policy is set before the drop so that the reconnect meets it; it is given 1000 to
        // 2999 ms.
        gateway_->SetConnectPolicy(GatewayConnectPolicy::kRefuse, 1000 + pick(2000));
        gateway_->DropLink();
        break;
      case 8: DropDuringLogin(); break;
      case 9:
        gateway_->SetConnectPolicy(GatewayConnectPolicy::kIgnore, 1500);
        gateway_->DropLink();
        break;
      // Sends 1 to 40 packets, coalesced half the time; one burst in four is padded to between 0
      // and 7999 characters.
      case 10: PushBurst(1 + pick(40), pick(2) == 0, static_cast<size_t>(pick(4) == 0 ? pick(8000) : 0)); break;
      case 11:
        gateway_->SetNonMatchingBefore(1 + pick(3));
        // RequestLoop supplies the traffic: three more requests should meet the wrong answers
        // before they are switched off.
        gateway_->WaitForRequests(gateway_->RequestCount() + 3, 3000);
        gateway_->SetNonMatchingBefore(0);
        break;
      case 12:
        // Packets of this burst may die with the link, so the final check walks the received
        // packets and not the expected ones.
        PushBurst(1 + pick(20), true, 0);
        gateway_->DropLink();
        break;
      case 13: {
        // The next connection gets a handshake answer one byte short.
        const int connections = gateway_->ConnectionCount();
        gateway_->SetHandshakeAnswerLength(65);
        gateway_->DropLink();
        gateway_->WaitForConnection(connections + 1, 8000);
        // The full length comes back only after the short answer has cost the client its
        // connection, or after 3 s.
        WaitUntil([&] { return !gateway_->ClientConnected(); }, 3000);
        gateway_->SetHandshakeAnswerLength(66);
        break;
      }
    }
    // Let traffic run between faults, with a few pushes on the healthy link.
    if (WaitLoggedIn(20000) && pick(2) == 0) PushBurst(1 + pick(5), false, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + pick(250)));  // pacing of the run
  }
  ASSERT_TRUE(WaitLoggedIn(20000));
  stop_ = true;
  // From here on the test thread alone uses the log, which is why the code below reads and extends
  // it without the lock.
  for (auto& t : hosts_) t.join();
  hosts_.clear();
  const auto runTime = Clock::now() - runStart;

  char reply[8192] = {};
  const int last = ZRI_SendAndWait(0, 1, "R|900001|1|2001||X|CUST001", reply, nullptr, kCallTimeoutMs);
  EXPECT_EQ(last, ZRI_OK) << "status " << ZRI_GetStatus(0);
  EXPECT_STREQ(reply, "A|900001|1|2001|Y|OK");

  // On the healthy link at the end nothing may be lost.
  const size_t before = log_.pushSerials.size();
  ASSERT_NE(PushBurst(10, true, 0), 0u);
  // The map is ordered by serial, so its last key belongs to the burst just sent.
  const uint64_t lastSerial = expectedPush_.rbegin()->first;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Packets left from earlier bursts may come out first, so fetching goes on until the last serial
  // arrives or 10 s pass.
  while (Clock::now() < deadline && (log_.pushSerials.empty() || log_.pushSerials.back() != lastSerial)) {
    char buffer[8193];
    int index = -1;
    int length = 0;
    if (ZRI_ReceivePush(&index, buffer, &length, nullptr, 500) != ZRI_OK) continue;
    log_.pushSerials.push_back(SerialOf(buffer));
    log_.pushTexts[SerialOf(buffer)] = buffer;
  }

  std::lock_guard<std::mutex> g(log_.lock);
  for (const auto& p : log_.problems) ADD_FAILURE() << p;
  EXPECT_LE(log_.nMaxCallMs, kCallTimeoutMs + kCallSlackMs);

  // Pushes: each at most once, in order, whole.
  for (size_t i = 1; i < log_.pushSerials.size(); ++i)
    EXPECT_LT(log_.pushSerials[i - 1], log_.pushSerials[i]) << "push order or duplicate at " << i;
  for (const auto& [serial, text] : log_.pushTexts) {
    const auto it = expectedPush_.find(serial);
    ASSERT_NE(it, expectedPush_.end()) << "unknown push " << text.substr(0, 60);
    EXPECT_TRUE(text == it->second) << "corrupted push " << serial << ": " << text.size() << " bytes, "
                                    << it->second.size() << " expected, begins " << text.substr(0, 40);
  }
  // At least, not exactly, ten more, because older queued packets may be fetched along with the
  // final burst.
  EXPECT_GE(log_.pushSerials.size(), before + 10);

  // Link losses and re-logins: every 5 -> 6 is followed by a 6 -> 5.
  const auto statuses = TheRecorder().Statuses();
  int losses = 0;
  int relogins = 0;
  bool lost = false;
  // Each entry holds the old and the new status. The pair 5 to 6 opens a loss and 6 to 5 closes
  // it; other changes are passed over, so steps in between do not disturb the count.
  for (const auto& s : statuses) {
    if (s[0] == 5 && s[1] == 6) {
      EXPECT_FALSE(lost) << "second loss without a re-login";
      lost = true;
      ++losses;
    }
    if (s[0] == 6 && s[1] == 5) {
      lost = false;
      ++relogins;
    }
  }
  EXPECT_FALSE(lost);
  EXPECT_EQ(losses, relogins);
  // The 1 is the login made in SetUp, which is not a re-login.
  EXPECT_GE(gateway_->LoginCount(), 1 + relogins);
  // Only printed: a full queue may discard packets during the run, and that alone is not a
  // failure.
  const auto overwrites = TheRecorder().CountTrace("deleted a element.");

  std::printf("fault run: seed %lu, %lu faults in %.1f s\n", seed, events,
              std::chrono::duration<double>(runTime).count());
  for (const auto& [name, count] : injected) std::printf("  fault %-22s %d\n", name.c_str(), count);
  std::printf("  links dropped %d, re-logins %d, logins at the gateway %d, connections %d\n", losses, relogins,
              gateway_->LoginCount(), gateway_->ConnectionCount());
  int sent = 0;
  for (const auto& [code, count] : log_.requestResults) sent += count;
  std::printf("  requests %d, answered %d (own answer every time), results:", sent, log_.nAnswered);
  for (const auto& [code, count] : log_.requestResults) std::printf(" %d:%d", code, count);
  std::printf("\n  pushes sent %zu, delivered %zu, overwritten in the queue %zu, longest call %ld ms\n",
              expectedPush_.size(), log_.pushSerials.size(), overwrites, log_.nMaxCallMs);
  EXPECT_GT(log_.nAnswered, 0);
  // Proves that the run really broke and repaired a link. A very short run that draws only kinds
  // 10 and 11 may have no re-login and fail here.
  EXPECT_GT(relogins, 0);
}

}  // namespace
