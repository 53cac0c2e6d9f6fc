// Feeds arbitrary bytes to the proxy reply judgements and to Base64Encode:
// every read stays inside the bytes received and every verdict is one of the
// codes the handshake can return.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/Socket.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(kProxyBufferSize)) return 0;
  // An exact-size copy, so that reading one byte too far is caught.
  std::vector<uint8_t> reply(data, data + size);
  const int length = static_cast<int>(size);

  const int http = JudgeHttpProxyReply(reinterpret_cast<const char*>(reply.data()), length);
  Check(http == 0 || http == -33 || http == -36);
  if (http == 0) Check(length >= 12);

  const int connect = JudgeSocks5ConnectReply(reply.data(), length);
  Check(connect == 0 || connect == -3 || connect == -28);
  Check((connect == -28) == (length < 2));

  if (size >= 2) {
    for (const int type : {PROXY_SOCKS5, PROXY_SOCKS5_AUTH}) {
      const int method = JudgeSocks5MethodReply(reply.data(), type);
      Check(method == kSocks5NoAuth || method == kSocks5SendCredentials || method == -26 || method == -29);
      if (method == kSocks5SendCredentials) Check(type == PROXY_SOCKS5_AUTH);
    }
    const int auth = JudgeSocks5AuthReply(reply.data());
    Check(auth == 0 || auth == -29);
  }
  if (size >= 8) {
    const int socks4 = JudgeSocks4Reply(reply.data());
    Check(socks4 == 0 || socks4 == -3);
  }

  std::vector<char> text(data, data + size);
  text.push_back('\0');
  const size_t textLength = std::strlen(text.data());
  const size_t needed = (textLength + 2) / 3 * 4 + 1;
  std::vector<char> encoded(needed);
  Check(Base64Encode(text.data(), encoded.data(), static_cast<int>(needed)));
  Check(std::strlen(encoded.data()) == needed - 1);
  Check(!Base64Encode(text.data(), encoded.data(), static_cast<int>(needed - 1)));
  return 0;
}
