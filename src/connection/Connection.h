// CConnection: the one link between the interface and the gateway. It is the
// TCP socket itself and holds everything that belongs to the link: the
// connection parameters, the login command, the protocol, the codec's key
// slots, the answer queue, the status and the receive thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "ZRInterM.h"
#include "base/KeyFold.h"
#include "codec/Frame.h"
#include "codec/PacketCodec.h"
#include "connection/LinkOptions.h"
#include "connection/LinkReader.h"
#include "connection/ReceiveLink.h"
#include "port/Sync.h"
#include "support/CmdQueue.h"
#include "support/Deadline.h"
#include "support/Lock.h"
#include "support/TurnLine.h"
#include "transport/Socket.h"

class CReceiveThread;


// A text packet (answer, pushed packet, request) holds at most this many
// bytes with its terminator.
constexpr int kPacketBufferSize = 8192;
// The login answer buffer of the host.
constexpr int kLoginAnswerSize = 8193;

class CConnection : public CSSocket, private IReceiveLink {
 public:
  // options: what the link is set up with (copied); pushQueue: where the
  // receive thread queues pushed packets (null: none), outlives the object.
  CConnection(int index, const CLinkOptions& options, CCmdQueue* pushQueue);
  ~CConnection() override;
  CConnection(const CConnection&) = delete;
  CConnection& operator=(const CConnection&) = delete;

  // The four match values as one request left them: a request that waits
  // for its answer matches against its own, whatever other requests or a
  // new login write into the connection's meanwhile.
  struct MatchValues {
    char szSeq1[100];
    char szSeq2[100];
    char szAltSeq1[100];
    char szAltSeq2[100];
  };

  // Object and status.
  void ResetParams();
  // The payload codec's initial key for the next opens and re-logins (the
  // folded company name).
  void SetInitialKey(const uint8_t key[kFoldedKeySize]);
  bool SetOpenParams(const ConnectParams& params, int protocol, const uint8_t* caKey, int caKeySize,
                     const char* szLoginCmd);
  bool SetConnectParams(const ConnectParams& params);
  int Start();
  // Stop and CloseConnection first cancel every wait of the link at once
  // (a re-login's connect and reads, a send waiting for room), so that they
  // return within moments whatever the gateway or proxy does.
  int Stop();
  int CloseConnection();
  void SetStatus(int status, bool force);

  // Connecting and logging in.
  int Open(const ConnectParams& params, int protocol, const uint8_t* caKey, int caKeySize,
           const char* szLoginCmd, char* answer, port::Waitable* hStop1, port::Waitable* hStop2,
           int timeout);
  int ConnectServer(int index);
  // Tries the entries not yet tried in this pass (tried[i] 1), from
  // nCurrent on; an entry with the host and port of one already tried in
  // the pass is skipped, not connected a second time.
  int ConnectAny(port::Waitable* hStop1, port::Waitable* hStop2, int timeout, int tried[3]);
  // The handshake and the login each wait at most timeout ms for their
  // whole answer, however it trickles in.
  bool Handshake(int timeout);
  bool Login(const char* szLoginCmd, char* answer, int timeout);
  bool Relogin() override;

  // Sending and reading.
  int SendBuffer(const void* bytes, int length);
  // Sends a request; *sent (when given) receives the match values this
  // request left, taken together with writing them.
  int SendData(const char* request, MatchValues* sent = nullptr);
  int RecvBuffer(void* buffer, uint32_t capacity, int timeout);
  // Reads exactly n bytes, all of them within timeout ms (-2: nTimeout).
  int RecvExact(void* buffer, int n, int timeout);
  int RecvExactBy(void* buffer, int n, const CDeadline& deadline);
  int RecvText(char* buffer, uint32_t capacity, int timeout);
  // Writes the text as it goes on the wire into out (kPacketBufferSize
  // bytes) and takes fields 1 and 2 as the match values (*after: the values
  // then). False when it does not fit or holds a field over 4,096 bytes.
  bool PrepareRequest(const char* text, char* out, int* length, MatchValues* after = nullptr);
  MatchValues CurrentMatchValues() const;
  static bool Matches(const MatchValues& values, const char* answer);
  bool MatchAnswer(const char* answer) const;
  int SendHeartbeat() override;
  int ReplyHeartbeat(const PacketHeader& received) override;

  // A failed send while the receive thread watches the socket shuts the
  // link down and leaves closing the handle to that thread.
  void CloseAfterSendError() override;

  uint8_t CipherByte() const { return CipherOf(m_nProtocol); }
  uint8_t CompressByte() const { return CompressionOf(m_nProtocol); }

  // The result SendData gives for a request too long for the working buffer.
  static constexpr int kRequestTooLong = -2;

