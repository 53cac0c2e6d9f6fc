// The Windows platform backend on a real Windows API (Wine in CI): socket
// event selection, connect errors, the version resource, module paths,
// Windows paths and calendar arithmetic.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "port/Clock.h"
#include "port/Env.h"
#include "port/FileSystem.h"
#include "port/Net.h"
#include "port/Sync.h"
#include "port/System.h"

namespace {

using port::NetEvent;
using port::SocketHandle;

// GoogleTest runs SetUp before the first test and TearDown after the last one, so the socket
// library stays started for the whole run. The fixtures depend on this, since they call plain
// Windows Sockets functions such as ::socket without starting the library themselves.
class SocketLibrary : public ::testing::Environment {
 public:
  void SetUp() override {
    int major = 0;
    int minor = 0;
    ASSERT_TRUE(port::NetStartup(&major, &minor));
  }
  void TearDown() override { port::NetCleanup(); }
};

// The initialiser runs before main, which registers the environment in time for the test run.
// GoogleTest takes ownership of the object, so nothing here deletes it; the pointer exists to give
// the registration call a place at namespace scope.
const auto* const g_sockets = ::testing::AddGlobalTestEnvironment(new SocketLibrary);

// This start comes on top of the one made by the environment. Its own NetCleanup balances it, so
// the environment's start stays in force for the socket tests that follow.
TEST(NetStartup, GrantsVersionTwoWithHighestMinorTwo) {
  int major = 0;
  int minor = 0;
  ASSERT_TRUE(port::NetStartup(&major, &minor));
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 2);
  port::NetCleanup();
}

// The result is in network byte order: Listener stores it in s_addr without conversion, and
// NetConnect is given the same form.
uint32_t Loopback() {
  uint32_t addr = 0;
  port::NetParseDotted("127.0.0.1", &addr);
  return addr;
}

// A listener on an ephemeral loopback port.
class Listener {
 public:
  // The zeroed address leaves sin_port at 0, which makes bind pick a free port. The chosen number
  // is known only afterwards, so getsockname writes it back into sa.
  Listener() : m_socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = Loopback();
    ::bind(m_socket, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    ::listen(m_socket, 4);
    int length = sizeof(sa);
    ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&sa), &length);
    // getsockname delivers the port in network byte order, while Port() hands out host order.
    m_port = ntohs(sa.sin_port);
  }
  ~Listener() { ::closesocket(m_socket); }
  uint16_t Port() const { return m_port; }
  // Blocks until a connection is pending, so the client has to connect first when both ends run on
  // one thread.
  SOCKET Accept() { return ::accept(m_socket, nullptr, nullptr); }

 private:
  SOCKET m_socket;
  uint16_t m_port = 0;
};

// A connected pair: the library's side through the port layer, the peer
// through plain Windows Sockets.
class SocketPair : public ::testing::Test {
 protected:
  // Connect and accept can follow each other on a single thread because the system completes the
  // connection into the listen backlog before anyone accepts it. Accepting first would block
  // forever.
  void SetUp() override {
    m_client = port::NetCreateTcp();
    ASSERT_NE(m_client, port::kInvalidSocket);
    ASSERT_EQ(port::NetConnect(m_client, Loopback(), m_listener.Port(), 3000), 0);
    m_peer = m_listener.Accept();
    ASSERT_NE(m_peer, INVALID_SOCKET);
  }
  // The selection is cancelled while the socket handle is still open. GoogleTest calls TearDown
  // even after a fatal failure in SetUp, so the peer may never have been accepted and is checked
  // before closing.
  void TearDown() override {
    m_event.Cancel();
    port::NetClose(m_client);
    if (m_peer != INVALID_SOCKET) ::closesocket(m_peer);
  }
  void PeerSends(const char* text) { ASSERT_EQ(::send(m_peer, text, static_cast<int>(std::strlen(text)), 0), static_cast<int>(std::strlen(text))); }
  void PeerCloses() {
    ::closesocket(m_peer);
    // Tells TearDown that the handle is gone; closing it a second time could hit an unrelated
    // socket that has been given the same value.
    m_peer = INVALID_SOCKET;
  }
  void Select() {
    int error = 0;
    ASSERT_TRUE(m_event.Select(m_client, &error)) << error;
  }

