// The framing of the wire, without I/O: the packet types and protocol
// numbers, one frame builder (the header values every frame of this system
// carries, then the codec's Encode) and one frame reader fed with bytes
// (reassembly, header check, Decode with the receive key slot). The
// library's receive thread and handshake, the gateway emulator, the tests,
// the fuzz targets and the benchmarks all build and read frames here.
//
// Thread rules: the functions hold no state of their own (Encode and Decode
// take the codec's locks); a CFrameReader and the key slot it decodes with
// belong to one thread at a time.
#pragma once

#include <cstdint>

#include "codec/PacketCodec.h"

// The type byte of a frame header.
enum class PacketType : uint8_t {
  kHandshake = 0x01,        // client: the handshake record
  kHeartbeat = 0x02,        // either side: a header alone
  kRequest = 0x03,          // client: a login command or a request
  kHandshakeAnswer = 0x81,  // gateway: the answer to the handshake
  kHeartbeatReply = 0x82,   // either side: a heartbeat's header sent back
  kData = 0x83,             // gateway: an answer or a pushed packet
};

constexpr uint8_t TypeByte(PacketType type) { return static_cast<uint8_t>(type); }

// Protocol numbers: 0 for bare text; framed ones are 1000 + the cipher byte
// + 256 x the compression byte of their headers.
enum class Protocol : int {
  kPlain = 0,
  kFramed = 1000,              // no cipher, no compression
  kDesKeyChain = 1001,         // DES, each frame carrying the next key
  kDesSessionKey = 1002,       // DES with the handshake answer's key, the sequence value as mask
  kLzo = 1256,                 // LZO1X-1 compression
  kLzoDesKeyChain = 1257,      // both, the exported layer's protocol
  kLzoDesSessionKey = 1258,
};

constexpr int ProtocolNumber(Protocol protocol) { return static_cast<int>(protocol); }
bool IsKnownProtocol(int protocol);
constexpr bool IsFramedProtocol(int protocol) { return protocol != ProtocolNumber(Protocol::kPlain); }
constexpr uint8_t CipherOf(int protocol) { return static_cast<uint8_t>((protocol - 1000) & 0xFF); }
constexpr uint8_t CompressionOf(int protocol) { return static_cast<uint8_t>(((protocol - 1000) >> 8) & 0xFF); }
constexpr int ProtocolOf(uint8_t cipher, uint8_t compress) { return 1000 + cipher + 256 * compress; }
// The cipher whose key both sides take from the handshake answer.
constexpr uint8_t kCipherSessionKey = 2;
// Where that key stands in the handshake answer's payload, and its length.
constexpr int kSessionKeyOffset = 34;
constexpr int kSessionKeySize = 32;

// A frame as the builder writes it: the header, the CRC, the key field, up
// to 8191 payload bytes and the cipher's fill, or the compressor's worst case.
constexpr int kFrameBufferSize = 16 + 16384 + 64;
// The most a decoded payload takes, with the terminator the reader adds.
constexpr int kFramePayloadCapacity = kMaxOrigLen + 1;

// The header every frame of this system starts from: flags 0x09, option 0,
// mark 1 (0 for a heartbeat), the given type, cipher, compression and
// sequence value; lengths and CRC are the builder's.
PacketHeader FrameHeader(PacketType type, uint8_t cipher, uint8_t compress, uint32_t seq);
// Builds header and body into out (kFrameBufferSize bytes): Encode with the
// send key slot, which takes the frame's new key. False when the payload
// does not fit the header's 16-bit lengths.
bool BuildFrame(uint8_t* sendKey, const PacketHeader& header, const uint8_t* payload, int length, uint8_t* out,
                int* outLength);
// A heartbeat: the header alone, with its CRC.
PacketHeader HeartbeatHeader(uint8_t cipher, uint8_t compress, uint32_t seq);
// The reply to a heartbeat: the same header with type 0x82 and a new CRC.
PacketHeader HeartbeatReplyTo(const PacketHeader& received);

// Reassembles frames from bytes handed to it and decodes each. The bytes go
// straight into its buffer (Room, WriteArea, Commit) or are copied in
// (Append); Next takes one frame at a time, and Compact moves what is left
// to the front once a pass over the buffer is done.
class CFrameReader {
 public:
  // The reassembly buffer: a frame longer than this is refused.
  static constexpr int kCapacity = 16384;

  enum class Status {
    kFrame,       // a whole frame was taken: header and payload are set
    kIncomplete,  // more bytes are needed (Missing says how many at least)
    kBadHeader,   // the next 16 bytes are no valid header
    kTooLong,     // a valid header announces more than the buffer holds
    kBadBody,     // the body did not decode (CRC, lengths, key chain); the frame is taken
  };

  // recvKey: the receive key slot the frames are decoded with (not owned).
  explicit CFrameReader(uint8_t* recvKey);
  CFrameReader(const CFrameReader&) = delete;
  CFrameReader& operator=(const CFrameReader&) = delete;

  void Reset();
  int Room() const { return kCapacity - m_nLength; }
  uint8_t* WriteArea() { return m_buffer + m_nLength; }
  void Commit(int n) { m_nLength += n; }
  // Copies up to Room() bytes of data; returns how many it took.
  int Append(const void* data, int length);
  // Bytes not taken yet.
  int Held() const { return m_nLength - m_nTaken; }
  // Bytes the next frame lacks: the rest of its header, then the rest of
  // the frame; 0 once it is whole or its header is bad. A driver that must
  // not read past one frame reads exactly this many.
  int Missing() const;
  // The next frame's header, once it is held and valid: true.
  bool PeekHeader(PacketHeader* header) const;
  // Takes the next frame. payload receives the decoded text, NUL-terminated
  // (kFramePayloadCapacity bytes); a header without a body gives length 0.
  // header is set for every status but kIncomplete.
  Status Next(PacketHeader* header, uint8_t* payload, int* payloadLength);
  void Compact();

 private:
  // The whole frame's length for a held, valid header; -1 for a bad one.
  int FrameLength(const PacketHeader& header) const;

  uint8_t* m_pRecvKey;
  int m_nLength = 0;  // bytes in m_buffer
  int m_nTaken = 0;   // bytes at its front already taken as frames
  // One more byte than the capacity for the zero a socket read writes
  // behind its data.
  uint8_t m_buffer[kCapacity + 1];
};
