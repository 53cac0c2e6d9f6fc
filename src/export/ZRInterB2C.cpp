// The eleven exported functions: a thin layer over the interface core that
// works on connection 0 with fixed defaults, binds the connection to one
// customer, derives the codec's initial key from the company name and keeps
// the library's log file.
#include "ZRInterB2C.h"

#include <cstring>

#include "ZRInterM.h"
#include "base/ResultCodes.h"
#include "base/Settings.h"
#include "base/Text.h"
#include "codec/Frame.h"
#include "connection/FieldList.h"
#include "core/CoreState.h"
#include "core/DefaultConfig.h"
#include "export/LogSetup.h"

namespace {

constexpr int kCustomerSize = 31;  // at most 30 bytes and the terminator

char g_szCustomer[kCustomerSize] = {};

// Loading and unloading the library: the settings are read and the log file
// is set up; a log that cannot be set up disables the core.
struct LibraryLifetime {
  LibraryLifetime() {
    LoadClientSettings();
    LibraryLogAttach();
  }
  ~LibraryLifetime() { LibraryLogDetach(); }
  LibraryLifetime(const LibraryLifetime&) = delete;
  LibraryLifetime& operator=(const LibraryLifetime&) = delete;
};

LibraryLifetime g_library;

// A text that must fit a field of `size` bytes with its terminator.
bool FitsField(const char* text, size_t size) { return text != nullptr && ::strnlen(text, size) < size; }

// Copies an optional text (null reads as empty) into a field; false when it
// does not fit.
bool CopyField(const char* text, char* field, size_t size) {
  if (text == nullptr) text = "";
  if (!FitsField(text, size)) return false;
  CopyText(text, field, static_cast<int>(size));
  return true;
}

}  // namespace

extern "C" {

int ZRI_CALL ZRI_InitSystem_B2C(void) {
  InterfaceConfig config = DefaultInterfaceConfig();
  config.pOnTrace = LibraryLogWriter;
  return ZRI_Init(&config);
}

int ZRI_CALL ZRI_Start_B2C(void) { return ZRI_Start(); }

int ZRI_CALL ZRI_Stop_B2C(void) { return ZRI_Stop(); }

int ZRI_CALL ZRI_CleanUp_B2C(void) { return ZRI_Cleanup(); }

int ZRI_CALL ZRI_Open_B2C(const char* company, const char* serverAddr, int serverPort, int proxyType,
                          const char* proxyHost, int proxyPort, const char* proxyUser, const char* proxyPassword,
                          const char* loginCmd, char* loginAnswer) {
  if (company == nullptr || serverAddr == nullptr || loginCmd == nullptr || loginAnswer == nullptr) {
    return ZRI_ERR_ARGUMENT;
  }
  // The key cannot be derived from an empty name.
  if (company[0] == '\0') return ZRI_ERR_ARGUMENT;
  ConnectParams params{};
  // A text longer than its field is refused: cutting a host name would
  // connect somewhere else.
  if (!CopyField(serverAddr, params.servers[0].szHost, sizeof(params.servers[0].szHost)) ||
      !CopyField(proxyHost, params.szProxyHost, sizeof(params.szProxyHost)) ||
      !CopyField(proxyUser, params.szProxyUser, sizeof(params.szProxyUser)) ||
      !CopyField(proxyPassword, params.szProxyPassword, sizeof(params.szProxyPassword))) {
    return ZRI_ERR_ARGUMENT;
  }
  // Every open starts the key from zero, so that a retry after a failed open
  // derives the same key as the first attempt.
  ZRI_SetCompany(company);

  CSList fields;
  fields.Split(loginCmd, '|');
  CopyText(fields.GetBuff(6), g_szCustomer, kCustomerSize);

  params.nCurrent = 0;
  params.servers[0].nPort = serverPort;
  params.servers[1] = params.servers[0];
  params.servers[2] = params.servers[0];
  params.nProxyType = proxyType;
  params.nProxyPort = proxyPort;
  return ZRI_Open(0, &params, ProtocolNumber(Protocol::kLzoDesKeyChain), nullptr, 0, loginCmd, loginAnswer, nullptr, -2);
}

int ZRI_CALL ZRI_Close_B2C(void) {
  const int r = ZRI_Close(0);
  ForgetCompanyKey();
  return r;
}

int ZRI_CALL ZRI_SendToServer_B2C(const char* request, char* answer) {
  return ZRI_SendAndWaitAs(0, g_szCustomer, request, answer, nullptr, -2);
}

int ZRI_CALL ZRI_CheckPushDataArrival_B2C(void) { return ZRI_GetPushCount(); }

int ZRI_CALL ZRI_ReceivePushData_B2C(char* data, int* length) {
  if (data == nullptr || length == nullptr) return ZRI_ERR_ARGUMENT;
  int index = 0;
  return ZRI_ReceivePush(&index, data, length, nullptr, -2);
}

int ZRI_CALL ZRI_GetConnectionStatus_B2C(void) { return ZRI_GetStatus(0); }

int ZRI_CALL ZRI_GetErrorMessage_B2C(int code, char* buffer, int size) {
  if (const char* own = GetExportedLayerMessage(code)) {
    CopyText(own, buffer, size);
    return code;
  }
  return ZRI_GetErrorMessage(code, buffer, size);
}

}  // extern "C"