  Listener m_listener;
  SocketHandle m_client = port::kInvalidSocket;
  SOCKET m_peer = INVALID_SOCKET;
  NetEvent m_event;
  // Starts unset, and a wait that reports it also resets it. CommandAndSocketEventInListOrder
  // relies on both.
  port::Event m_command{false, false};
};

TEST_F(SocketPair, ArrivingDataWakesTheWaitAndIsEnumeratedOnce) {
  Select();
  // The peer has sent nothing and the command is unset, so this wait has to run its full 50 ms. It
  // shows that selecting alone does not leave a signal behind.
  EXPECT_EQ(port::WaitAny(50, &m_event, &m_command), port::kWaitTimeout);
  PeerSends("abc");
  ASSERT_EQ(port::WaitAny(5000, &m_event, &m_command), port::kWaitFirst);
  // Enumerate fetches what happened and also clears the signal, which is why the last wait of this
  // test times out.
  const NetEvent::Pending pending = m_event.Enumerate();
  EXPECT_TRUE(pending.bRead);
  EXPECT_EQ(pending.nReadError, 0);
  EXPECT_FALSE(pending.bClose);
  // The buffer is zeroed because a receive adds no terminator; after three bytes the fourth is
  // still 0, as the string comparison needs.
  char buffer[8] = {};
  EXPECT_EQ(port::NetRecv(m_client, buffer, sizeof(buffer)), 3);
  EXPECT_STREQ(buffer, "abc");
  // Selection made the socket non-blocking: nothing more to read fails at once.
  EXPECT_EQ(port::NetRecv(m_client, buffer, sizeof(buffer)), -1);
  EXPECT_EQ(port::NetClassify(port::NetLastError()), port::NetErrorKind::kWouldBlock);
  EXPECT_EQ(port::WaitAny(50, &m_event, &m_command), port::kWaitTimeout);
}

TEST_F(SocketPair, CommandAndSocketEventInListOrder) {
  Select();
  PeerSends("x");
  m_command.Set();
  EXPECT_EQ(port::WaitAny(5000, &m_event, &m_command), port::kWaitFirst);
  // Without this call the socket event would stay signalled and, being first in the list, would
  // win the next wait as well. The receive then drains the single byte, so no read event is left
  // to follow.
  m_event.Enumerate();
  char buffer[4];
  port::NetRecv(m_client, buffer, sizeof(buffer));
  // The command event is still set (the wait above did not take it).
  EXPECT_EQ(port::WaitAny(5000, &m_event, &m_command), port::kWaitSecond);
  // The previous wait took the command event and the socket has been drained, so neither can end
  // this one.
  EXPECT_EQ(port::WaitAny(50, &m_event, &m_command), port::kWaitTimeout);
}

TEST_F(SocketPair, PeerCloseIsReportedAsCloseEvent) {
  Select();
  PeerCloses();
  // A null second event makes this a wait for the socket event alone.
  ASSERT_EQ(port::WaitAny(5000, &m_event, nullptr), port::kWaitFirst);
  const NetEvent::Pending pending = m_event.Enumerate();
  EXPECT_TRUE(pending.bClose);
  EXPECT_EQ(pending.nCloseError, 0);
}

TEST_F(SocketPair, HandSignalledPassReadsDataThatArrivedBeforeSelection) {
  PeerSends("early");
  // Waiting until the data is readable fixes the order under test: the bytes are in the socket
  // before Select is called.
  ASSERT_EQ(port::NetWaitReadable(m_client, 5000), 1);
  Select();
  m_event.Enumerate();  // whatever the selection itself recorded is gone
  // Stands for a caller that wants a read attempted although no new network event will announce
  // the old data. The next Enumerate then reports bRead without a recorded event, and takes back
  // the hand-made signal at the same time.
  m_event.Set();
  EXPECT_TRUE(m_event.SignalledByHand());
  ASSERT_EQ(port::WaitAny(5000, &m_event, &m_command), port::kWaitFirst);
  const NetEvent::Pending pending = m_event.Enumerate();
  EXPECT_TRUE(pending.bRead);
  EXPECT_FALSE(m_event.SignalledByHand());
  char buffer[8] = {};
  EXPECT_EQ(port::NetRecv(m_client, buffer, sizeof(buffer)), 5);
}

