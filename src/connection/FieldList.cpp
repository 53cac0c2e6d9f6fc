#include "connection/FieldList.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "base/Text.h"

namespace {

const char kEmptyField[] = " ";

// Whether p points into [begin, begin + length), in the total pointer order
// (p may belong to any object).
bool PointsInto(const char* p, const char* begin, size_t length) {
  const std::less<const char*> before;
  return !before(p, begin) && before(p, begin + length);
}
// Written in place of a result that cannot be built.
const char kJoinFailure[] = "R|||N|CSList 类GetBuff 系统异常";

}  // namespace

CSList::CSList()
    : m_nCount(0),
      m_pBytes(m_inlineBytes),
      m_nBytesUsed(0),
      m_nBytesCapacity(kInlineBytes),
      m_pFields(m_inlineFields),
      m_nFieldsCapacity(kInlineFields) {}

CSList::~CSList() = default;

void CSList::Clear() {
  m_nCount = 0;
  m_nBytesUsed = 0;
}

bool CSList::ReserveBytes(size_t extra) {
  if (extra > 0xFFFFFFFFu - m_nBytesUsed) return false;
  const size_t needed = m_nBytesUsed + extra;
  if (needed <= m_nBytesCapacity) return true;
  const size_t capacity = std::max(needed, m_nBytesCapacity * 2);
  std::unique_ptr<char[]> bytes(new (std::nothrow) char[capacity]);
  if (!bytes) return false;
  if (m_nBytesUsed > 0) std::memcpy(bytes.get(), m_pBytes, m_nBytesUsed);
  m_heapBytes = std::move(bytes);
  m_pBytes = m_heapBytes.get();
  m_nBytesCapacity = capacity;
  return true;
}

bool CSList::ReserveFields(int count) {
  if (count <= m_nFieldsCapacity) return true;
  const int capacity = std::max(count, m_nFieldsCapacity * 2);
  std::unique_ptr<Field[]> fields(new (std::nothrow) Field[static_cast<size_t>(capacity)]);
  if (!fields) return false;
  if (m_nCount > 0) std::memcpy(fields.get(), m_pFields, sizeof(Field) * static_cast<size_t>(m_nCount));
  m_heapFields = std::move(fields);
  m_pFields = m_heapFields.get();
  m_nFieldsCapacity = capacity;
  return true;
}

bool CSList::StoreBytes(const char* text, size_t length, uint32_t* offset) {
  // The text may be one of our own fields: find it again after a move.
  const bool own = PointsInto(text, m_pBytes, m_nBytesUsed);
  const size_t ownOffset = own ? static_cast<size_t>(text - m_pBytes) : 0;
  if (!ReserveBytes(length + 1)) return false;
  if (own) text = m_pBytes + ownOffset;
  char* destination = m_pBytes + m_nBytesUsed;
  if (length > 0) std::memmove(destination, text, length);
  destination[length] = '\0';
  *offset = static_cast<uint32_t>(m_nBytesUsed);
  m_nBytesUsed += length + 1;
  return true;
}

bool CSList::Append(const char* text, size_t length) {
  if (m_nCount == 0x7FFFFFFF || !ReserveFields(m_nCount + 1)) return false;
  uint32_t offset = 0;
  if (!StoreBytes(text, length, &offset)) return false;
  m_pFields[m_nCount] = Field{offset, static_cast<uint32_t>(length)};
  ++m_nCount;
  return true;
}

bool CSList::AddBuff(const char* text) {
  if (text == nullptr) text = "";
  return Append(text, std::strlen(text));
}

bool CSList::Split(const char* text, char delimiter, size_t fieldMax) {
  if (text != nullptr && PointsInto(text, m_pBytes, m_nBytesUsed)) {
    // One of our own fields: keep a copy, Clear gives its storage away.
    std::string copy;
    try {
      copy = text;
    } catch (const std::bad_alloc&) {
      Clear();
      return false;
    }
    return Split(copy.c_str(), delimiter, fieldMax);
  }
  Clear();
  if (text == nullptr) return false;
  const size_t n = std::strlen(text);
  // Room for every field up front: a field never takes more bytes than its
  // source, and an empty one takes " ", each plus its terminator.
  size_t delimiters = 0;
  for (const char* p = text; (p = static_cast<const char*>(std::memchr(p, delimiter, n - (p - text)))) != nullptr;
       ++p) {
    ++delimiters;
  }
  if (delimiters >= 0x7FFFFFFF || !ReserveFields(static_cast<int>(delimiters) + 1) ||
      !ReserveBytes(n + delimiters + 2)) {
    return false;
  }
  auto appendField = [this, fieldMax](const char* begin, size_t length) {
    if (length == 0) return Append(kEmptyField, 1);
    return Append(begin, std::min(length, fieldMax));
  };
  size_t start = 0;
  while (start <= n) {
    const char* found = static_cast<const char*>(std::memchr(text + start, delimiter, n - start));
    const size_t end = found != nullptr ? static_cast<size_t>(found - text) : n;
    if (!appendField(text + start, end - start)) return false;
    start = end + 1;
  }
  return true;
}

const char* CSList::GetBuff(int index) const {
  if (index < 0 || index >= m_nCount) return kEmptyField;
  return m_pBytes + m_pFields[index].nOffset;
}

void CSList::SetBuff(const char* text, int index) {
  if (index < 0 || index >= m_nCount) return;
  if (text == nullptr) text = "";
  const size_t length = std::strlen(text);
  Field& field = m_pFields[index];
  if (length <= field.nLength) {
    // Fits in place of the old text.
    std::memmove(m_pBytes + field.nOffset, text, length);
    m_pBytes[field.nOffset + length] = '\0';
    field.nLength = static_cast<uint32_t>(length);
    return;
  }
  uint32_t offset = 0;
  if (!StoreBytes(text, length, &offset)) return;
  field = Field{offset, static_cast<uint32_t>(length)};
}

int CSList::JoinedSize() const {
  size_t size = 1;
  for (int i = 0; i < m_nCount; ++i) size += m_pFields[i].nLength;
  if (m_nCount > 1) size += static_cast<size_t>(m_nCount) - 1;
  return size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(size);
}

bool CSList::Join(char* out, int capacity) const {
  if (out == nullptr || capacity < 1) return false;
  if (JoinedSize() > capacity) {
    CopyText(kJoinFailure, out, capacity);
    return false;
  }
  char* p = out;
  for (int i = 0; i < m_nCount; ++i) {
    if (i > 0) *p++ = '|';
    const Field& field = m_pFields[i];
    std::memcpy(p, m_pBytes + field.nOffset, field.nLength);
    p += field.nLength;
  }
  *p = '\0';
  return true;
}
