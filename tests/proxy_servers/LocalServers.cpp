/*
 * Provides loopback servers for tests, some on threads of the test process and some as real
 * daemons in child processes. EchoServer and ScriptedProxy each serve a Listener from a thread
 * that their constructor starts; the results of ScriptedProxy are read after that thread is
 * joined. ProxyProcess picks a port, has the command line built for it, forks and executes the
 * daemon, and polls until the port accepts a connection. The daemon's output goes to a log file,
 * which is later searched for the targets it connected to. Stop ends the whole process group
 * before the directory is removed.
 */
#include "proxy_servers/LocalServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace testsrv {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as waiting forever. A deadline that has
// passed gives 0, which is one look without waiting.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A signal that interrupts poll is not taken for a time-out. The result is also true for a hang-up
// or an error, which poll reports unasked; the recv that follows then tells them from data.
bool WaitFor(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace

// The probe closes its socket on return, so the port is free but not reserved. StartOnFreePort
// makes up for that by trying again.
uint16_t FreePort() {
  Listener probe(1);
  return probe.Port();
}

bool WaitUntilListening(uint16_t port, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Each try needs a new socket, as the state of one whose connect failed is unspecified. At
    // least one try is made even with a time-out of 0, and the server sees a successful one as a
    // connection that closes without data.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = Loopback(port);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) == 0;
    ::close(fd);
    if (ok) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // poll interval
  }
}

Listener::Listener(int backlog) {
  m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // Port 0 lets the kernel choose a free one; getsockname below reads back which.
  sockaddr_in sa = Loopback(0);
  if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(m_fd, backlog) != 0) {
    ::close(m_fd);
    // Marks the failure for Accept and the destructor; Port() then stays 0.
    m_fd = -1;
    return;
  }
  socklen_t length = sizeof(sa);
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &length);
  m_port = ntohs(sa.sin_port);
}

Listener::~Listener() {
  if (m_fd >= 0) ::close(m_fd);
}

// Polling first gives the blocking accept a time-out. The caller owns the returned descriptor and
// must close it.
int Listener::Accept(int timeoutMs) {
  if (m_fd < 0 || !WaitFor(m_fd, POLLIN, timeoutMs)) return -1;
  return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool ReadExact(int fd, std::string* out, size_t count, int timeoutMs) {
  // One deadline covers the whole read, not each recv. What arrived before a failure stays in out.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  while (count > 0) {
    if (!WaitFor(fd, POLLIN, RemainingMs(deadline))) return false;
    // Asks for no more than is still missing, so the bytes of a later step stay in the socket. A
    // count of 5000 is read as at most 4096 bytes, then the rest.
    const ssize_t n = ::recv(fd, buffer, count < sizeof(buffer) ? count : sizeof(buffer), 0);
    if (n <= 0) return false;
    out->append(buffer, static_cast<size_t>(n));
    count -= static_cast<size_t>(n);
  }
  return true;
}

