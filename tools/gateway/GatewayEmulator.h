// A futures gateway for tests and development: listens on 127.0.0.1, runs
// the gateway side of the handshake, login, request/answer, push and
// heartbeat exchanges in both wire forms (bare text and framed), checks
// everything the client sends, and injects faults on command.
//
// Every public method is thread-safe. Each accepted connection is served by
// a thread of its own; pushes, heartbeats and faults go to the current
// client: the most recently accepted connection that is still open.
// The frame codec is the library's own (CSComm), so the emulator shares its
// process-wide DES tables: Start() builds them when they are missing.
// Installed as libZRIGateway (zrigateway/GatewayEmulator.h), which carries
// its own copy of the codec and exports only the emulator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace gateway {

// The text of numbered push `serial`: "B|||<function>|<serial>|push", padded
// with 'x' to padTo bytes (at most the longest push text the client keeps).
std::string NumberedPushText(int function, uint64_t serial, size_t padTo);

}  // namespace gateway

// Defaults the emulator starts with; most can be changed while it runs.
struct GatewayOptions {
  uint16_t nPort = 0;                           // 0: an ephemeral port, see Port()
  std::string company = "ZRInter Futures";      // folded into the initial key
  std::map<std::string, std::string> users;     // user -> password; empty: accept all
  std::vector<int> protocols;                   // accepted protocol numbers (0 = plain); empty: all
  std::map<int, std::string> answers;           // function number -> answer template
  std::string defaultAnswer = "{3}|Y|OK";       // template for functions not in answers
  int nHeartbeatEveryMs = 0;                    // own type-2 heartbeats this often after the login; 0: none
  int nDropEveryMs = 0;                         // drop each client this long after its login; 0: never
  bool bVerbose = false;                        // also report every request in onEvent
  // Request seq values must also grow from one connection to the next (one
  // client process); off when unrelated clients come one after another.
  bool bSeqGrowsAcrossConnections = true;
  // Keep at most this many packets and violations (the oldest go); 0: all.
  size_t nRecordLimit = 0;
  // Receives one line per connection, login, fault and (verbose) request.
  // Called on emulator threads; must not call back into the emulator.
  std::function<void(const std::string&)> onEvent;
};

// A received frame header, as it came (raw) and field by field.
struct GatewayFrameHeader {
  uint8_t raw[16] = {};
  uint8_t type = 0, flags = 0, option = 0, mark = 0, cipher = 0, compress = 0;
  uint16_t origLen = 0, storedLen = 0;
  uint32_t seq = 0;
  uint16_t crc = 0;  // as the header carries it (bytes 14, 15 read little-endian)
};

// The 428-byte handshake record, field by field. Texts are read up to their
// first NUL within their width; tag1 and tag2 keep all 30 bytes.
struct GatewayHandshakeRecord {
  uint8_t cipher = 0, compress = 0;
  std::string tag1, tag2;     // 30 bytes each, as stored
  std::string module;         // "ZRINTER.DLL"
  int32_t dllId1 = 0, dllId2 = 0;
  std::string mac, ip, user, password;
  bool bTailZero = false;     // bytes 172..427 are all zero
  std::vector<uint8_t> raw;   // all 428 bytes
};

// One packet received from a client, decoded.
struct GatewayPacket {
  int nConnection = 0;       // number of the connection it came on (1 = first accepted)
  bool bPlain = false;       // bare-text form: no header
  int nType = 0;             // header type (1, 2, 3, 0x82...); 0 for bare text
  uint32_t nSeq = 0;         // header seq; 0 for bare text
  GatewayFrameHeader header; // valid for framed packets
  bool bDecoded = false;     // the body was decoded (or there was none)
  std::string text;          // payload (binary for the handshake), without NUL
  bool bHandshake = false;   // type 1: record below holds the parsed record
  GatewayHandshakeRecord record;
};

struct GatewayConnectionInfo {
  int nNumber = 0;        // 1 = first accepted
  int nProtocol = -1;     // 0 plain, 1000..1258 framed; -1 not known yet
  bool bOpen = false;     // still connected
  bool bLoggedIn = false; // a login was answered with Y
  std::string user;       // from the login command
};

// How requests (type 3 after the login, or bare text after the login) are answered.
enum class GatewayAnswerMode {
  kNormal,    // "A|<f1>|<f2>|" + the template of the function
  kNever,     // read and record, answer nothing
  kWildcard,  // fields 1 and 2 become "1919750603503" and "00"
};

// What happens to a new connection.
enum class GatewayConnectPolicy {
  kAccept,  // serve it
  kRefuse,  // close it at once
  kIgnore,  // keep it open, read and drop what comes, answer nothing
  kClosed,  // stop listening: the system refuses connects; listen again on the same port after
};

