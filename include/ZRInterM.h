/*
 * ZRInterM: the interface core, for hosts that configure their own settings
 * and callbacks (status changes, pushed packets, trace lines).
 * C linkage; every result a signed 32-bit result code unless said otherwise.
 */
#ifndef ZRINTERM_H
#define ZRINTERM_H

#include <stdint.h>
#include "ZRInterB2C.h"

#if defined(_WIN32)
#  define ZRI_CALLBACK __stdcall
#else
#  define ZRI_CALLBACK
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void(ZRI_CALLBACK* ZRI_StatusChangeFn)(int32_t index, int32_t oldStatus, int32_t newStatus);
typedef void(ZRI_CALLBACK* ZRI_ReadPushDataFn)(int32_t index, const char* data, int32_t length);
typedef void(ZRI_CALLBACK* ZRI_TraceFn)(const char* line);
typedef void(ZRI_CALLBACK* ZRI_ReservedFn)(void);

/* The configuration record. 124 bytes on 32-bit builds; with 8-byte
   pointers (64-bit Windows and Linux alike) the callbacks are naturally
   aligned from offset 104 and the record has 144. */
typedef struct InterfaceConfig {
  int32_t nSize;
  char szClientTag1[30];
  char szClientTag2[30];
  int32_t nTraceLevel;
  int32_t nTimeout;          /* milliseconds */
  int32_t nKeepAliveIdle;    /* seconds */
  int32_t nKeepAliveWait;    /* seconds; 0 switches keep-alive off */
  int32_t nKeepAliveMisses;
  int32_t bPushEnabled;
  int32_t nPushQueueSize;
  int32_t nAnswerQueueSize;
  int32_t nAnswerPopMode;
  ZRI_StatusChangeFn pOnStatusChange;
  ZRI_ReadPushDataFn pOnReadPushData;
  ZRI_TraceFn pOnTrace;
  ZRI_ReservedFn pReservedCallback;
  int32_t nReserved;
  int32_t nConnections;
} InterfaceConfig;

/* The record's layout is part of the interface (ZRI_Init reads nConnections
   at its offset whatever nSize says): a host built with other packing stops
   here rather than at run time. Checked by C11 and C++11 compilers. */
#if (defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSC_VER) && _MSC_VER >= 1600)))
#  define ZRI_LAYOUT_CHECK(test, what) static_assert(test, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define ZRI_LAYOUT_CHECK(test, what) _Static_assert(test, what)
#endif
#ifdef ZRI_LAYOUT_CHECK
#include <stddef.h>
ZRI_LAYOUT_CHECK(offsetof(InterfaceConfig, szClientTag2) == 34, "InterfaceConfig layout");
ZRI_LAYOUT_CHECK(offsetof(InterfaceConfig, nTraceLevel) == 64, "InterfaceConfig layout");
ZRI_LAYOUT_CHECK(offsetof(InterfaceConfig, nAnswerPopMode) == 96, "InterfaceConfig layout");
#if INTPTR_MAX == INT32_MAX
ZRI_LAYOUT_CHECK(offsetof(InterfaceConfig, pOnStatusChange) == 100, "InterfaceConfig layout (32-bit)");
ZRI_LAYOUT_CHECK(offsetof(InterfaceConfig, pOnTrace) == 108, "InterfaceConfig layout (32-bit)");
ZRI_LAYOUT_CHECK(offsetof(InterfaceConfig, nConnections) == 120, "InterfaceConfig layout (32-bit)");
ZRI_LAYOUT_CHECK(sizeof(InterfaceConfig) == 124, "InterfaceConfig layout (32-bit)");
#else
ZRI_LAYOUT_CHECK(offsetof(InterfaceConfig, pOnStatusChange) == 104, "InterfaceConfig layout (64-bit)");
ZRI_LAYOUT_CHECK(offsetof(InterfaceConfig, pOnTrace) == 120, "InterfaceConfig layout (64-bit)");
ZRI_LAYOUT_CHECK(offsetof(InterfaceConfig, nReserved) == 136, "InterfaceConfig layout (64-bit)");
ZRI_LAYOUT_CHECK(offsetof(InterfaceConfig, nConnections) == 140, "InterfaceConfig layout (64-bit)");
ZRI_LAYOUT_CHECK(sizeof(InterfaceConfig) == 144, "InterfaceConfig layout (64-bit)");
#endif
#endif

