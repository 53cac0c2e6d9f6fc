// A receive path and its thread (not started) on a link without a socket, with an answer
// and a push queue, fed bytes as one read at a time: the receive path alone. Frames are
// built in the peer's key chain, so each Frame() moves that chain on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/ResultCodes.h"
#include "codec/Des.h"
#include "codec/Frame.h"
#include "codec/PacketCodec.h"
#include "connection/PushText.h"
#include "connection/ReceiveThread.h"
#include "common/DetachedLink.h"
#include "support/CmdQueue.h"

class ReceivePathRig : public ::testing::Test {
 protected:
  void SetUp() override {
    DesInit(0);
    for (int i = 0; i < 24; ++i) recvKey_[i] = static_cast<uint8_t>('a' + i);
    std::memcpy(peerKey_, recvKey_, sizeof(peerKey_));
    answers_ = std::make_unique<CCmdQueue>("answers", 16);
    pushQueue_ = std::make_unique<CCmdQueue>("push", -16);
    MakeThread();
  }
  void TearDown() override { thread_.reset(); }
  // A fresh receive path on the link, the key slot and the queues.
  void MakeThread(CCmdQueue* pushes = nullptr) {
    thread_.reset();
    reader_ = std::make_unique<CLinkReader>(link_, options_, recvKey_, *answers_,
                                            pushes != nullptr ? pushes : pushQueue_.get());
    thread_ = std::make_unique<CReceiveThread>(link_, options_, *reader_);
  }

  // A gateway frame carrying text (an answer or push by default).
  std::vector<uint8_t> Frame(const std::string& text, PacketType type = PacketType::kData) {
    std::vector<uint8_t> out(kFrameBufferSize);
    int length = 0;
    BuildFrame(peerKey_, FrameHeader(type, 1, 1, 7), reinterpret_cast<const uint8_t*>(text.data()),
               static_cast<int>(text.size()), out.data(), &length);
    out.resize(static_cast<size_t>(length));
    return out;
  }
  // A gateway heartbeat: a header alone.
  std::vector<uint8_t> Heartbeat(uint32_t seq) {
    const PacketHeader header = HeartbeatHeader(1, 1, seq);
    const auto* p = reinterpret_cast<const uint8_t*>(&header);
    return std::vector<uint8_t>(p, p + sizeof(header));
  }
  // Hands bytes[from, from + count) to the path as one read.
  int Feed(const std::vector<uint8_t>& bytes, size_t from = 0, size_t count = SIZE_MAX) {
    count = std::min(count, bytes.size() - from);
    return thread_->ProcessReceived(bytes.data() + from, static_cast<int>(count));
  }
  std::string PopAnswer() {
    char buffer[8193];
    int length = 0;
    if (answers_->Pop(buffer, &length, nullptr, nullptr, 0) != ZRI_OK) return "<none>";
    return std::string(buffer, static_cast<size_t>(length));
  }
  int Answers() { return answers_->GetCount(); }
  // The oldest push record as queued, whole.
  std::string PopPushRecord() {
    char buffer[8193];
    int length = 0;
    if (pushQueue_->Pop(buffer, &length, nullptr, nullptr, 0) != ZRI_OK) return "<none>";
    return std::string(buffer, static_cast<size_t>(length));
  }
  // The oldest pushed packet as the host gets it, and its connection index.
  std::string PopPush(int32_t* index = nullptr) {
    char record[8193];
    int length = 0;
    if (pushQueue_->Pop(record, &length, nullptr, nullptr, 0) != ZRI_OK) return "<none>";
    char text[kPushTextMax + 1];
    int32_t from = -1;
    const int textLength = ReadPushRecord(record, length, text, &from);
    if (index != nullptr) *index = from;
    return std::string(text, static_cast<size_t>(textLength));
  }

  CDetachedLink link_;
  CLinkOptions options_;
  uint8_t recvKey_[kKeySlotSize] = {};
  std::unique_ptr<CCmdQueue> answers_;
  std::unique_ptr<CCmdQueue> pushQueue_;
  std::unique_ptr<CLinkReader> reader_;
  std::unique_ptr<CReceiveThread> thread_;
  uint8_t peerKey_[kKeySlotSize] = {};
};
