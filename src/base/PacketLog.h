// The packet log: with the LogPackets setting, every login command, request,
// answer and pushed packet is handed to one sink (the exported layer writes
// each as a package record of its log file). The connection layer reports
// packets with LogPacket, which costs one atomic load while no sink is set.
//
// A package record's data is a 50-byte field and the packet's bytes. The
// field is ASCII text padded with zero bytes:
//   "<kind> <connection index> <YYYYMMDD hh:mm:ss.uuuuuu>"
// kind: login (the login command, its password as ***), request, answer,
// push; the time is the local time the packet was sent or decoded.
//
// Thread rules: SetPacketLogSink while no connection runs; LogPacket from
// any thread; the sink must take calls from several threads at once.
#pragma once

#include <cstdint>

enum class PacketKind : int { kLogin, kRequest, kAnswer, kPush };

using PacketLogSink = void (*)(PacketKind kind, int index, const char* text, int length);

// Null: packets are not logged.
void SetPacketLogSink(PacketLogSink sink);
// Hands a packet to the sink, if one is set; a login command with its
// password replaced by ***.
void LogPacket(PacketKind kind, int index, const char* text, int length);

constexpr int kPacketFieldSize = 50;
// The longest kind name, with its terminator.
constexpr int kPacketKindNameSize = 8;

const char* PacketKindName(PacketKind kind);
// The kind of a name as PacketKindName gives it; false for any other text.
bool PacketKindFromName(const char* name, PacketKind* kind);

// The 50-byte field of a record of kind, index, time and microseconds.
void FormatPacketField(PacketKind kind, int index, int year, int month, int day, int hour, int minute, int second,
                       int micros, char out[kPacketFieldSize]);

// A package record's field read back. False when the bytes are no such
// field (another writer's package record).
struct PacketFieldView {
  PacketKind kind;
  int nIndex;
  char szTime[27];  // "YYYYMMDD hh:mm:ss.uuuuuu"
};
bool ParsePacketField(const char* field, int length, PacketFieldView* view);

// Copies a login command into out (capacity bytes, terminated), its
// password field replaced by ***: field 8 for function 61, else field 7.
// Returns the length written.
int MaskLoginPassword(const char* text, int length, char* out, int capacity);
