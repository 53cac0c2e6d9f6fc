/*
 * Turns the log header into the scrambled bytes kept in the file and back, judges a decoded
 * header, and supplies small helpers for timestamps, type titles and keys. The whole header is
 * XORed with its own salt, then the salt field is replaced by the salt XORed with the log key, so
 * reading goes key first, salt second, header last. Decoding does not judge its result;
 * CheckLogHeader does that on the decoded header, while CountSaltMismatches works on the stored
 * bytes.
 */
#include "support/LogFormat.h"

#include <cstring>

#include "base/Settings.h"
#include "base/Text.h"

const char kLogMagic[12] = "Velmaris";
const char kLogKind[12] = "Log file";

namespace {

// The salt field as stored: salt and its terminator XORed with the log key.
void ScrambleSalt(uint8_t bytes[kLogSaltSize + 1], const char* logKey) {
  const size_t keyLength = std::strlen(logKey);
  // An empty key leaves the salt as it is; going on would take i modulo zero.
  if (keyLength == 0) return;
  for (size_t i = 0; i < kLogSaltSize + 1; ++i) bytes[i] ^= static_cast<uint8_t>(logKey[i % keyLength]);
}

}  // namespace

// XOR undoes itself, so the same call scrambles and restores. At most the first 12 key bytes
// count, fewer when a terminator comes sooner. False means the data was left untouched.
bool LogXorBytes(void* data, int length, const char* key) {
  if (data == nullptr || length < 1 || key == nullptr || key[0] == '\0') return false;
  size_t n = 0;
  while (n < 12 && key[n] != '\0') ++n;
  auto* bytes = static_cast<uint8_t*>(data);
  size_t k = 0;  // i mod n, without a division per byte
  for (int i = 0; i < length; ++i) {
    bytes[i] ^= static_cast<uint8_t>(key[k]);
    if (++k == n) k = 0;
  }
  return true;
}

void EncodeLogHeader(const LogFileHeader& plain, const char* logKey, uint8_t out[kLogHeaderSize]) {
  std::memcpy(out, &plain, kLogHeaderSize);
  uint8_t salt[kLogSaltSize + 1];
  std::memcpy(salt, plain.szSalt, kLogSaltSize);
  salt[kLogSaltSize] = 0;
  // Must come before ScrambleSalt, which overwrites the plain salt in place.
  LogXorBytes(out, kLogHeaderSize, reinterpret_cast<const char*>(salt));
  ScrambleSalt(salt, logKey);
  std::memcpy(out + offsetof(LogFileHeader, szSalt), salt, kLogSaltSize);
}

bool DecodeLogHeader(const uint8_t stored[kLogHeaderSize], const char* logKey, LogFileHeader& out) {
  uint8_t salt[kLogSaltSize + 1];
  std::memcpy(salt, stored + offsetof(LogFileHeader, szSalt), kLogSaltSize);
  salt[kLogSaltSize] = 0;
  ScrambleSalt(salt, logKey);
  uint8_t plain[kLogHeaderSize];
  std::memcpy(plain, stored, kLogHeaderSize);
  // False when the recovered salt starts with a zero byte; out is still filled, with the bytes
  // outside the salt field as stored.
  const bool unscrambled = LogXorBytes(plain, kLogHeaderSize, reinterpret_cast<const char*>(salt));
  std::memcpy(plain + offsetof(LogFileHeader, szSalt), salt, kLogSaltSize);
  std::memcpy(&out, plain, kLogHeaderSize);
  // The stored enabled flags are ignored: every type starts enabled after a read.
  for (LogTypeEntry& entry : out.aTypes) entry.nEnabled = 1;
  return unscrambled;
}

LogHeaderCheck CheckLogHeader(const LogFileHeader& header) {
  // A data end inside the header would have records written over it.
  if (header.nFileSize < header.nDataEnd || header.nDataStart != kLogHeaderSize || header.nVersion != kLogVersion ||
      header.nDataEnd < header.nDataStart) {
    return LogHeaderCheck::kBadData;
  }
  // Compares all 12 bytes, so the zero padding after the text must match too.
  if (std::memcmp(header.szMagic, kLogMagic, sizeof(kLogMagic)) != 0 ||
      std::memcmp(header.szKind, kLogKind, sizeof(kLogKind)) != 0) {
    return LogHeaderCheck::kNotLogFile;
  }
  return LogHeaderCheck::kOk;
}

