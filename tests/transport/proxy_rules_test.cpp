// The pure parts of the proxy handshakes: Base64, the request builders at
// their length limits, and the judgement of every kind of reply.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/Socket.h"

namespace {

// A refusal is reported with EXPECT because ASSERT needs a void function, so the text is still
// returned and the comparison in the calling test runs as well.
std::string Encode(const std::string& text) {
  char out[kProxyCredentials64Size];
  EXPECT_TRUE(Base64Encode(text.c_str(), out, sizeof(out)));
  return out;
}

// Six bits make one character. "fo" is 0x66 0x6F, which splits into 25, 38 and 15 padded with two
// zero bits to 60, giving "Zm8"; one '=' then fills the group of four.
TEST(Base64, EncodesWithTheStandardAlphabetAndFill) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"user:pass", "dXNlcjpwYXNz"},          // a multiple of three: no fill
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      {"\xFB\xEF\xBE", "++++"},               // the two last alphabet characters
      {"\xFF\xFF\xFF\xFF", "/////w=="},
      {"\xD3\xC3\xBB\xA7:\x80", "08O7pzqA"},  // GBK bytes are taken unsigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Encode(c.input), c.expected);
  }
}

// Six input bytes make two groups of four characters, so with the terminator 9 bytes are the least
// that works and 8 must be refused.
TEST(Base64, RefusesAnOutputThatDoesNotFitAndLeavesItEmpty) {
  char out[9];
  std::memset(out, 'x', sizeof(out));
  EXPECT_TRUE(Base64Encode("foobar", out, 9));  // 8 characters and the terminator
  EXPECT_STREQ(out, "Zm9vYmFy");
  // Refilled with 'x', so the zero found in the first byte can only have been written by the
  // refused call.
  std::memset(out, 'x', sizeof(out));
  EXPECT_FALSE(Base64Encode("foobar", out, 8));
  EXPECT_EQ(out[0], '\0');
  EXPECT_FALSE(Base64Encode("a", nullptr, 8));
}

TEST(HttpRequest, CarriesTheRequestLineAndOnlyForType5TheAuthorizationLine) {
  char out[kProxyBufferSize];
  // The returned count is the length of the request and bounds the text compared below.
  int n = BuildHttpConnectRequest("gw.example", 40000, PROXY_HTTP, "user", "pass", out, sizeof(out));
  EXPECT_EQ(std::string(out, n), "CONNECT gw.example:40000 HTTP/1.1\r\n\r\n");
  n = BuildHttpConnectRequest("10.1.2.3", 40000, PROXY_HTTP_AUTH, "user", "pass", out, sizeof(out));
  EXPECT_EQ(std::string(out, n), "CONNECT 10.1.2.3:40000 HTTP/1.1\r\nProxy-Authorization:Basic dXNlcjpwYXNz\r\n\r\n");
  n = BuildHttpConnectRequest("h", 1, PROXY_HTTP_AUTH, "", "", out, sizeof(out));
  // "Og==" is the encoding of a lone ':' (0x3A gives 14 and 32), so type 5 sends its authorization
  // line even when both credentials are empty.
  EXPECT_EQ(std::string(out, n), "CONNECT h:1 HTTP/1.1\r\nProxy-Authorization:Basic Og==\r\n\r\n");
}