TEST_F(SocketPair, CancelledSelectionNoLongerSignals) {
  Select();
  m_event.Cancel();
  PeerSends("late");
  EXPECT_EQ(port::WaitAny(100, &m_event, nullptr), port::kWaitTimeout);
  // Blocking again: the data is read with a plain receive.
  char buffer[8] = {};
  EXPECT_EQ(port::NetRecv(m_client, buffer, sizeof(buffer)), 4);
}

TEST(NetEvent, SelectingAnInvalidSocketFailsWithAnErrorNumber) {
  NetEvent event;
  int error = 0;
  EXPECT_FALSE(event.Select(port::kInvalidSocket, &error));
  EXPECT_NE(error, 0);
}

TEST(NetConnect, ClosedPortIsRefused) {
  uint16_t closedPort;
  {
    // The inner scope destroys the listener before the connect. What remains is a port number that
    // was just in use and now has nobody listening on it.
    Listener gone;
    closedPort = gone.Port();
  }
  const SocketHandle s = port::NetCreateTcp();
  ASSERT_NE(s, port::kInvalidSocket);
  const int error = port::NetConnect(s, Loopback(), closedPort, 5000);
  EXPECT_EQ(port::NetClassify(error), port::NetErrorKind::kConnRefused) << error;
  port::NetClose(s);
}

TEST(NetAddress, DottedTextRoundTripsAndNamesAreNotDotted) {
  uint32_t addr = 0;
  ASSERT_TRUE(port::NetParseDotted("192.168.10.7", &addr));
  char text[16];
  port::NetFormatAddress(addr, text, sizeof(text));
  EXPECT_STREQ(text, "192.168.10.7");
  EXPECT_FALSE(port::NetParseDotted("gateway.invalid", &addr));
}

TEST(VersionResource, ProductVersionComesFromTheChineseStringTable) {
  EXPECT_STREQ(port::GetProductVersionText(), "2, 0, 10, 7");
}

// The calling thread goes on on another processor and gets its mask back.
TEST(MoveToAnotherCpu, GoesOnElsewhereAndKeepsTheThreadsMask) {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  ASSERT_NE(::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system), 0);
  // Clearing the lowest set bit leaves zero when the mask names one processor: binary 100 & 011 is
  // 0 and the test is skipped, while 110 & 101 is 100 and it runs.
  if ((process & (process - 1)) == 0) GTEST_SKIP() << "needs two processors";
  const int before = port::CurrentCpu();
  EXPECT_TRUE(port::MoveToAnotherCpu());
  EXPECT_NE(port::CurrentCpu(), before);
  // Setting a mask returns the one the thread had.
  EXPECT_EQ(::SetThreadAffinityMask(::GetCurrentThread(), process), process);
}

TEST(ModuleDirectory, IsTheDirectoryOfThisBinaryWithTrailingBackslash) {
  char exe[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameA(nullptr, exe, sizeof(exe)), 0u);
  std::string expected(exe);
  // Cuts after the last backslash and keeps it: for C:\\t\\a.exe, written with single separators,
  // it is at index 4, so erasing from index 5 leaves the directory and its separator.
  expected.erase(expected.find_last_of('\\') + 1);
  char dir[MAX_PATH] = {};
  port::GetModuleDirectory(dir, sizeof(dir));
  EXPECT_EQ(std::string(dir), expected);
}

TEST(AdapterMac, AQualifyingAdapterHasANonZeroAddress) {
  // The 0xAA pattern makes a write detectable. A machine without a qualifying adapter is a valid
  // outcome, but then all six bytes must be as they were.
  uint8_t mac[6] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  if (port::GetAdapterMac(mac)) {
    static const uint8_t zero[6] = {};
    EXPECT_NE(std::memcmp(mac, zero, 6), 0);
  } else {
    for (uint8_t b : mac) EXPECT_EQ(b, 0xAA) << "outputs touched although no adapter qualified";
  }
}