// Recovers the salt from the known magic and kind texts, then counts the positions where the salt
// unlocked with logKey differs. Returns -1, leaving firstDiffering alone, when the stored bytes
// fit no single salt.
int CountSaltMismatches(const uint8_t stored[kLogHeaderSize], const char* logKey, int& firstDiffering) {
  // Each salt position shows up two or three times in bytes 4 to 27, and
  // all must agree.
  constexpr int kSaltLength = kLogSaltSize - 1;
  int salt[kSaltLength];
  for (int& s : salt) s = -1;
  uint8_t known[24];
  std::memcpy(known, kLogMagic, 12);
  std::memcpy(known + 12, kLogKind, 12);
  for (int i = 4; i < 28; ++i) {
    // With salt character 'A' (65), the 'V' (86) at byte 4 is stored as 23, and 23 ^ 86 gives 65
    // back.
    const int value = stored[i] ^ known[i - 4];
    int& slot = salt[i % kSaltLength];
    if (value < 32 || value > 121) return -1;
    if (slot >= 0 && slot != value) return -1;
    slot = value;
  }
  uint8_t withKey[kLogSaltSize + 1];
  std::memcpy(withKey, stored + offsetof(LogFileHeader, szSalt), kLogSaltSize);
  withKey[kLogSaltSize] = 0;
  ScrambleSalt(withKey, logKey);
  int mismatches = 0;
  firstDiffering = -1;
  for (int j = 0; j < kSaltLength; ++j) {
    if (withKey[j] == salt[j]) continue;
    if (mismatches++ == 0) firstDiffering = j;
  }
  return mismatches;
}

bool LogHeaderWrittenWithOtherKey(const uint8_t stored[kLogHeaderSize], const char* logKey) {
  int first = -1;
  // A single mismatch does not count as another key, nor does the -1 for an inconsistent header.
  return CountSaltMismatches(stored, logKey, first) >= 2;
}

void FormatLogTimestamp(int year, int month, int day, int hour, int minute, int second,
                        char out[kLogTimestampSize]) {
  // "%04d%02d%02d %02d:%02d:%02d", each field held to its width
  auto put = [](char* at, int value, int width) {
    unsigned v = static_cast<unsigned>(value < 0 ? -value : value);
    // Fills from the right and drops higher digits: 7 in width 2 gives "07", 123 gives "23".
    for (int i = width - 1; i >= 0; --i, v /= 10) at[i] = static_cast<char>('0' + v % 10);
  };
  put(out, year, 4);
  put(out + 4, month, 2);
  put(out + 6, day, 2);
  out[8] = ' ';
  put(out + 9, hour, 2);
  out[11] = ':';
  put(out + 12, minute, 2);
  out[14] = ':';
  put(out + 15, second, 2);
  out[17] = '\0';
}

bool FindLogTypeTitle(const LogFileHeader& header, int16_t id, char out[kLogTitleSize + 1]) {
  out[0] = '\0';
  // Clamped so that a count read from a file cannot lead past aTypes.
  const int used = header.nTypeCount < 0 ? 0 : (header.nTypeCount > kLogTypeSlots ? kLogTypeSlots : header.nTypeCount);
  for (int i = 0; i < used; ++i) {
    const LogTypeEntry& entry = header.aTypes[i];
    if (entry.nId != id) continue;
    std::memcpy(out, entry.szTitle, kLogTitleSize);
    // A title may fill its whole field without a terminator.
    out[kLogTitleSize] = '\0';
    return true;
  }
  return false;
}

const char* SaltKey(const LogFileHeader& header, char out[kLogSaltSize + 1]) {
  std::memcpy(out, header.szSalt, kLogSaltSize);
  out[kLogSaltSize] = '\0';
  return out;
}

void StoreKey(const char* logKey, char* out, size_t capacity) {
  const char* key = (logKey != nullptr && logKey[0] != '\0') ? logKey : kDefaultLogKey;
  CopyText(key, out, static_cast<int>(capacity));
}

bool IsDigits(const char* text, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // A terminator is no digit, so a text shorter than count ends the scan with false; a count of
    // 0 gives true.
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}
