// Small servers on 127.0.0.1 for the transport tests: a listener, an echo
// target, a proxy that plays a fixed script and records the client's bytes,
// and the real proxy daemons (dante, microsocks, tinyproxy) started with
// their own configuration on ephemeral ports and stopped by pid.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testsrv {

// A port on 127.0.0.1 that nothing listens on right now.
uint16_t FreePort();
// True once something accepts TCP connections on 127.0.0.1:port, polling
// until the deadline.
bool WaitUntilListening(uint16_t port, int timeoutMs);

class Listener {
 public:
  explicit Listener(int backlog = 16);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t Port() const { return m_port; }
  int Fd() const { return m_fd; }
  // An accepted connection, or -1 when none arrived within timeoutMs.
  int Accept(int timeoutMs);

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

// Bounded blocking helpers on a connected descriptor.
bool ReadExact(int fd, std::string* out, size_t count, int timeoutMs);
// Appends everything until the peer closes or the deadline passes.
void ReadUntilClosed(int fd, std::string* out, int timeoutMs);
bool WriteAll(int fd, const std::string& data);

// Echoes every byte back, on any number of connections, until destroyed.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  uint16_t Port() const { return m_listener.Port(); }

 private:
  void Run();
  Listener m_listener;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Accepts one connection and plays the script: for each step it reads
// exactly as many bytes as `expect` holds (recording what came), then writes
// `reply`. Afterwards it records what else the client sends until it closes,
// unless closeAfterScript drops the connection at once.
class ScriptedProxy {
 public:
  struct Step {
    std::string expect;
    std::string reply;
  };
  // trickleMs > 0: each reply goes out a byte at a time, this long apart.
  ScriptedProxy(std::vector<Step> steps, bool closeAfterScript, int trickleMs = 0);
  ~ScriptedProxy();
  uint16_t Port() const { return m_listener.Port(); }
  // Waits for the script to end; the bytes the client sent, in order.
  const std::string& Received();
  bool Accepted();

 private:
  void Run();
  Listener m_listener;
  std::vector<Step> m_steps;
  bool m_bCloseAfterScript;
  int m_nTrickleMs;
  std::string m_received;
  bool m_bAccepted = false;
  std::thread m_thread;
};

// One proxy daemon, run in the foreground as a child process with its
// configuration and output in a private temporary directory.
class ProxyProcess {
 public:
  ProxyProcess() = default;
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Empty when the binary is there, else why the test must be skipped.
  static std::string Missing(const char* binary);

  // danted for SOCKS4 and SOCKS5 without authentication.
  bool StartDante();
  // microsocks demanding the given user name and password.
  bool StartMicrosocks(const std::string& user, const std::string& password);
  // tinyproxy; with a user name it demands Basic authorization.
  bool StartTinyproxy(const std::string& user, const std::string& password);
  void Stop();

  uint16_t Port() const { return m_port; }
  // The daemon's own output, for failure messages.
  std::string Log() const;
  // How often the daemon's log names 127.0.0.1 or localhost with targetPort:
  // each tunnel it opens adds at least one mention.
  size_t TargetMentions(uint16_t targetPort) const;
  // Polls until TargetMentions reaches atLeast or the deadline passes.
  bool WaitForTargetMentions(uint16_t targetPort, size_t atLeast, int timeoutMs) const;

 private:
  // Picks a free port into m_port, builds the command line and starts it.
  bool StartOnFreePort(const std::function<std::vector<std::string>()>& prepare);
  bool Spawn(const std::vector<std::string>& argv);
  bool Running() const;  // the daemon has not exited (it is not reaped)
  bool MakeDirectory();
  std::string WriteFile(const char* name, const std::string& text);

  std::string m_dir;
  pid_t m_pid = -1;
  uint16_t m_port = 0;
};

}  // namespace testsrv
