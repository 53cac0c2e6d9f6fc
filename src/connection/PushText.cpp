#include "connection/PushText.h"

#include <charconv>
#include <cstring>

#include "base/Bytes.h"
#include "base/Text.h"
#include "connection/FieldList.h"

namespace {

// Appends bytes to a fixed output, dropping what passes its end.
class CBoundedWriter {
 public:
  CBoundedWriter(char* out, int capacity) : m_pOut(out), m_pLimit(out + capacity), m_pAt(out) {}

  void Write(const char* bytes, int n) {
    const int room = static_cast<int>(m_pLimit - m_pAt);
    if (n > room) n = room;
    if (n <= 0) return;
    std::memcpy(m_pAt, bytes, static_cast<size_t>(n));
    m_pAt += n;
  }
  void Put(char c) {
    if (m_pAt < m_pLimit) *m_pAt++ = c;
  }
  bool Full() const { return m_pAt >= m_pLimit; }
  // For a caller that writes through its own pointer: where the output
  // stands, where it ends, and where the caller left it.
  char* At() const { return m_pAt; }
  char* Limit() const { return m_pLimit; }
  void MoveTo(char* at) { m_pAt = at; }
  int Finish() {
    *m_pAt = '\0';
    return static_cast<int>(m_pAt - m_pOut);
  }

 private:
  char* m_pOut;
  char* m_pLimit;
  char* m_pAt;
};

// Copies the fields behind field 3, from just after its delimiter to the
// end of the text, writing each empty field as " ".
void CopyRemainingFields(const char* text, const char* end, CBoundedWriter& writer) {
  FieldCopyEnd copy = CopySpacingEmptyFields(text, end, true, writer.At(), writer.Limit());
  // A text that ends with a delimiter ends with an empty field.
  if (copy.from == end && copy.afterBar && copy.out < writer.Limit()) *copy.out++ = ' ';
  writer.MoveTo(copy.out);
}

}  // namespace

int RebuildPushText(const char* text, char* out, int maxLength) {
  CBoundedWriter writer(out, maxLength < 0 ? 0 : maxLength);
  const char* const end = text + std::strlen(text);
  const char* field = text;
  // Whether a text has four fields or more shows only once its third
  // delimiter is found; field 3 is raised from then on.
  for (int index = 0; !writer.Full(); ++index) {
    const auto* bar = static_cast<const char*>(std::memchr(field, '|', static_cast<size_t>(end - field)));
    const char* const fieldEnd = bar != nullptr ? bar : end;
    if (index > 0) writer.Put('|');
    if (index == 3) {
      // An empty field reads as " ", which parses as 0 like the field's own
      // bytes do: the parse stops at the delimiter.
      char number[24];
      const long long raised = static_cast<long long>(ParseDecimal(field)) + 1000;
      const std::to_chars_result r = std::to_chars(number, number + sizeof(number), raised);
      writer.Write(number, static_cast<int>(r.ptr - number));
      if (bar != nullptr) {
        writer.Put('|');
        CopyRemainingFields(bar + 1, end, writer);
      }
      break;
    }
    if (fieldEnd == field) {
      writer.Put(' ');
    } else {
      writer.Write(field, static_cast<int>(fieldEnd - field));
    }
    if (bar == nullptr) break;
    field = bar + 1;
  }
  return writer.Finish();
}

int MakePushRecord(const char* text, int length, int32_t index, char* out) {
  if (length < 0) length = 0;
  if (length > kPushTextMax) length = kPushTextMax;
  CopyBytes(out, text, static_cast<size_t>(length));
  out[length] = '\0';
  const auto value = static_cast<uint32_t>(index);
  for (int i = 0; i < 4; ++i) out[length + 1 + i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
  return length + 5;
}

int ReadPushRecord(char* record, int length, char* text, int32_t* index) {
  if (length < 5) {
    text[0] = '\0';
    *index = 0;
    return 0;
  }
  const auto* tail = reinterpret_cast<const uint8_t*>(record + length - 4);
  *index = static_cast<int32_t>(static_cast<uint32_t>(tail[0]) | (static_cast<uint32_t>(tail[1]) << 8) |
                                (static_cast<uint32_t>(tail[2]) << 16) | (static_cast<uint32_t>(tail[3]) << 24));
  record[length - 5] = '\0';
  return RebuildPushText(record, text, kPushTextMax);
}