// The kinds of frame that SetTrickle can write slowly.
enum class GatewayTricklePart {
  kHandshakeAnswer,  // the type-0x81 answer to the handshake
  kLoginAnswer,      // the answer to the login command
  kAnswers,          // the answers to requests after the login, every part and copy
};

// How the requests of one function number are answered, beside the
// emulator-wide settings: what is not set here follows those.
struct GatewayFunctionRule {
  int nDelayMs = -1;  // each answer waits this long; -1: the emulator's answer delay
  int nParts = 0;     // answered in this many parts (1..1000), as SetAnswerParts; 0: the emulator's
  // Pushed right after each answer, in the same write and in this order
  // (an order's fills after its confirmation); "{N}" is field N of the request.
  std::vector<std::string> pushesAfter;
};

// Built-in login decisions.
enum class GatewayLoginMode {
  kCheck,      // against the users table (empty table: accept all)
  kAcceptAll,  // always "Y"
  kRejectAll,  // always "N"
};

class CGatewayEmulator {
 public:
  explicit CGatewayEmulator(GatewayOptions options = {});
  ~CGatewayEmulator();  // Stop()
  CGatewayEmulator(const CGatewayEmulator&) = delete;
  CGatewayEmulator& operator=(const CGatewayEmulator&) = delete;

  // Listens on 127.0.0.1 and starts accepting; false (with a reason in
  // *error) when the port cannot be had.
  bool Start(std::string* error = nullptr);
  // Closes every connection and the listener, joins all threads.
  void Stop();
  uint16_t Port() const;  // the port listened on; 0 before Start

  // ---- connections ----
  int ConnectionCount() const;  // accepted so far (also refused/ignored ones)
  // Login commands received so far (Y or N). Counted before the answer is
  // written, but a push or fault started on seeing the count goes out after
  // an undelayed answer.
  int LoginCount() const;
  std::vector<GatewayConnectionInfo> Connections() const;
  bool ClientConnected() const;  // a current client exists
  // Bounded waits: true as soon as the condition holds, false at the time-out.
  bool WaitForConnection(int count, int timeoutMs) const;  // ConnectionCount() >= count
  bool WaitForLogin(int count, int timeoutMs) const;       // LoginCount() >= count
  bool WaitForDisconnect(int timeoutMs) const;             // no current client
  // durationMs -1: until changed; else Accept again after that long. Returns
  // once the port is closed (Closed) or listened on again (any other policy).
  void SetConnectPolicy(GatewayConnectPolicy policy, int durationMs = -1);

  // ---- what the clients sent ----
  std::vector<GatewayPacket> Packets() const;  // every packet (the newest nRecordLimit), in arrival order
  bool WaitForPackets(size_t count, int timeoutMs) const;  // Packets().size() >= count
  void ClearPackets();
  // Protocol errors seen in what the clients sent (bad header, CRC, key
  // chain, header values, sequence values...), one line each.
  std::vector<std::string> Violations() const;
  bool WaitForViolations(size_t count, int timeoutMs) const;  // Violations().size() >= count
  uint64_t ViolationCount() const;  // all seen since Start, beyond nRecordLimit and ClearViolations
  void ClearViolations();

  // ---- login ----
  void SetUsers(std::map<std::string, std::string> users);  // empty: accept all
  void SetLoginMode(GatewayLoginMode mode);
  void SetLoginSeqZero(bool on);          // answer the login with seq 0
  void SetLoginDelay(int ms);             // -1: never answer the login
  // Texts after "A|<f1>|<f2>|Y|" and "A|<f1>|<f2>|N|" (defaults "OK", "ERROR").
  void SetLoginTexts(std::string accepted, std::string rejected);

  // ---- handshake faults (for the client's failure paths) ----
  void SetHandshakeAnswerLength(int bytes);  // payload length 1..8191, default 66
  void SetHandshakeSeqOffset(int32_t delta); // answer with seq + delta (default 0)

