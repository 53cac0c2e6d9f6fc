#include "base/ResultCodes.h"

#include "ZRInterM.h"
#include "base/ResultCodeTable.h"
#include "base/Text.h"

namespace {

// This translation unit is compiled with a GBK execution character set.
constexpr const char* kUnknownMessage = "[ZRI]失败.";

}  // namespace

const char* GetResultMessage(int code) {
  const ResultCodeEntry* entry = FindResultCode(code);
  // The exported layer answers its own codes before the core is asked.
  if (entry == nullptr || entry->bExportedLayer) return kUnknownMessage;
  return entry->pszMessage;
}

const char* GetExportedLayerMessage(int code) {
  const ResultCodeEntry* entry = FindResultCode(code);
  return entry != nullptr && entry->bExportedLayer ? entry->pszMessage : nullptr;
}

extern "C" int ZRI_CALL ZRI_GetErrorMessage(int code, char* buffer, int size) {
  CopyText(GetResultMessage(code), buffer, size);
  return code;
}
