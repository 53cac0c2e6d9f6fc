#include "connection/PushText.h"

#include <charconv>
#include <cstring>

#include "base/Text.h"

namespace {

// Appends bytes to a fixed output, dropping what passes its end.
class CBoundedWriter {
 public:
  CBoundedWriter(char* out, int capacity) : m_pOut(out), m_nCapacity(capacity) {}

  void Write(const char* bytes, int n) {
    const int room = m_nCapacity - m_nLength;
    if (n > room) n = room;
    if (n <= 0) return;
    std::memcpy(m_pOut + m_nLength, bytes, static_cast<size_t>(n));
    m_nLength += n;
  }
  void Put(char c) {
    if (m_nLength < m_nCapacity) m_pOut[m_nLength++] = c;
  }
  bool Full() const { return m_nLength >= m_nCapacity; }
  int Finish() {
    m_pOut[m_nLength] = '\0';
    return m_nLength;
  }

 private:
  char* m_pOut;
  int m_nCapacity;
  int m_nLength = 0;
};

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
    } else if (fieldEnd == field) {
      writer.Put(' ');
    } else {
      writer.Write(field, static_cast<int>(fieldEnd - field));
    }
    if (bar == nullptr) break;
    field = bar + 1;
  }
  return writer.Finish();
}