// A fresh directory under the temporary directory, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[MAX_PATH] = {};
    ASSERT_GT(::GetTempPathA(sizeof(base), base), 0u);
    char name[MAX_PATH] = {};
    // With 0 as its number argument, GetTempFileNameA creates an empty file to reserve the unique
    // name. That file has to be deleted before a directory can take the name.
    ASSERT_NE(::GetTempFileNameA(base, "zri", 0, name), 0u);
    ::DeleteFileA(name);
    ASSERT_TRUE(::CreateDirectoryA(name, nullptr));
    m_dir = name;
    m_dir += '\\';
    char cwd[MAX_PATH] = {};
    ::GetCurrentDirectoryA(sizeof(cwd), cwd);
    m_oldCwd = cwd;
    // Relative paths resolve against the current directory, so moving here gives the path tests a
    // known base.
    ASSERT_TRUE(::SetCurrentDirectoryA(m_dir.c_str()));
  }
  void TearDown() override {
    ::SetCurrentDirectoryA(m_oldCwd.c_str());
    // Windows does not remove a directory that is a process's current one, hence the step back to
    // the old one first. The trailing backslash is dropped because RemoveTree adds its own
    // separator.
    RemoveTree(m_dir.substr(0, m_dir.size() - 1));
  }
  // Works depth first, since RemoveDirectoryA accepts only an empty directory. The search handle
  // is closed before the directory itself is removed.
  static void RemoveTree(const std::string& path) {
    WIN32_FIND_DATAA found{};
    HANDLE h = ::FindFirstFileA((path + "\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = found.cFileName;
        // Following these two entries would recurse without end. In a do-while loop, continue
        // still evaluates the condition, so the search moves on to the next entry.
        if (name == "." || name == "..") continue;
        const std::string full = path + "\\" + name;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          RemoveTree(full);
        } else {
          ::DeleteFileA(full.c_str());
        }
      } while (::FindNextFileA(h, &found));
      ::FindClose(h);
    }
    ::RemoveDirectoryA(path.c_str());
  }
  static void Touch(const std::string& path) {
    HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ::CloseHandle(h);
  }
  std::string Absolute(const char* path) {
    char out[MAX_PATH] = {};
    // A non-fatal check is needed here: the ASSERT macros return without a value, which a function
    // returning a string cannot do.
    EXPECT_TRUE(port::MakeAbsolutePath(path, out, sizeof(out)));
    return out;
  }

  std::string m_dir;  // with a trailing backslash; also the current directory
  std::string m_oldCwd;
};

TEST_F(TempDir, RelativePathsBecomeAbsoluteWindowsPaths) {
  EXPECT_EQ(port::kPathSeparator, '\\');
  struct Case {
    const char* path;
    std::string expected;
  };
  // None of the paths in the table has been created, so the conversion must work on text alone. In
  // the last case a is cancelled by the two dots and the single dot vanishes, leaving b\\c.
  const std::string here = m_dir;
  const Case cases[] = {
      {".\\", here},
      {"logs\\", here + "logs\\"},
      {"logs/day\\", here + "logs\\day\\"},
      {"a\\..\\b\\.\\c", here + "b\\c"},
  };
  for (const Case& c : cases) EXPECT_EQ(Absolute(c.path), c.expected) << c.path;
  char tiny[4];
  EXPECT_FALSE(port::MakeAbsolutePath("logs\\", tiny, sizeof(tiny)));
}

TEST_F(TempDir, DirectoriesAlongAPathAreCreatedUpToTheLastSeparator) {
  // Mixes both kinds of slash, and each must count as a separator. The part after the last one is
  // a file name, so it must not appear as a directory or a file.
  const std::string path = m_dir + "one\\two/three\\ZRInterB2C20240305.zrl";
  port::CreateDirectoriesAlong(path.c_str());
  EXPECT_TRUE(port::DirectoryExists((m_dir + "one\\two\\three").c_str()));
  EXPECT_FALSE(port::FileExists(path.c_str()));
  EXPECT_TRUE(port::CreateDirectory((m_dir + "one").c_str()));  // exists already
}