  // ---- answers ----
  // A template is the answer text after "A|<f1>|<f2>|"; "{N}" is replaced by
  // field N of the request as received (Split rules: empty fields read " ").
  // Templates are bytes: a zero byte goes out with what follows it.
  void SetAnswer(int function, std::string answerTemplate);
  void SetDefaultAnswer(std::string answerTemplate);
  void SetAnswerMode(GatewayAnswerMode mode);
  // Each answer waits this long (counted to the millisecond, not to the
  // session's 20 ms tick); the same as SetAnswerDelayRange(ms, ms, 0).
  void SetAnswerDelay(int ms);
  // Each answer waits a time drawn uniformly from [minMs, maxMs] by a
  // generator seeded with seed: the same seed gives the same delays, request
  // after request. Answers keep the order of their requests, so an answer
  // whose time is up waits for those before it. With bVerbose every drawn
  // delay is reported in onEvent.
  void SetAnswerDelayRange(int minMs, int maxMs, uint32_t seed);
  // Each request is first answered count times with fields 1 and 2 that match
  // no request ("X<f1>", "<f2>"), then properly.
  void SetNonMatchingBefore(int count);
  // Delay, parts and pushes for the requests of one function number (its
  // template stays SetAnswer's); a later rule replaces an earlier one.
  void SetFunctionRule(int function, GatewayFunctionRule rule);
  // Each request after the login is answered by parts answers (1..1000,
  // default 1), all with the request's fields 1 and 2 (the wildcard ones in
  // Wildcard mode); with parts > 1, part k ends in "|k/<parts>". They follow
  // the non-matching answers and go out together: in one write, after the
  // request's delay.
  void SetAnswerParts(int parts);
  // Each answer frame to a request after the login is written copies times
  // in a row (1..1000, default 1): a gateway that repeats itself. Every copy
  // is a frame of its own with the same seq and text, so it decodes on every
  // cipher (cipher 1 chains keys from frame to frame).
  void SetAnswerCopies(int copies);
  // Each answer to a request after the login goes out in one write with
  // `before` numbered pushes ahead of its frames and `after` behind them
  // (serials as PushNumbered's, counted in PushedCount), as from a gateway
  // whose push stream and answers share a write; 0, 0 (the default): none.
  void SetPushesAroundAnswers(int before, int after, int function = 12345);
  int RequestCount() const;              // requests after the login; counted as LoginCount()
  bool WaitForRequests(int count, int timeoutMs) const;

  // ---- pushes (type 0x83, bare text on plain connections) ----
  // Writes text as it is, any bytes (zero bytes too, the frame's length
  // counts them all; at most 8191): "A|..." makes an answer nobody asked for.
  bool Push(const std::string& text);
  // Pushes count packets "B|||<function>|<serial>|<filler>" with serial
  // numbers that run across the emulator's life from 1; the filler pads each
  // text to padTo bytes when longer than the packet. coalesce: all frames go
  // in one write. Returns the serial of the first, 0 when nothing was sent.
  uint64_t PushNumbered(int count, int function = 12345, bool coalesce = false, size_t padTo = 0);
  // Pushes at perSecond, maxCount times (or until StopPushRate): numbered
  // packets, or text as given when it is not empty. The pushes due go out in
  // writes of 8 frames each tick of about 1 ms, so high rates come in
  // bursts; an answer due meanwhile goes out between two writes. A push
  // due while no client is logged in is not sent but still counts, so the
  // loop ends by itself.
  void StartPushRate(int perSecond, int maxCount, int function = 12345, std::string text = {});
  void StopPushRate();
  uint64_t PushedCount() const;          // pushes written so far (numbered and given texts)
  bool PushEndOfService();               // "B|||15007|..." : the client ends the link

  // ---- heartbeats ----
  // Sends one type-2 heartbeat to the current client; its seq in *seq.
  bool SendHeartbeat(uint32_t* seq = nullptr);
  void SetHeartbeatEvery(int ms);        // 0: none
  std::vector<uint32_t> HeartbeatReplies() const;  // seq of every 0x82 from the client
  bool WaitForHeartbeatReplies(size_t count, int timeoutMs) const;
  int HeartbeatsAnswered() const;        // client heartbeats answered with 0x82

  // ---- faults on the current client ----
  void SetSilent(bool on);               // answer nothing, heartbeats included
  void SetHeartbeatsUnanswered(bool on); // leave the client's heartbeats unanswered, answer the rest
  bool DropLink();                       // close it abruptly
  bool DropMidFrame();                   // write half an answer frame, then close
  bool SendGarbage(size_t bytes = 64);   // bytes that form no valid header
  bool SendOverlong();                   // a valid header announcing 16384 body bytes, and them
  bool SendBadCrc(bool inBody = false);  // an answer frame with a wrong header (or body) CRC
  void SetDropEvery(int ms);             // drop each client this long after its login; 0: never
  // Writes every frame of that part (header and body; bare text on plain
  // connections) bytesPerStep bytes at a time with stepMs between the writes;
  // bytesPerStep 0 (the default) writes it at once. The frames of one answer
  // are trickled as one run. Meanwhile the connection's other writes
  // (heartbeats, pushes, faults) wait behind the run, and what the client
  // sends is read and handled afterwards. Stop(), DropLink() and the client's
  // close end a trickle within about 10 ms; so does a failed write.
  void SetTrickle(GatewayTricklePart part, int bytesPerStep, int stepMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> m_pImpl;
};
