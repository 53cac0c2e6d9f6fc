// A receive link without a socket, for driving the receive path with bytes
// handed to it (CReceiveThread::ProcessReceived): it records the statuses
// set and the heartbeats answered, and answers every other question as a
// logged-in framed link would.
#pragma once

#include <vector>

#include "connection/ReceiveLink.h"

class CDetachedLink final : public IReceiveLink {
 public:
  explicit CDetachedLink(int index = 0, bool framed = true) : m_nIndex(index), m_bFramed(framed) {}

  int LinkIndex() const override { return m_nIndex; }
  const char* LinkName() const override { return ""; }
  bool IsFramed() const override { return m_bFramed; }
  bool IsSocketOpen() const override { return false; }
  port::SocketHandle LinkSocket() const override { return port::kInvalidSocket; }
  int ReadAvailable(char*, uint32_t) override { return -1; }
  void BeginWatched() override {}
  void EndWatchedAndClose() override { ++m_nCloses; }
  void SetLinkStatus(int status) override { m_statuses.push_back(status); }
  int SendHeartbeat() override { return 1; }
  int ReplyHeartbeat(const PacketHeader& received) override {
    m_replies.push_back(received);
    return 1;
  }
  bool Relogin() override { return false; }

  int m_nIndex;
  bool m_bFramed;
  int m_nCloses = 0;
  std::vector<int> m_statuses;
  std::vector<PacketHeader> m_replies;
};
