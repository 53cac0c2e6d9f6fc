/*
 * Routes packets to one process-wide sink, and writes and reads back the 50-byte field that heads
 * a package record. Requests, answers and pushes reach the sink as the caller's own pointer; a
 * login command is first copied into a stack buffer with its password masked, so that pointer is
 * valid only during the sink's call. Writing and parsing share one name table, so a kind survives
 * the round trip.
 */
#include "base/PacketLog.h"

#include <atomic>
#include <cstdio>
#include <cstring>


namespace {

std::atomic<PacketLogSink> g_sink{nullptr};

// Indexed by the value of PacketKind: a new kind needs its name at the same position and a higher
// kKindCount.
constexpr const char* kKindNames[] = {"login", "request", "answer", "push"};
constexpr int kKindCount = 4;
// Masking an empty password adds three characters, so logins of up to 8196 characters fit with
// their terminator.
constexpr int kLoginBufferSize = 8192 + 8;

// Field number of the password in a login command of this function.
int PasswordField(const char* text, int length) {
  // Field 3 read as a decimal number, as the connection reads it.
  int field = 0;
  int i = 0;
  // Fields count from 0, so the third '|' leads to field 3.
  while (i < length && field < 3) {
    if (text[i++] == '|') ++field;
  }
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  int function = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9' && function < 100000) function = function * 10 + (text[i++] - '0');
  return function == 61 ? 8 : 7;
}

}  // namespace

void SetPacketLogSink(PacketLogSink sink) { g_sink.store(sink); }

void LogPacket(PacketKind kind, int index, const char* text, int length) {
  // Loaded once, so the null test and the call use the same pointer.
  const PacketLogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr || text == nullptr || length < 0) return;
  if (kind != PacketKind::kLogin) {
    sink(kind, index, text, length);
    return;
  }
  char masked[kLoginBufferSize];
  const int maskedLength = MaskLoginPassword(text, length, masked, sizeof(masked));
  sink(kind, index, masked, maskedLength);
}

const char* PacketKindName(PacketKind kind) {
  const int k = static_cast<int>(kind);
  return k >= 0 && k < kKindCount ? kKindNames[k] : "?";
}

bool PacketKindFromName(const char* name, PacketKind* kind) {
  for (int k = 0; k < kKindCount; ++k) {
    if (std::strcmp(name, kKindNames[k]) == 0) {
      *kind = static_cast<PacketKind>(k);
      return true;
    }
  }
  return false;
}

void FormatPacketField(PacketKind kind, int index, int year, int month, int day, int hour, int minute, int second,
                       int micros, char out[kPacketFieldSize]) {
  // snprintf writes only one terminator; this zeroes the padding behind it.
  std::memset(out, 0, kPacketFieldSize);
  // At most 7 + 1 + 11 + 1 + 24 characters: the field always keeps a zero.
  std::snprintf(out, kPacketFieldSize, "%s %d %04d%02d%02d %02d:%02d:%02d.%06d", PacketKindName(kind), index, year,
                month, day, hour, minute, second, micros);
}

bool ParsePacketField(const char* field, int length, PacketFieldView* view) {
  if (field == nullptr || length < kPacketFieldSize) return false;
  const void* end = std::memchr(field, '\0', kPacketFieldSize);
  if (end == nullptr) return false;
  char text[kPacketFieldSize];
  std::memcpy(text, field, kPacketFieldSize);
  char kind[kPacketKindNameSize + 1] = {};
  int index = 0;
  char date[9] = {};
  char clock[16] = {};
  char rest = 0;
  // Exactly 4 conversions: a fifth means text follows the time.
  if (std::sscanf(text, "%8s %d %8[0-9] %15[0-9:.]%c", kind, &index, date, clock, &rest) != 4) return false;
  if (std::strlen(date) != 8 || std::strlen(clock) != 15) return false;
  if (!PacketKindFromName(kind, &view->kind)) return false;
  view->nIndex = index;
  std::snprintf(view->szTime, sizeof(view->szTime), "%s %s", date, clock);
  return true;
}

int MaskLoginPassword(const char* text, int length, char* out, int capacity) {
  if (out == nullptr || capacity < 1) return 0;
  const int password = PasswordField(text, length);
  int written = 0;
  int field = 0;
  const auto put = [&](char c) {
    if (written < capacity - 1) out[written++] = c;
  };
  for (int i = 0; i < length; ++i) {
    if (text[i] == '|') {
      ++field;
      put('|');
      // Written at the separator, so an empty password also shows *** and its length stays hidden.
      if (field == password) {
        for (const char c : {'*', '*', '*'}) put(c);
      }
      continue;
    }
    if (field != password) put(text[i]);
  }
  out[written] = '\0';
  return written;
}
