/*
 * ZRInterB2C: the client interface library for one customer's link to a
 * futures gateway. Eleven functions, C linkage, every result a signed 32-bit
 * result code (0 success, negative failure) unless said otherwise.
 *
 * Texts are GBK, zero-terminated. Buffers belong to the caller:
 *   loginAnswer of ZRI_Open_B2C          8193 bytes
 *   answer of ZRI_SendToServer_B2C       8192 bytes
 *   data of ZRI_ReceivePushData_B2C      8192 bytes
 */
#ifndef ZRINTERB2C_H
#define ZRINTERB2C_H

#if defined(_WIN32)
#  define ZRI_CALL __stdcall
#else
#  define ZRI_CALL
#endif

#if defined(_WIN32)
#  define ZRI_API
#elif defined(__GNUC__)
#  define ZRI_API __attribute__((visibility("default")))
#else
#  define ZRI_API
#endif

/* The version of these headers. libZRInterM's ZRI_GetVersion() tells the
   version of the library a host has loaded, as ZRI_VERSION_NUMBER does. */
#define ZRI_VERSION_MAJOR 1
#define ZRI_VERSION_MINOR 0
#define ZRI_VERSION_PATCH 0
#define ZRI_VERSION_STRING "1.0.0"
#define ZRI_VERSION_NUMBER (ZRI_VERSION_MAJOR * 10000 + ZRI_VERSION_MINOR * 100 + ZRI_VERSION_PATCH)

/* Result codes. ZRI_GetErrorMessage_B2C gives each its fixed message; a code
   not listed here is a failure with the message of ZRI_ERR_FAILED. */
enum ZRI_ResultCode {
  ZRI_OK = 0,
  ZRI_ERR_FAILED = -1,           /* failure: not initialised, not started, queue missing */
  ZRI_ERR_TIMEOUT = -2,          /* no answer or packet within the time-out */
  ZRI_ERR_CONNECT = -3,          /* the gateway could not be connected */
  ZRI_ERR_SEND = -4,             /* sending failed */
  ZRI_ERR_RECEIVE = -5,          /* the link was lost or closed during a wait */
  ZRI_ERR_INTERNAL = -6,         /* internal error (not returned) */
  ZRI_ERR_HANDSHAKE = -11,       /* the key handshake failed */
  ZRI_ERR_LOGIN = -12,           /* the login exchange failed */
  ZRI_ERR_DISABLED = -13,        /* the library is disabled: its log file could not be opened */
  ZRI_ERR_ARGUMENT = -14,        /* bad call arguments */
  ZRI_ERR_ALREADY_INIT = -15,    /* already initialised */
  ZRI_ERR_INIT = -16,            /* initialisation failed */
  ZRI_ERR_NOT_INIT = -17,        /* not initialised yet */
  ZRI_ERR_START = -18,           /* start failed, or open before start */
  ZRI_ERR_STOP = -19,            /* stop failed: not started */
  ZRI_ERR_NOT_CONNECTED = -20,   /* not logged in: command refused */
  ZRI_ERR_ALREADY_STARTED = -21, /* already started */
  ZRI_ERR_PUSH_CALLBACK = -22,   /* a push callback is set: pushed data cannot be fetched by call */
  ZRI_ERR_SOCKET_CREATE = -23,   /* the socket could not be created */
  ZRI_ERR_RESOLVE = -24,         /* a host name could not be resolved */
  ZRI_ERR_SOCKS_NO_NAME = -25,   /* a SOCKS4 proxy cannot take a host name */
  ZRI_ERR_SOCKS_CONNECT = -26,   /* the SOCKS proxy could not be connected */
  ZRI_ERR_SOCKS_SEND = -27,      /* sending to the SOCKS proxy failed */
  ZRI_ERR_SOCKS_RECEIVE = -28,   /* receiving from the SOCKS proxy failed */
  ZRI_ERR_SOCKS_AUTH = -29,      /* the SOCKS5 proxy refused the user name and password */
  ZRI_ERR_REFUSED = -30,         /* the gateway refused the connection */
  ZRI_ERR_CONNECT_TIMEOUT = -31, /* connecting timed out */
  ZRI_ERR_NO_ROUTE = -32,        /* no route to the gateway */
  ZRI_ERR_HTTP_CONNECT = -33,    /* the HTTP proxy could not be connected or refused */
  ZRI_ERR_HTTP_SEND = -34,       /* sending to the HTTP proxy failed */
  ZRI_ERR_HTTP_RECEIVE = -35,    /* no answer from the HTTP proxy */
  ZRI_ERR_HTTP_AUTH = -36,       /* the HTTP proxy refused the credentials */
  ZRI_ERR_INDEX = -100,          /* connection index out of range */
  ZRI_ERR_EVENT1 = -1000,        /* a wait ended by the caller's event */
  ZRI_ERR_EVENT2 = -1001,        /* a wait ended by the library's second event */
  ZRI_ERR_CUSTOMER = -3001       /* ZRI_SendToServer_B2C: the request names another customer */
};

#ifdef __cplusplus
extern "C" {
#endif

ZRI_API int ZRI_CALL ZRI_InitSystem_B2C(void);
ZRI_API int ZRI_CALL ZRI_Start_B2C(void);
ZRI_API int ZRI_CALL ZRI_Stop_B2C(void);
ZRI_API int ZRI_CALL ZRI_CleanUp_B2C(void);
ZRI_API int ZRI_CALL ZRI_Open_B2C(const char* company, const char* serverAddr, int serverPort,
                                  int proxyType, const char* proxyHost, int proxyPort,
                                  const char* proxyUser, const char* proxyPassword,
                                  const char* loginCmd, char* loginAnswer);
ZRI_API int ZRI_CALL ZRI_Close_B2C(void);
ZRI_API int ZRI_CALL ZRI_SendToServer_B2C(const char* request, char* answer);
ZRI_API int ZRI_CALL ZRI_CheckPushDataArrival_B2C(void);
ZRI_API int ZRI_CALL ZRI_ReceivePushData_B2C(char* data, int* length);
ZRI_API int ZRI_CALL ZRI_GetConnectionStatus_B2C(void);
ZRI_API int ZRI_CALL ZRI_GetErrorMessage_B2C(int code, char* buffer, int size);

#ifdef __cplusplus
}
#endif

#endif /* ZRINTERB2C_H */
