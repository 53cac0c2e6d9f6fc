/*
 * Builds outgoing frames and cuts a received byte stream back into frames, leaving checksums,
 * padding and ciphering to CSComm. The reader keeps two offsets into one buffer: bytes up to
 * m_nTaken are consumed, those from there to m_nLength still wait. Append or Commit moves the
 * second, Next the first, and Compact shifts the rest to the front.
 */
#include "codec/Frame.h"

#include <cstring>

namespace {

constexpr int kHeaderSize = static_cast<int>(sizeof(PacketHeader));

}  // namespace

bool IsKnownProtocol(int protocol) {
  // Protocol has a fixed underlying type, so casting any int is defined; a number without a case,
  // such as 1003, gives false.
  switch (static_cast<Protocol>(protocol)) {
    case Protocol::kPlain:
    case Protocol::kFramed:
    case Protocol::kDesKeyChain:
    case Protocol::kDesSessionKey:
    case Protocol::kLzo:
    case Protocol::kLzoDesKeyChain:
    case Protocol::kLzoDesSessionKey:
      return true;
  }
  return false;
}

PacketHeader FrameHeader(PacketType type, uint8_t cipher, uint8_t compress, uint32_t seq) {
  PacketHeader header{};
  header.type = TypeByte(type);
  header.flags = 0x09;
  header.option = 0;
  header.mark = type == PacketType::kHeartbeat ? 0 : 1;
  header.cipher = cipher;
  header.compress = compress;
  header.seq = seq;
  return header;
}

bool BuildFrame(uint8_t* sendKey, const PacketHeader& header, const uint8_t* payload, int length, uint8_t* out,
                int* outLength) {
  // Encode takes a writable header, so it works on a copy and the caller's stays unchanged.
  PacketHeader filled = header;
  return CSComm::Encode(sendKey, payload, length, &filled, out, outLength);
}

PacketHeader HeartbeatHeader(uint8_t cipher, uint8_t compress, uint32_t seq) {
  PacketHeader header = FrameHeader(PacketType::kHeartbeat, cipher, compress, seq);
  header.origLen = 0;
  header.storedLen = 0;
  // Set last, once the other fields have their final values.
  CSComm::SetHeaderCrc(&header);
  return header;
}

PacketHeader HeartbeatReplyTo(const PacketHeader& received) {
  PacketHeader reply = received;
  reply.type = TypeByte(PacketType::kHeartbeatReply);
  CSComm::SetHeaderCrc(&reply);
  return reply;
}

CFrameReader::CFrameReader(uint8_t* recvKey) : m_pRecvKey(recvKey), m_buffer{} {}

void CFrameReader::Reset() {
  m_nLength = 0;
  m_nTaken = 0;
}

int CFrameReader::Append(const void* data, int length) {
  // Room counts from m_nLength, so taken bytes still use space until Compact: with 16000 bytes in
  // the buffer, at most 384 more fit.
  const int n = length < Room() ? length : Room();
  if (n <= 0) return 0;
  std::memcpy(WriteArea(), data, static_cast<size_t>(n));
  Commit(n);
  return n;
}

int CFrameReader::FrameLength(const PacketHeader& header) const {
  if (!CSComm::CheckHeader(&header)) return -1;
  return kHeaderSize + CSComm::GetPadLength(header.cipher, header.storedLen);
}

bool CFrameReader::PeekHeader(PacketHeader* header) const {
  if (Held() < kHeaderSize) return false;
  std::memcpy(header, m_buffer + m_nTaken, sizeof(*header));
  return CSComm::CheckHeader(header);
}

int CFrameReader::Missing() const {
  const int held = Held();
  if (held < kHeaderSize) return kHeaderSize - held;
  PacketHeader header;
  std::memcpy(&header, m_buffer + m_nTaken, sizeof(header));
  const int frameLength = FrameLength(header);
  // Zero also for a header that can never complete, so that the caller goes on to Next, which
  // reports kBadHeader or kTooLong.
  if (frameLength < 0 || frameLength > kCapacity) return 0;
  return frameLength > held ? frameLength - held : 0;
}

CFrameReader::Status CFrameReader::Next(PacketHeader* header, uint8_t* payload, int* payloadLength) {
  const int held = Held();
  if (held < kHeaderSize) return Status::kIncomplete;
  uint8_t* const frame = m_buffer + m_nTaken;
  std::memcpy(header, frame, sizeof(*header));
  const int frameLength = FrameLength(*header);
  if (frameLength < 0) return Status::kBadHeader;
  if (frameLength > kCapacity) return Status::kTooLong;
  if (held < frameLength) return Status::kIncomplete;
  // Advanced before decoding, so after kBadBody the next call starts at the following frame. The
  // earlier returns leave m_nTaken alone: calling again without Reset meets the same bytes.
  m_nTaken += frameLength;
  const int bodyLength = frameLength - kHeaderSize;
  if (bodyLength == 0) {
    // Even an empty frame writes the terminator, so payload needs at least one byte.
    payload[0] = 0;
    *payloadLength = 0;
    return Status::kFrame;
  }
  // The body is decrypted in place: its bytes are taken either way.
  return CSComm::Decode(m_pRecvKey, frame + kHeaderSize, bodyLength, header, payload, payloadLength) ? Status::kFrame
                                                                                                     : Status::kBadBody;
}

void CFrameReader::Compact() {
  if (m_nTaken == 0) return;
  m_nLength -= m_nTaken;
  // The ranges may overlap: with 100 bytes held in the buffer and 40 taken, 60 move down by 40.
  std::memmove(m_buffer, m_buffer + m_nTaken, static_cast<size_t>(m_nLength));
  m_nTaken = 0;
}