TEST(HttpRequest, CredentialsOfTheLongestParameterFieldsFitAndLongerOnesAreRefused) {
  char out[kProxyBufferSize];
  // User name and password each fill a 100-byte parameter field.
  const std::string user(99, 'u'), password(99, 'p');
  // The joined text is 99 + 1 + 99 = 199 bytes, which encodes to 67 groups or 268 characters. The
  // request must hold all of them unshortened.
  const int n = BuildHttpConnectRequest("gw", 7000, PROXY_HTTP_AUTH, user.c_str(), password.c_str(), out, sizeof(out));
  // Fatal on failure, because a negative count would be taken as a huge length by the string built
  // next.
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(out, n).find("Proxy-Authorization:Basic " + Encode(user + ":" + password) + "\r\n\r\n"),
            std::string::npos);
  // 255 bytes of "user:password" is the bound.
  const std::string fits(254 - 100, 'p'), over(255 - 100, 'p');
  const std::string user100(100, 'u');
  // 100 + 1 + 154 bytes is exactly 255 and passes. One more password byte makes 256, refused with
  // -36, the same code that a 407 reply gives.
  EXPECT_GT(BuildHttpConnectRequest("gw", 7000, PROXY_HTTP_AUTH, user100.c_str(), fits.c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(BuildHttpConnectRequest("gw", 7000, PROXY_HTTP_AUTH, user100.c_str(), over.c_str(), out, sizeof(out)), -36);
  // A request that does not fit the caller's buffer is refused, not cut.
  EXPECT_EQ(BuildHttpConnectRequest("gw.example", 7000, PROXY_HTTP, "", "", out, 20), -34);
}

// Port 40000 is 0x9C40, so 0x9C must precede 0x40. The SOCKS4 request has the port before the
// address and ends with a zero byte; the SOCKS5 request has the port last. The expected strings
// are built with explicit lengths because they contain zero bytes, at which a plain literal would
// end.
TEST(SocksRequest, PortGoesHighByteFirstAndAddressTypeFollowsTheHost) {
  uint8_t out[kProxyBufferSize];
  uint32_t address = 0;
  ASSERT_TRUE(port::NetParseDotted("10.1.2.3", &address));
  ASSERT_EQ(BuildSocks4Request(address, 40000, out, sizeof(out)), 9);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 9), std::string("\x04\x01\x9C\x40\x0A\x01\x02\x03\x00", 9));

  // A dotted host goes out as address type 1 with four raw bytes: 4 + 4 + 2 = 10. Any other host
  // is sent as type 3 with a length byte before the name: 4 + 1 + 10 + 2 = 17.
  ASSERT_EQ(BuildSocks5ConnectRequest("10.1.2.3", 40000, out, sizeof(out)), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), std::string("\x05\x01\x00\x01\x0A\x01\x02\x03\x9C\x40", 10));
  ASSERT_EQ(BuildSocks5ConnectRequest("gw.example", 40000, out, sizeof(out)), 17);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 17), std::string("\x05\x01\x00\x03\x0Agw.example\x9C\x40", 17));
}

TEST(SocksRequest, LengthBytesAreBoundedBy255) {
  uint8_t out[kProxyBufferSize];
  const std::string s255(255, 'a'), s256(256, 'a');
  // The three extra bytes are the leading 0x01 and one length byte for each field. The name fills
  // offsets 2 to 256, which puts the password length at offset 257.
  ASSERT_EQ(BuildSocks5AuthRequest(s255.c_str(), "pw", out, sizeof(out)), 255 + 2 + 3);
  EXPECT_EQ(out[1], 255);
  EXPECT_EQ(out[257], 2);
  EXPECT_EQ(BuildSocks5AuthRequest(s256.c_str(), "pw", out, sizeof(out)), -29);
  EXPECT_EQ(BuildSocks5AuthRequest("user", s256.c_str(), out, sizeof(out)), -29);
  // Empty credentials are not refused here: they give two zero length bytes.
  ASSERT_EQ(BuildSocks5AuthRequest("", "", out, sizeof(out)), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), std::string("\x01\x00\x00", 3));

  // Four leading bytes, the length byte and two port bytes make the 7. A host too long for its
  // length byte gives -14, while an overlong credential gives -29.
  EXPECT_EQ(BuildSocks5ConnectRequest(s255.c_str(), 1, out, sizeof(out)), 255 + 7);
  EXPECT_EQ(BuildSocks5ConnectRequest(s256.c_str(), 1, out, sizeof(out)), -14);
}

