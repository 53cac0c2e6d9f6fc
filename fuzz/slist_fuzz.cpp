// The field list on arbitrary text: Split, GetBuff, SetBuff and Join, and
// the one-scan readers beside them.
// Input: one byte that picks a field index and a cut position, then the text.
// Split must store every field non-empty and at most 4096 bytes; Join must
// write exactly JoinedSize bytes when they fit and stay inside its buffer
// when they do not; splitting the joined text again gives the same fields.
// FieldOf and ParseDecimalField read what GetBuff gives; RewriteFields
// writes what SetBuff and Join write, and refuses one byte less room.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/Text.h"
#include "connection/FieldList.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::vector<std::string> Fields(const CSList& list) {
  std::vector<std::string> fields;
  for (int i = 0; i < list.m_nCount; ++i) fields.emplace_back(list.GetBuff(i));
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);  // stops at a NUL when read as C text

  CSList list;
  Check(list.Split(text.c_str(), '|'));
  Check(list.m_nCount >= 1);
  for (const auto& field : Fields(list)) Check(!field.empty() && field.size() <= CSList::kFieldMax);
  Check(std::strcmp(list.GetBuff(-1), " ") == 0 && std::strcmp(list.GetBuff(list.m_nCount), " ") == 0);

  // Replace one field by a slice of the text, exactly as passed.
  const int index = control % (list.m_nCount + 1);  // one past the end changes nothing
  const std::string replacement = std::string(text.c_str()).substr(0, control);
  const auto before = Fields(list);
  for (int i = -1; i <= list.m_nCount; ++i) {
    Check(FieldOf(text.c_str(), i) == list.GetBuff(i));
    Check(ParseDecimalField(FieldOf(text.c_str(), i)) == ParseDecimal(list.GetBuff(i)));
  }
  bool overlong = false;  // a rewrite is given texts without such fields
  for (const char* p = text.c_str();;) {
    const size_t n = std::strcspn(p, "|");
    overlong = overlong || n > static_cast<size_t>(CSList::kFieldMax);
    if (p[n] == '\0') break;
    p += n + 1;
  }
  list.SetBuff(replacement.c_str(), index);
  const auto after = Fields(list);
  Check(after.size() == before.size());
  for (size_t i = 0; i < after.size(); ++i)
    Check(after[i] == (static_cast<int>(i) == index ? replacement : before[i]));

  // Join into exactly the room it asks for, then into too little room.
  const int needed = list.JoinedSize();
  Check(needed >= 1);
  std::vector<char> out(static_cast<size_t>(needed));
  Check(list.Join(out.data(), needed));
  Check(std::strlen(out.data()) + 1 == static_cast<size_t>(needed));
  if (needed > 1) {
    std::vector<char> small(static_cast<size_t>(needed - 1));
    Check(!list.Join(small.data(), needed - 1));
    Check(std::memchr(small.data(), 0, small.size()) != nullptr);
  }
  Check(!list.Join(nullptr, needed));

  if (!overlong) {
    std::vector<char> rewritten(static_cast<size_t>(needed) + 1, '#');
    int length = -1;
    Check(RewriteFields(text.c_str(), index, replacement.c_str(), rewritten.data(), needed, &length));
    Check(length + 1 == needed && std::strcmp(rewritten.data(), out.data()) == 0);
    Check(rewritten[static_cast<size_t>(needed)] == '#');
    if (needed > 1) {
      std::vector<char> tight(static_cast<size_t>(needed), '#');
      Check(!RewriteFields(text.c_str(), index, replacement.c_str(), tight.data(), needed - 1, &length));
      Check(tight[static_cast<size_t>(needed - 1)] == '#');
    }
  }

  // A joined text without empty or over-long fields and without '|' in
  // them splits back into the same fields.
  bool plain = true;
  for (const auto& field : after) plain = plain && !field.empty() && field.find('|') == std::string::npos;
  if (plain) {
    CSList again;
    Check(again.Split(out.data(), '|'));
    Check(Fields(again) == after);
  }
  return 0;
}
