// CConnection: the one link between the interface and the gateway. It is the
// TCP socket itself and holds everything that belongs to the link: the
// connection parameters, the login command, the protocol, the codec's key
// slots, the answer queue, the status and the receive thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ZRInterM.h"
#include "codec/scomm.h"
#include "port/Sync.h"
#include "support/CmdQueue.h"
#include "support/Lock.h"
#include "transport/ssocket.h"

class CReceiveThread;

// Connection statuses (m_nStatus).
enum ConnectionStatus : int {
  kStatusCreated = 1,     // created or stopped: no receive thread
  kStatusStarted = 2,     // started, not connected
  kStatusConnected = 3,   // TCP link open, handshake under way
  kStatusHandshaken = 4,  // handshake done, login under way
  kStatusLoggedIn = 5,    // requests may be sent
  kStatusRelogin = 6,     // link lost, re-login under way
};

// A text packet (answer, pushed packet, request) holds at most this many
// bytes with its terminator.
constexpr int kPacketBufferSize = 8192;
// The login answer buffer of the host.
constexpr int kLoginAnswerSize = 8193;
// Frames are built here: header, CRC, key field, up to 8191 payload bytes and
// the cipher's fill, or the compressor's worst case for them.
constexpr int kFrameBufferSize = 16 + 16384 + 64;

class CConnection : public CSSocket {
 public:
  explicit CConnection(int index);
  ~CConnection() override;
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  // Object and status.
  void ResetParams();
  bool SetOpenParams(const ConnectParams& params, int protocol, const uint8_t* caKey, int caKeySize,
                     const char* szLoginCmd);
  bool SetConnectParams(const ConnectParams& params);
  int Start();
  int Stop();
  int CloseConnection();
  void SetStatus(int status, bool force);

  // Connecting and logging in.
  int Open(const ConnectParams& params, int protocol, const uint8_t* caKey, int caKeySize,
           const char* szLoginCmd, char* answer, port::Waitable* hStop1, port::Waitable* hStop2,
           int timeout);
  int ConnectServer(int index);
  int ConnectAny(port::Waitable* hStop1, port::Waitable* hStop2, int timeout, int tried[3]);
  bool Handshake(int timeout);
  bool Login(const char* szLoginCmd, char* answer, int timeout);
  bool Relogin();

  // Sending and reading.
  int SendBuffer(const void* bytes, int length);
  int SendData(const char* request);
  int RecvBuffer(void* buffer, uint32_t capacity, int timeout);
  int RecvExact(void* buffer, int n, int timeout);
  int RecvText(char* buffer, uint32_t capacity, int timeout);
  bool PrepareRequest(char* text, int* length);
  bool MatchAnswer(const char* answer) const;
  int SendHeartbeat();
  int ReplyHeartbeat(const PacketHeader& received);

  // A failed send while the receive thread watches the socket shuts the
  // link down and leaves closing the handle to that thread.
  void CloseAfterSendError() override;

  bool IsFramed() const { return m_nProtocol != 0; }
  bool IsSocketOpen() const { return m_hSocket != port::kInvalidSocket; }
  uint8_t CipherByte() const { return static_cast<uint8_t>((m_nProtocol - 1000) & 0xFF); }
  uint8_t CompressByte() const { return static_cast<uint8_t>(((m_nProtocol - 1000) >> 8) & 0xFF); }

  // The result SendData gives for a request too long for the working buffer.
  static constexpr int kRequestTooLong = -2;

  int m_nIndex;
  std::atomic<int> m_nStatus;
  port::Event m_hNotReady;  // signalled whenever m_nStatus is not 5
  int m_nKeepAliveMissed;
  int m_nKeepAliveIdleTicks;
  int m_nKeepAliveWaitTicks;
  uint32_t m_nHeartbeatSeq;
  std::unique_ptr<CCmdQueue> m_pAnswerQueue;
  bool m_bNotifyStatus;
  CLock m_lockStatus;
  CLock m_lockSend;
  ConnectParams m_params;
  char m_szLoginCmd[256];
  char m_szUser[20];
  char m_szPassword[20];
  int m_nProtocol;
  uint8_t m_caKey[8192];
  int m_nCAKeySize;
  uint8_t m_sendKey[kKeySlotSize];
  uint8_t m_recvKey[kKeySlotSize];
  std::unique_ptr<CReceiveThread> m_pReceiveThread;
  char m_szSeq1[100];
  char m_szSeq2[100];
  char m_szAltSeq1[100];
  char m_szAltSeq2[100];
  // The match values are written by a re-login on the receive thread while
  // a host thread may be matching an answer.
  mutable CLock m_lockMatch;
  // The receive thread watches the socket (set and cleared under m_lockSend).
  std::atomic<bool> m_bWatched{false};
  // Host threads waiting for an answer (CAnswerWaiter): meanwhile the
  // receive thread may spin on the socket before it sleeps.
  std::atomic<int> m_nAnswerWaiters{0};

 private:
  class CStatusGuard;

  bool IsLoginCommand(const char* szLoginCmd);
  int TestStopEvents(port::Waitable* hStop1, port::Waitable* hStop2) const;
  void FillRequestHeader(PacketHeader* header, uint8_t type) const;
  bool SendFrame(uint8_t type, const uint8_t* payload, int length, uint32_t* seq);
  bool ReadFrame(uint8_t expectedType, uint32_t seq, bool acceptSeqZero, uint8_t* out, int* outLen,
                 int timeout);
  void BuildHandshakeRecord(uint8_t* record) const;

  // Frames of one send are built here, under m_lockSend.
  uint8_t m_frame[kFrameBufferSize];
  // Bodies of frames read during the handshake and login.
  uint8_t m_body[16384];
};

// Counts the calling host thread among a connection's answer waiters for
// its lifetime.
class CAnswerWaiter {
 public:
  explicit CAnswerWaiter(CConnection& connection) : m_connection(connection) {
    m_connection.m_nAnswerWaiters.fetch_add(1);
  }
  ~CAnswerWaiter() { m_connection.m_nAnswerWaiters.fetch_sub(1); }
  CAnswerWaiter(const CAnswerWaiter&) = delete;
  CAnswerWaiter& operator=(const CAnswerWaiter&) = delete;

 private:
  CConnection& m_connection;
};

// The process-wide request sequence value: every handshake, login and data
// request adds 1 and carries the new value.
uint32_t NextRequestSeq();