  // The object's state, for the core's calls and for tests.
  int Index() const { return m_nIndex; }
  int Status() const { return m_nStatus.load(); }
  // Signalled whenever the status is not 5: waits for an answer or a pushed
  // packet end on it.
  port::Event& NotReadyEvent() { return m_hNotReady; }
  CCmdQueue& AnswerQueue() { return *m_pAnswerQueue; }
  // The receive path, which host threads that wait for an answer may run
  // themselves (CLinkReader::WaiterPass); it lives as long as this object.
  CLinkReader& LinkReader() { return *m_pLinkReader; }
  int Protocol() const { return m_nProtocol; }
  const ConnectParams& Params() const { return m_params; }
  const char* LoginCommand() const { return m_szLoginCmd; }
  const char* User() const { return m_szUser; }
  const char* Password() const { return m_szPassword; }
  int CaKeySize() const { return m_nCAKeySize; }

 private:
  class CStatusGuard;
  class CCancelScope;
  friend class CRequestTurn;

  // Parks the receive thread and closes the socket; cancelWaits first ends
  // every wait of the link (a close or stop from the host).
  int CloseLink(bool cancelWaits);
  bool IsTriedDuplicate(int index, const int tried[3]) const;

  // What the receive thread asks of its link (IReceiveLink).
  int LinkIndex() const override { return m_nIndex; }
  const char* LinkName() const override { return m_szName; }
  bool IsFramed() const override { return IsFramedProtocol(m_nProtocol); }
  bool IsSocketOpen() const override { return m_hSocket != port::kInvalidSocket; }
  port::SocketHandle LinkSocket() const override { return m_hSocket; }
  int ReadAvailable(char* buffer, uint32_t capacity) override { return RecvText(buffer, capacity, 0); }
  void BeginWatched() override;
  void EndWatchedAndClose() override;
  void SetLinkStatus(int status) override { SetStatus(status, false); }
  bool IsLoggedInLocked() const;
  bool HasUntriedEntry(int tried[3]) const;

  bool IsLoginCommand(const char* szLoginCmd);
  int TestStopEvents(port::Waitable* hStop1, port::Waitable* hStop2) const;
  PacketHeader RequestHeader(PacketType type, uint32_t seq) const;
  bool SendFrame(PacketType type, const uint8_t* payload, int length, uint32_t* seq);
  bool ReadFrame(PacketType expectedType, uint32_t seq, bool acceptSeqZero, uint8_t* out, int* outLen,
                 const CDeadline& deadline);
  // Reads exactly n bytes into the reader, by the deadline.
  bool ReadInto(CFrameReader& reader, int n, const CDeadline& deadline);
  void BuildHandshakeRecord(uint8_t* record) const;

  int EffectiveTimeout(int timeout) const { return timeout == -2 ? m_options.nTimeout : timeout; }

  int m_nIndex;
  CLinkOptions m_options;
  CCmdQueue* m_pPushQueue;
  uint8_t m_initialKey[kFoldedKeySize] = {};
  std::atomic<int> m_nStatus;
  port::Event m_hNotReady;  // signalled whenever m_nStatus is not 5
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
  std::unique_ptr<CLinkReader> m_pLinkReader;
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
  // One request in flight: a caller holds the turn of this line
  // (CRequestTurn) from before it clears or reads the answer queue until it
  // has its answer, so that no caller takes the answer to another's request.
  CTurnLine m_requestLine;
  // Set by CloseConnection and Stop: every socket wait of the link ends at
  // once. Cleared when an open begins (the receive thread is parked then).
  port::Event m_hAbort{true, false, false};

  // Frames of one send are built here, under m_lockSend.
  uint8_t m_frame[kFrameBufferSize];
  // The frames of the handshake and the login, read exactly.
  CFrameReader m_openReader;
};

// Counts the calling host thread among a connection's answer waiters for
// its lifetime.
// Holds a connection's request turn for its lifetime, once it got it.
class CRequestTurn {
 public:
  // Waits in line for the turn until the deadline: Result() 0 with the turn
  // (place's first step has run), -1000 when event was signalled, -5 when
  // the link is lost (or not logged in) while another request holds the
  // turn, -2 on time-out. A free turn is taken at once, link or not.
  CRequestTurn(CConnection& connection, CTurnLine::CPlace& place, port::Waitable* event, const CDeadline& deadline);
  ~CRequestTurn();
  CRequestTurn(const CRequestTurn&) = delete;
  CRequestTurn& operator=(const CRequestTurn&) = delete;
  int Result() const { return m_nResult; }

 private:
  CConnection& m_connection;
  int m_nResult;
};

// The process-wide request sequence value: every handshake, login and data
// request adds 1 and carries the new value.
uint32_t NextRequestSeq();
