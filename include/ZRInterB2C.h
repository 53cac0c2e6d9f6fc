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
