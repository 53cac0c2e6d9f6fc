// A bare client for driving the gateway emulator: a socket on 127.0.0.1 and
// the library's frame codec, with no connection logic of its own, so tests
// can send exactly the bytes they want and read exactly what comes back.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/KeyFold.h"
#include "codec/Frame.h"
#include "codec/PacketCodec.h"
#include "port/Net.h"

class RawClient {
 public:
  explicit RawClient(const char* company = "ZRInter Futures") {
    FoldCompanyName(company, m_initialKey);
    ResetKeys();
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connect(uint16_t port) {
    m_sock = port::NetCreateTcp();
    uint32_t addr = 0;
    port::NetParseDotted("127.0.0.1", &addr);
    return m_sock != port::kInvalidSocket && port::NetConnect(m_sock, addr, port, 5000) == 0;
  }
  void Close() {
    port::NetClose(m_sock);
    m_sock = port::kInvalidSocket;
  }

  void ResetKeys() {
    std::memset(m_sendKey, 0, sizeof(m_sendKey));
    std::memset(m_recvKey, 0, sizeof(m_recvKey));
    std::memcpy(m_sendKey, m_initialKey, kFoldedKeySize);
    std::memcpy(m_recvKey, m_initialKey, kFoldedKeySize);
  }

  bool SendRaw(const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
      const int n = port::NetSend(m_sock, p, static_cast<int>(length));
      if (n <= 0) return false;
      p += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  bool SendText(const std::string& text) { return SendRaw(text.data(), text.size()); }

  // A header of this client's cipher and compression.
  PacketHeader Header(uint8_t type, uint32_t seq, uint8_t mark) const {
    PacketHeader h = FrameHeader(static_cast<PacketType>(type), m_cipher, m_compress, seq);
    h.mark = mark;
    return h;
  }
  // The frame a request of this client would be; the send key moves on.
  std::vector<uint8_t> BuildFrame(uint8_t type, uint32_t seq, const std::string& payload, uint8_t mark = 1) {
    std::vector<uint8_t> out(kFrameBufferSize);
    int n = 0;
    ::BuildFrame(m_sendKey, Header(type, seq, mark), reinterpret_cast<const uint8_t*>(payload.data()),
                 static_cast<int>(payload.size()), out.data(), &n);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  bool SendFrame(uint8_t type, uint32_t seq, const std::string& payload) {
    const auto frame = BuildFrame(type, seq, payload);
    return SendRaw(frame.data(), frame.size());
  }
  bool SendHeader(uint8_t type, uint32_t seq, uint8_t mark = 0) {
    PacketHeader h = Header(type, seq, mark);
    h.origLen = 0;
    h.storedLen = 0;
    CSComm::SetHeaderCrc(&h);
    return SendRaw(&h, sizeof(h));
  }

  // Reads exactly n bytes, each read waiting at most timeoutMs; the number read.
  size_t RecvExact(uint8_t* out, size_t n, uint32_t timeoutMs) {
    size_t got = 0;
    while (got < n) {
      if (port::NetWaitReadable(m_sock, timeoutMs) != 1) break;
      const int r = port::NetRecv(m_sock, out + got, static_cast<int>(n - got));
      if (r <= 0) break;
      ++m_nReads;
      got += static_cast<size_t>(r);
    }
    return got;
  }
  // One read of whatever is there (bare-text form); empty on time-out or close.
  std::string RecvOnce(uint32_t timeoutMs) {
    if (port::NetWaitReadable(m_sock, timeoutMs) != 1) return {};
    char buf[16384];
    const int r = port::NetRecv(m_sock, buf, sizeof(buf));
    if (r <= 0) return {};
    ++m_nReads;
    return std::string(buf, static_cast<size_t>(r));
  }
  // True when the peer closed the link (end of stream or reset) within timeoutMs.
  bool PeerClosed(uint32_t timeoutMs) {
    uint8_t b[4096];
    for (int i = 0; i < 64; ++i) {
      if (port::NetWaitReadable(m_sock, timeoutMs) != 1) return false;
      if (port::NetRecv(m_sock, b, sizeof(b)) <= 0) return true;
    }
    return false;
  }

  struct Frame {
    PacketHeader header{};
    uint32_t nSeq = 0;  // header.seq, unpacked (gtest binds references)
    bool bHeaderValid = false;
    bool bDecoded = false;
    std::string payload;
  };
  // Reads one frame, exactly its bytes, and decodes its body with the
  // receive key.
  bool RecvFrame(Frame* f, uint32_t timeoutMs = 5000) {
    CFrameReader reader(m_recvKey);
    if (!RecvInto(reader, 16, timeoutMs)) return false;
    f->bHeaderValid = reader.PeekHeader(&f->header);
    if (!f->bHeaderValid) {
      std::memcpy(&f->header, reader.WriteArea() - 16, 16);
      f->nSeq = f->header.seq;
      return true;
    }
    if (!RecvInto(reader, static_cast<size_t>(reader.Missing()), timeoutMs)) return false;
    std::vector<uint8_t> out(kFramePayloadCapacity);
    int outLen = 0;
    f->bDecoded = reader.Next(&f->header, out.data(), &outLen) == CFrameReader::Status::kFrame;
    f->nSeq = f->header.seq;
    f->payload.clear();
    if (f->bDecoded) f->payload.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(outLen));
    return true;
  }
  bool RecvInto(CFrameReader& reader, size_t n, uint32_t timeoutMs) {
    if (n > static_cast<size_t>(reader.Room())) return false;
    if (RecvExact(reader.WriteArea(), n, timeoutMs) != n) return false;
    reader.Commit(static_cast<int>(n));
    return true;
  }

  static std::string HandshakeRecord(int protocol, const std::string& user, const std::string& password) {
    std::string r(428, '\0');
    const int p = protocol - 1000;
    r[0] = static_cast<char>(p & 0xFF);
    r[1] = static_cast<char>((p >> 8) & 0xFF);
    std::memcpy(&r[2], "tag-one", 7);
    std::memcpy(&r[32], "tag-two", 7);
    std::memcpy(&r[62], "ZRINTER.DLL", 11);
    const int32_t id1 = 1234, id2 = -5;
    std::memcpy(&r[82], &id1, 4);
    std::memcpy(&r[86], &id2, 4);
    std::memcpy(&r[90], "0A1B2C3D4E5F", 12);
    std::memcpy(&r[112], "127.0.0.1", 9);
    std::memcpy(&r[132], user.data(), std::min<size_t>(user.size(), 19));
    std::memcpy(&r[152], password.data(), std::min<size_t>(password.size(), 19));
    return r;
  }

  // Runs the handshake for a framed protocol; the answer payload in *answer.
  bool Handshake(int protocol, uint32_t seq, std::string* answer, const std::string& user = "u1",
                 const std::string& password = "p1") {
    m_cipher = CipherOf(protocol);
    m_compress = CompressionOf(protocol);
    ResetKeys();
    if (!SendFrame(1, seq, HandshakeRecord(protocol, user, password))) return false;
    Frame f;
    if (!RecvFrame(&f) || !f.bHeaderValid || !f.bDecoded || f.header.type != TypeByte(PacketType::kHandshakeAnswer) ||
        f.nSeq != seq) {
      return false;
    }
    if (answer != nullptr) *answer = f.payload;
    if (f.payload.size() < kSessionKeyOffset + kSessionKeySize) return false;
    if (m_cipher == kCipherSessionKey) {
      std::memcpy(m_sendKey, f.payload.data() + kSessionKeyOffset, kSessionKeySize);
      std::memcpy(m_recvKey, f.payload.data() + kSessionKeyOffset, kSessionKeySize);
    }
    return true;
  }

  port::SocketHandle m_sock = port::kInvalidSocket;
  uint8_t m_initialKey[kFoldedKeySize] = {};
  uint8_t m_sendKey[kKeySlotSize] = {};
  uint8_t m_recvKey[kKeySlotSize] = {};
  uint8_t m_cipher = 0;
  uint8_t m_compress = 0;
  size_t m_nReads = 0;  // reads that returned data, for tests of how bytes arrive
};
