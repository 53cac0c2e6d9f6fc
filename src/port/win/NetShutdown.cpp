/*
 * Ends a socket's traffic in both directions but leaves its handle open.
 */
#include <winsock2.h>

#include "port/Net.h"

namespace port {

void NetShutdown(SocketHandle s) {
  if (s != kInvalidSocket) ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

}  // namespace port