typedef struct ZRI_ServerEntry {
  char szHost[20];
  int32_t nPort;
} ZRI_ServerEntry;

/* Connection parameters: up to three gateway addresses and an optional proxy. */
typedef struct ConnectParams {
  int32_t nCurrent;
  ZRI_ServerEntry servers[3];
  int32_t nProxyType; /* 0 none, 1 SOCKS4, 2 SOCKS5, 3 SOCKS5 with user, 4 HTTP, 5 HTTP with Basic auth */
  char szProxyHost[20];
  int32_t nProxyPort;
  char szProxyUser[100];
  char szProxyPassword[100];
} ConnectParams;
#ifdef ZRI_LAYOUT_CHECK
ZRI_LAYOUT_CHECK(sizeof(ConnectParams) == 304, "ConnectParams layout");
#endif

/* A waitable event a host may pass to the waiting calls to cancel them. */
typedef struct ZRI_EventObject* ZRI_EVENT;

/* Time-outs: milliseconds; -2 means nTimeout of the configuration, -1 no limit. */
ZRI_API int ZRI_CALL ZRI_Init(const InterfaceConfig* config);
ZRI_API int ZRI_CALL ZRI_Start(void);
ZRI_API int ZRI_CALL ZRI_Stop(void);
ZRI_API int ZRI_CALL ZRI_Cleanup(void);
ZRI_API int ZRI_CALL ZRI_Open(int index, const ConnectParams* params, int protocol,
                              const unsigned char* caKey, int caKeySize, const char* loginCmd,
                              char* loginAnswer, ZRI_EVENT stopEvent, int timeout);
ZRI_API int ZRI_CALL ZRI_Close(int index);
ZRI_API int ZRI_CALL ZRI_Send(int index, const char* request);
ZRI_API int ZRI_CALL ZRI_SendAndWait(int index, int clearFlag, const char* request, char* answer,
                                     ZRI_EVENT event, int timeout);
/* ZRI_SendAndWait for the customer a host works for, with the checks of
   ZRI_SendToServer_B2C: field 6 of the request must be `customer` (else
   -3001, nothing sent), and a function number in field 3 (not 0) discards
   waiting answers first. */
ZRI_API int ZRI_CALL ZRI_SendAndWaitAs(int index, const char* customer, const char* request, char* answer,
                                       ZRI_EVENT event, int timeout);
ZRI_API int ZRI_CALL ZRI_GetPushCount(void);
/* Pushed packets the full push queue dropped since the last successful
   ZRI_Open (with a push callback too); 0 before any, when not initialised
   or when disabled. libZRInterB2C.so on Linux exports it as well, for its
   hosts; ZRInterB2C.dll does not. */
ZRI_API int64_t ZRI_CALL ZRI_GetDroppedPushCount(void);
ZRI_API int ZRI_CALL ZRI_ReceivePush(int* index, char* buffer, int* length, ZRI_EVENT event,
                                     int timeout);
ZRI_API int ZRI_CALL ZRI_GetStatus(int index);
ZRI_API int ZRI_CALL ZRI_GetErrorMessage(int code, char* buffer, int size);
ZRI_API void ZRI_Trace(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Derives the payload codec's initial key from the futures company's name,
   as ZRI_Open_B2C does; call it before ZRI_Open. -14 for a missing or empty
   name. */
ZRI_API int ZRI_CALL ZRI_SetCompany(const char* company);

/* The version of the library loaded, as ZRI_VERSION_NUMBER of its headers:
   major * 10000 + minor * 100 + patch. A host built against other headers
   can tell the two apart. */
ZRI_API int ZRI_CALL ZRI_GetVersion(void);

/* Events for the waiting calls: manual reset, created not signalled. */
ZRI_API ZRI_EVENT ZRI_CALL ZRI_CreateEvent(void);
ZRI_API void ZRI_CALL ZRI_SetEvent(ZRI_EVENT event);
ZRI_API void ZRI_CALL ZRI_ResetEvent(ZRI_EVENT event);
ZRI_API void ZRI_CALL ZRI_DestroyEvent(ZRI_EVENT event);

#ifdef __cplusplus
}
#endif

#endif /* ZRINTERM_H */
