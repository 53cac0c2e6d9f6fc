// The connection as its receive thread sees it: the few things the thread
// asks of the link it serves. The connection implements it and steers the
// thread with CReceiveThread::Notify; the thread never reaches further into
// the connection, so the two do not depend on each other in a circle.
//
// Thread rules: called only on the receive thread, except where said.
#pragma once

#include <cstdint>

#include "codec/PacketCodec.h"
#include "port/Net.h"

// Connection statuses (m_nStatus).
enum ConnectionStatus : int {
  kStatusCreated = 1,     // created or stopped: no receive thread
  kStatusStarted = 2,     // started, not connected
  kStatusConnected = 3,   // TCP link open, handshake under way
  kStatusHandshaken = 4,  // handshake done, login under way
  kStatusLoggedIn = 5,    // requests may be sent
  kStatusRelogin = 6,     // link lost, re-login under way
};

class IReceiveLink {
 public:
  IReceiveLink() = default;
  IReceiveLink(const IReceiveLink&) = delete;
  IReceiveLink& operator=(const IReceiveLink&) = delete;

  // The connection index and the socket's name, for traces.
  virtual int LinkIndex() const = 0;
  virtual const char* LinkName() const = 0;
  // Frames (a framed protocol) or bare text.
  virtual bool IsFramed() const = 0;
  virtual bool IsSocketOpen() const = 0;
  virtual port::SocketHandle LinkSocket() const = 0;
  // One read without a wait (the socket is watched, so non-blocking): bytes
  // read with a zero byte written behind them (room for capacity + 1), 0
  // for nothing yet, -1 for a broken link.
  virtual int ReadAvailable(char* buffer, uint32_t capacity) = 0;
  // The socket is watched by the thread from now on: a failed send shuts
  // the link down instead of closing the handle the thread reads.
  virtual void BeginWatched() = 0;
  // Watched no more; the socket is closed.
  virtual void EndWatchedAndClose() = 0;
  virtual void SetLinkStatus(int status) = 0;
  // 1 sent, 0 nothing to send (bare text), -1 failed.
  virtual int SendHeartbeat() = 0;
  virtual int ReplyHeartbeat(const PacketHeader& received) = 0;
  // One attempt to connect, shake hands and log in again.
  virtual bool Relogin() = 0;

 protected:
  ~IReceiveLink() = default;
};
