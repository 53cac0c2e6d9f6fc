// Result codes of the interface and their fixed messages.
#pragma once

enum ResultCode : int {
  ZRI_OK = 0,
  ZRI_ERR_FAILED = -1,
  ZRI_ERR_TIMEOUT = -2,
  ZRI_ERR_CONNECT = -3,
  ZRI_ERR_SEND = -4,
  ZRI_ERR_RECEIVE = -5,
  ZRI_ERR_INTERNAL = -6,
  ZRI_ERR_HANDSHAKE = -11,
  ZRI_ERR_LOGIN = -12,
  ZRI_ERR_DISABLED = -13,
  ZRI_ERR_ARGUMENT = -14,
  ZRI_ERR_ALREADY_INIT = -15,
  ZRI_ERR_INIT = -16,
  ZRI_ERR_NOT_INIT = -17,
  ZRI_ERR_START = -18,
  ZRI_ERR_STOP = -19,
  ZRI_ERR_NOT_CONNECTED = -20,
  ZRI_ERR_ALREADY_STARTED = -21,
  ZRI_ERR_PUSH_CALLBACK = -22,
  ZRI_ERR_SOCKET_CREATE = -23,
  ZRI_ERR_RESOLVE = -24,
  ZRI_ERR_SOCKS_NO_NAME = -25,
  ZRI_ERR_SOCKS_CONNECT = -26,
  ZRI_ERR_SOCKS_SEND = -27,
  ZRI_ERR_SOCKS_RECEIVE = -28,
  ZRI_ERR_SOCKS_AUTH = -29,
  ZRI_ERR_REFUSED = -30,
  ZRI_ERR_CONNECT_TIMEOUT = -31,
  ZRI_ERR_NO_ROUTE = -32,
  ZRI_ERR_HTTP_CONNECT = -33,
  ZRI_ERR_HTTP_SEND = -34,
  ZRI_ERR_HTTP_RECEIVE = -35,
  ZRI_ERR_HTTP_AUTH = -36,
  ZRI_ERR_INDEX = -100,
  ZRI_ERR_EVENT1 = -1000,
  ZRI_ERR_EVENT2 = -1001,
  ZRI_ERR_CUSTOMER = -3001,  // the exported layer's own
};

// The message of a code (GBK); "[ZRI]失败." for a code not in the table.
const char* GetResultMessage(int code);