void ReadUntilClosed(int fd, std::string* out, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buffer[4096];
  while (WaitFor(fd, POLLIN, RemainingMs(deadline))) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    out->append(buffer, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the test process. send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// m_thread is declared last in the class, so the listener and the stop flag exist before Run uses
// them. Keep that order.
EchoServer::EchoServer() : m_thread([this] { Run(); }) {}

EchoServer::~EchoServer() {
  m_stop = true;
  m_thread.join();
}

void EchoServer::Run() {
  // Entry 0 is the listener, the clients follow it.
  std::vector<pollfd> fds{{m_listener.Fd(), POLLIN, 0}};
  char buffer[4096];
  while (!m_stop) {
    // A short poll interval lets the destructor end the loop.
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    // Runs backwards and stops before entry 0: with three entries i is 2, then 1. Erasing entry i
    // thus moves only entries that were already handled.
    for (size_t i = fds.size(); i-- > 1;) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
      // The check of n comes first, so that a failed recv never becomes a string length.
      if (n <= 0 || !WriteAll(fds[i].fd, std::string(buffer, static_cast<size_t>(n)))) {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if ((fds[0].revents & POLLIN) != 0) {
      const int client = ::accept4(m_listener.Fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) fds.push_back({client, POLLIN, 0});
    }
  }
  // Starts at 1, because m_listener closes its own descriptor.
  for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
}

// As in EchoServer, the thread is the last member, so the script and the result fields are set up
// before Run starts.
ScriptedProxy::ScriptedProxy(std::vector<Step> steps, bool closeAfterScript, int trickleMs)
    : m_steps(std::move(steps)),
      m_bCloseAfterScript(closeAfterScript),
      m_nTrickleMs(trickleMs),
      m_thread([this] { Run(); }) {}

ScriptedProxy::~ScriptedProxy() {
  if (m_thread.joinable()) m_thread.join();
}

// The join is what allows m_received to be read without a lock. Later calls find the thread no
// longer joinable and return at once.
const std::string& ScriptedProxy::Received() {
  if (m_thread.joinable()) m_thread.join();
  return m_received;
}

// Waits for the end of the whole script, not just for the connection.
bool ScriptedProxy::Accepted() {
  if (m_thread.joinable()) m_thread.join();
  return m_bAccepted;
}

void ScriptedProxy::Run() {
  const int fd = m_listener.Accept(10000);
  if (fd < 0) return;
  m_bAccepted = true;
  bool ok = true;
  for (const Step& step : m_steps) {
    // Only the length of expect is used; the content is not compared here, so a test has to check
    // Received(). An empty expect reads nothing and goes straight to the reply.
    ok = ReadExact(fd, &m_received, step.expect.size(), 5000);
    if (ok && m_nTrickleMs <= 0) ok = WriteAll(fd, step.reply);
    // A reply of three bytes with 20 ms goes out in three sends, each after a sleep of 20 ms, the
    // first one included.
    for (size_t i = 0; ok && m_nTrickleMs > 0 && i < step.reply.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(m_nTrickleMs));
      ok = WriteAll(fd, step.reply.substr(i, 1));
    }
    if (!ok) break;
  }
  // Only a script that ran to its end goes on recording; after a failed step the connection is
  // closed at once.
  if (ok && !m_bCloseAfterScript) ReadUntilClosed(fd, &m_received, 10000);
  ::close(fd);
}

ProxyProcess::~ProxyProcess() {
  // The daemon has to end first, so that it creates nothing more in the directory. rmdir removes
  // only an empty one, so any further file put there must be added to the list below.
  Stop();
  if (!m_dir.empty()) {
    for (const char* name : {"proxy.conf", "proxy.log", "proxy.pid"}) {
      ::unlink((m_dir + "/" + name).c_str());
    }
    ::rmdir(m_dir.c_str());
  }
}

namespace {

// The full path of an installed binary, or empty.
std::string FindBinary(const char* binary) {
  // The first directory that holds an executable of that name wins; PATH is not consulted.
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    std::string path = std::string(dir) + binary;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

std::string ProxyProcess::Missing(const char* binary) {
  if (!FindBinary(binary).empty()) return {};
  return std::string(binary) + " is not installed (Debian packages dante-server, microsocks, tinyproxy)";
}

bool ProxyProcess::MakeDirectory() {
  // The directory is made once and kept for further attempts and starts.
  if (!m_dir.empty()) return true;
  // A writable array, since mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/zri-proxy-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  m_dir = pattern;
  return true;
}

std::string ProxyProcess::WriteFile(const char* name, const std::string& text) {
  const std::string path = m_dir + "/" + name;
  // The temporary stream closes at the end of the statement, so the text is written out before the
  // daemon is started. A new attempt replaces the file of the previous one.
  std::ofstream(path, std::ios::trunc) << text;
  return path;
}

std::string ProxyProcess::Log() const {
  std::ifstream in(m_dir + "/proxy.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t ProxyProcess::TargetMentions(uint16_t targetPort) const {
  // danted writes address.port, microsocks and tinyproxy host:port.
  const std::string log = Log();
  size_t count = 0;
  for (const char* target : {"127.0.0.1:", "127.0.0.1.", "localhost:"}) {
    const std::string needle = target + std::to_string(targetPort);
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) {
      // Not the start of a longer port number.
      if (!std::isdigit(static_cast<unsigned char>(log[at + needle.size()]))) ++count;
    }
  }
  return count;
}

bool ProxyProcess::WaitForTargetMentions(uint16_t targetPort, size_t atLeast, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The log is searched before the clock is checked, so a count already reached succeeds even with
  // a time-out of 0.
  while (TargetMentions(targetPort) < atLeast) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // poll interval
  }
  return true;
}

// Needs m_dir and m_port to be set. An empty argv[0] means that FindBinary found nothing.
bool ProxyProcess::Spawn(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return false;
  std::vector<char*> args;
  // The pointers refer to the strings in argv. The array is built before the fork because the
  // child must not allocate memory.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string log = m_dir + "/proxy.log";
  // Append mode keeps the output of an earlier attempt. Both descriptors close on exec, while the
  // copies that dup2 makes as 0, 1 and 2 stay open.
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::setpgid(0, 0);  // a group of its own, so that Stop reaches its children
    // The daemon dies with the test process, even when that one crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before prctl took effect, no death signal would come, so the child
    // compares the parent's pid with the one taken before the fork. Linux ties that signal to the
    // thread that forked, so start the daemon from a thread that outlives it.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  if (pid < 0) return false;
  m_pid = pid;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Ends early when the daemon exits, for example because its port was taken, so that
  // StartOnFreePort can try another one without waiting out the 10 seconds.
  while (Running()) {
    if (WaitUntilListening(m_port, 0)) return true;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // poll interval
  }
  // Also reaps a daemon that has already exited and resets m_pid for the next attempt.
  Stop();
  return false;
}

bool ProxyProcess::Running() const {
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped. With WNOHANG, a child that still runs gives a result
  // of 0 and leaves si_pid at 0.
  return ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void ProxyProcess::Stop() {
  // Makes a second call do nothing. With m_pid at -1, the negated value below would address
  // process 1.
  if (m_pid <= 0) return;
  ::kill(-m_pid, SIGTERM);
  // Wait for the daemon's end without reaping it, so that its pid, and with
  // it the process group id, stays taken until the group is cleared.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (Running()) {
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll interval
  }
  ::kill(-m_pid, SIGKILL);  // whatever of the group is still running
  ::waitpid(m_pid, nullptr, 0);
  m_pid = -1;
}

bool ProxyProcess::StartOnFreePort(const std::function<std::vector<std::string>()>& prepare) {
  if (!MakeDirectory()) return false;
  // Another process may take the chosen port before the daemon binds it:
  // a daemon that exits before it listens is started again on a new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Chosen before prepare runs, because prepare writes m_port into the configuration or the
    // command line; each attempt therefore builds both anew.
    m_port = FreePort();
    if (Spawn(prepare())) return true;
  }
  return false;
}

bool ProxyProcess::StartDante() {
  return StartOnFreePort([this] {
    std::ostringstream conf;
    // Standard error is proxy.log, and the log: connect line further down makes danted write the
    // entries that TargetMentions counts.
    conf << "logoutput: stderr\n"
         << "internal: 127.0.0.1 port = " << m_port << "\n"
         << "external: 127.0.0.1\n"
         << "clientmethod: none\n"
         << "socksmethod: none\n";
    // Only a daemon started as root can switch between users, so these lines are left out
    // otherwise.
    if (::geteuid() == 0) conf << "user.privileged: root\nuser.unprivileged: nobody\n";
    conf << "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
         << "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n  protocol: tcp\n"
         << "  log: connect\n}\n";
    const std::string path = WriteFile("proxy.conf", conf.str());
    // The pid file goes into the private directory, under a name the destructor removes.
    return std::vector<std::string>{FindBinary("danted"), "-f", path, "-N", "1", "-p", m_dir + "/proxy.pid"};
  });
}

bool ProxyProcess::StartMicrosocks(const std::string& user, const std::string& password) {
  return StartOnFreePort([&] {
    return std::vector<std::string>{FindBinary("microsocks"), "-i", "127.0.0.1", "-p", std::to_string(m_port),
                                    "-u", user, "-P", password};
  });
}

bool ProxyProcess::StartTinyproxy(const std::string& user, const std::string& password) {
  return StartOnFreePort([&] {
    std::ostringstream conf;
    conf << "Port " << m_port << "\n"
         << "Listen 127.0.0.1\n"
         << "Timeout 30\n"
         << "MaxClients 20\n"
         << "Allow 127.0.0.1\n"
         << "LogLevel Info\n";
    // Without a user name the line is left out, and tinyproxy asks for no authorization.
    if (!user.empty()) conf << "BasicAuth " << user << " " << password << "\n";
    const std::string path = WriteFile("proxy.conf", conf.str());
    // -d keeps tinyproxy in the foreground, so that m_pid is the daemon itself and its output
    // reaches proxy.log.
    return std::vector<std::string>{FindBinary("tinyproxy"), "-d", "-c", path};
  });
}

}  // namespace testsrv
