// What a connection is set up with: the values of the interface's
// configuration and settings that the link, its handshake and its receive
// thread use. The core builds them at ZRI_Init; tests build their own.
#pragma once

#include <cstdint>

#include "ZRInterM.h"

struct CLinkOptions {
  // Milliseconds: the default time-out (-2 of the calls), the bound of each
  // step of a re-login, of a send waiting for room and of the receive
  // thread's wait for room in the answer queue.
  int nTimeout = 15000;
  // Seconds; nKeepAliveWait 0 switches the heartbeats off.
  int nKeepAliveIdle = 0;
  int nKeepAliveWait = 0;
  int nKeepAliveMisses = 0;
  // Pushed packets are queued for the host.
  bool bPushEnabled = true;
  // The answer queue's capacity (as CCmdQueue takes it).
  int nAnswerQueueSize = 64;
  // Called for every status change, or null.
  ZRI_StatusChangeFn pOnStatusChange = nullptr;
  // The handshake record: the client tags (30 bytes each, as configured),
  // the client identity numbers, the host's MAC and IP address texts.
  char szClientTag1[30] = {};
  char szClientTag2[30] = {};
  int32_t nDllId1 = 0;
  int32_t nDllId2 = 0;
  char szMacAddress[32] = {};
  char szIpAddress[32] = {};
  // Written into field 5 of every framed request.
  char szOrderType[20] = {};
};