// A 200 counts only at the very start of the reply, in either case of letters. A 407 status line
// counts at any position but only in capitals, and it overrides a 200 found earlier.
TEST(HttpReply, IsJudgedByTheBytesReceivedOnly) {
  const struct {
    std::string reply;
    int expected;
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", 0},
      {"HTTP/1.0 200 OK\r\n", 0},
      {"http/1.1 200 connection established\r\n\r\n", 0},
      {"HTTP/1.1 200", 0},
      {"HTTP/1.1 20", -33},
      {"HTTP/1.1 200 OK\r\nX-Note: y\r\nHTTP/1.1 407 again\r\n", -36},
      {"HTTP/1.0 407 Proxy Authentication Required\r\n", -36},
      {std::string("HTTP/1.1 200 OK\r\n\0HTTP/1.0 407", 30), -36},  // past a zero byte
      {"http/1.1 407 lower case\r\n", -33},
      {"HTTP/1.1 403 Forbidden\r\n", -33},
      {"HTTP/1.0 401 Unauthorized\r\n", -33},
      {" HTTP/1.1 200 OK\r\n", -33},
      {"HTTP/2 200\r\n", -33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // The size is passed along with the bytes because one reply contains a zero byte, where a
    // length taken from the text would stop short of the 407.
    EXPECT_EQ(JudgeHttpProxyReply(c.reply.data(), static_cast<int>(c.reply.size())), c.expected);
  }
  // A status that lies beyond the received count is not seen.
  const std::string cut = "HTTP/1.1 200 OK\r\nHTTP/1.1 407";
  // 17 bytes are exactly the first line with its line end, so the 407 line starts just past the
  // count.
  EXPECT_EQ(JudgeHttpProxyReply(cut.data(), 17), 0);
  EXPECT_EQ(JudgeHttpProxyReply(cut.data(), 0), -33);
}

TEST(SocksReply, MethodChoiceStatusAndConnectReply) {
  // A reply choosing method 2 is accepted only for the type that offers credentials; for plain
  // SOCKS5 it gives -29. Methods other than 0 and 2 give -26 whatever the type.
  const struct {
    uint8_t method;
    int type;
    int expected;
  } methods[] = {
      {0x00, PROXY_SOCKS5, kSocks5NoAuth},          {0x00, PROXY_SOCKS5_AUTH, kSocks5NoAuth},
      {0x02, PROXY_SOCKS5_AUTH, kSocks5SendCredentials}, {0x02, PROXY_SOCKS5, -29},
      {0xFF, PROXY_SOCKS5, -26},                     {0xFF, PROXY_SOCKS5_AUTH, -26},
      {0x01, PROXY_SOCKS5_AUTH, -26},                {0x03, PROXY_SOCKS5, -26},
  };
  for (const auto& m : methods) {
    SCOPED_TRACE(testing::Message() << "method " << int(m.method) << " type " << m.type);
    const uint8_t reply[2] = {0x07, m.method};  // byte 0 is not examined
    EXPECT_EQ(JudgeSocks5MethodReply(reply, m.type), m.expected);
  }
  // Only the second byte decides: 90 grants even after a first byte of 4. The unlisted bytes of
  // each array are zero.
  const uint8_t granted[8] = {0, 90}, rejected[8] = {0, 91}, wrongVersion[8] = {4, 90};
  EXPECT_EQ(JudgeSocks4Reply(granted), 0);
  EXPECT_EQ(JudgeSocks4Reply(rejected), -3);
  EXPECT_EQ(JudgeSocks4Reply(wrongVersion), 0);

  const uint8_t ok[2] = {9, 0}, refused[2] = {1, 1};
  EXPECT_EQ(JudgeSocks5AuthReply(ok), 0);
  EXPECT_EQ(JudgeSocks5AuthReply(refused), -29);

  const uint8_t connected[10] = {5, 0, 0, 1}, failed[10] = {5, 5, 0, 1};
  EXPECT_EQ(JudgeSocks5ConnectReply(connected, 10), 0);
  // Two bytes are enough because the status is the second one. A count of 1 or a failed read of -1
  // leaves no status to judge and gives -28, distinct from the -3 of a proxy that reports failure.
  EXPECT_EQ(JudgeSocks5ConnectReply(connected, 2), 0);
  EXPECT_EQ(JudgeSocks5ConnectReply(connected, 1), -28);
  EXPECT_EQ(JudgeSocks5ConnectReply(connected, -1), -28);
  EXPECT_EQ(JudgeSocks5ConnectReply(failed, 10), -3);
}

}  // namespace