TEST_F(TempDir, ListingFindsFilesAndDirectoriesAndDeleteRemovesFiles) {
  Touch(m_dir + "ZRInterB2C20240101.zrl");
  Touch(m_dir + "other.txt");
  // A directory with the name pattern of a log file: only the isDirectory flag tells the two
  // apart.
  ASSERT_TRUE(port::CreateDirectory((m_dir + "ZRInterB2C20230101.zrl").c_str()));
  std::vector<std::pair<std::string, bool>> seen;
  // The lambda captures nothing and reaches the vector through ctx, the pointer handed to
  // ListDirectory along with it.
  auto visit = [](const char* name, bool isDirectory, void* ctx) {
    static_cast<std::vector<std::pair<std::string, bool>>*>(ctx)->emplace_back(name, isDirectory);
  };
  ASSERT_TRUE(port::ListDirectory(m_dir.c_str(), visit, &seen));
  // The file system decides the listing order, so it is sorted before comparing. Byte order puts Z
  // before o. The exact match also proves that the . and .. entries are not passed on.
  std::sort(seen.begin(), seen.end());
  const std::vector<std::pair<std::string, bool>> expected = {
      {"ZRInterB2C20230101.zrl", true}, {"ZRInterB2C20240101.zrl", false}, {"other.txt", false}};
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(port::DeleteFile((m_dir + "ZRInterB2C20240101.zrl").c_str()));
  EXPECT_FALSE(port::FileExists((m_dir + "ZRInterB2C20240101.zrl").c_str()));
  EXPECT_FALSE(port::DeleteFile((m_dir + "ZRInterB2C20240101.zrl").c_str()));
  EXPECT_FALSE(port::ListDirectory((m_dir + "missing").c_str(), visit, &seen));
}

TEST(Environment, SetValueIsSeenByGetenvAndNullRemovesIt) {
  ASSERT_TRUE(port::SetEnvironmentValue("ZRI_WIN_TEST_VALUE", "C:\\logs\\day"));
  // The C runtime keeps its own copy of the environment, so reading through getenv checks more
  // than a change to the process environment block would.
  const char* value = std::getenv("ZRI_WIN_TEST_VALUE");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "C:\\logs\\day");
  ASSERT_TRUE(port::SetEnvironmentValue("ZRI_WIN_TEST_VALUE", nullptr));
  EXPECT_EQ(std::getenv("ZRI_WIN_TEST_VALUE"), nullptr);
  EXPECT_FALSE(port::SetEnvironmentValue("", "x"));
}

// The calendar source is a plain function without a context argument, so the date it returns has
// to live in a global.
port::CalendarTime g_today;
port::CalendarTime Today() { return g_today; }

TEST(Calendar, DateDaysAgoCrossesMonthsYearsAndLeapDays) {
  struct Case {
    int y, m, d, days, ey, em, ed;
  };
  // In the first case 5 - 30 gives -25, and adding the 29 days of February 2024 gives the 4th. In
  // the last, 366 days span the whole leap year and land on the same day of the year before.
  const Case cases[] = {
      {2024, 3, 5, 30, 2024, 2, 4},  {2024, 3, 1, 1, 2024, 2, 29}, {2023, 3, 1, 1, 2023, 2, 28},
      {2024, 1, 1, 1, 2023, 12, 31}, {2024, 3, 5, 0, 2024, 3, 5},  {2024, 12, 31, 366, 2023, 12, 31},
  };
  port::SetCalendarSource(Today);
  for (const Case& c : cases) {
    // The late time of day is deliberate: the result must have its time fields at 0, which a
    // source already at midnight could not show.
    g_today = port::CalendarTime{c.y, c.m, c.d, 0, 23, 59, 58};
    const port::CalendarTime past = port::GetLocalDateDaysAgo(c.days);
    EXPECT_EQ(past.nYear, c.ey) << c.y << "-" << c.m << "-" << c.d << " minus " << c.days;
    EXPECT_EQ(past.nMonth, c.em) << c.y << "-" << c.m << "-" << c.d << " minus " << c.days;
    EXPECT_EQ(past.nDay, c.ed) << c.y << "-" << c.m << "-" << c.d << " minus " << c.days;
    EXPECT_EQ(past.nHour + past.nMinute + past.nSecond, 0);
  }
  // Takes Today out again so that the fixed date does not reach other tests.
  port::SetCalendarSource(nullptr);
}

}  // namespace
