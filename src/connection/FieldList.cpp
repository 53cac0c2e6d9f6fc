#include "connection/FieldList.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "base/Text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The delimiters of a text and its empty fields (a delimiter at the start,
// behind another one or at the end, and an empty text).
struct DelimiterCount {
  size_t delimiters;
  size_t empty;
};

// The set bits of a 16-bit mask, without a population-count instruction
// (which the baseline x86-64 lacks: std::popcount becomes a library call).
constexpr size_t CountBits16(unsigned v) {
  v = v - ((v >> 1) & 0x5555u);
  v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
  v = (v + (v >> 4)) & 0x0F0Fu;
  return (v + (v >> 8)) & 0x1Fu;
}
static_assert(CountBits16(0) == 0 && CountBits16(0xFFFF) == 16 && CountBits16(0x8421) == 4);

DelimiterCount CountDelimiters(const char* text, size_t n, char delimiter) {
  DelimiterCount count{0, 0};
  bool afterBar = true;  // the start begins a field
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i bar = _mm_set1_epi8(delimiter);
  for (; i + 16 <= n; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
    const auto bars = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, bar)));
    count.delimiters += CountBits16(bars);
    count.empty += CountBits16(bars & ((bars << 1) | (afterBar ? 1u : 0u)));
    afterBar = (bars & 0x8000u) != 0;
  }
#endif
  for (; i < n; ++i) {
    const bool isBar = text[i] == delimiter;
    if (isBar) {
      ++count.delimiters;
      if (afterBar) ++count.empty;
    }
    afterBar = isBar;
  }
  if (afterBar) ++count.empty;  // the last field is empty
  return count;
}

// Where a copy of fields stands: the next byte of the text, its end, the
// next byte of the output, its end, and whether the byte before the next
// one (or the start) is a delimiter. Plain pointers of its own, not those of
// a caller's writer object: a store through a char pointer could change any
// member of that object, so the compiler would reload them at each one.
struct FieldCopy {
  const char* p;
  const char* end;
  char* o;
  char* limit;
  bool afterBar;

  // One byte; false once the output is full. A delimiter right after a
  // delimiter ends an empty field, written as " ".
  bool CopyByte() {
    const char c = *p++;
    if (c == '|' && afterBar) {
      *o++ = ' ';
      if (o == limit) {
        --p;  // the delimiter is not copied
        return false;
      }
    }
    *o++ = c;
    afterBar = c == '|';
    return o < limit;
  }

  // The bytes up to the next delimiter in one copy, then the delimiter;
  // false once the text has ended or the output is full.
  bool CopySpan() {
    const auto* bar = static_cast<const char*>(std::memchr(p, '|', static_cast<size_t>(end - p)));
    const char* const spanEnd = bar != nullptr ? bar : end;
    const auto n = static_cast<size_t>(spanEnd - p);
    const auto room = static_cast<size_t>(limit - o);
    if (n > room) {
      std::memcpy(o, p, room);
      p += room;
      o = limit;
      return false;
    }
    std::memcpy(o, p, n);
    o += n;
    p = spanEnd;
    if (n > 0) afterBar = false;
    return bar != nullptr && o < limit && CopyByte();
  }

#if defined(__SSE2__)
  // Sixteen bytes at once while no empty field ends among them (most texts
  // have long runs of such bytes); the sixteen one by one where one does.
  void CopyChunks() {
    constexpr int kChunk = 16;
    const __m128i bar = _mm_set1_epi8('|');
    while (end - p >= kChunk && limit - o >= kChunk) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const auto bars = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, bar)));
      // A delimiter at byte i after one at i - 1 (or the byte before the
      // chunk, for byte 0) ends an empty field.
      if ((bars & ((bars << 1) | (afterBar ? 1u : 0u))) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), chunk);
        o += kChunk;
        p += kChunk;
        afterBar = (bars & 0x8000u) != 0;
        continue;
      }
      for (const char* const stop = p + kChunk; p < stop;) {
        if (!CopyByte()) return;
      }
    }
  }
#endif
};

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
  const DelimiterCount count = CountDelimiters(text, n, delimiter);
  // The text is copied whole, each delimiter becoming its field's
  // terminator; an empty field takes " " behind the copy, a field longer
  // than fieldMax a terminator at its cut.
  if (count.delimiters >= 0x7FFFFFFF || !ReserveFields(static_cast<int>(count.delimiters) + 1) ||
      !ReserveBytes(n + 1 + 2 * count.empty)) {
    return false;
  }
  char* const bytes = m_pBytes;
  std::memcpy(bytes, text, n + 1);
  size_t emptyAt = n + 1;
  size_t start = 0;
  // The field from start to the delimiter (or the end) at end.
  auto takeField = [&](size_t end) {
    size_t length = end - start;
    size_t offset = start;
    if (length == 0) {
      bytes[emptyAt] = kEmptyField[0];
      offset = emptyAt;
      length = 1;
      emptyAt += 2;
    } else if (length > fieldMax) {
      length = fieldMax;
    }
    bytes[offset + length] = '\0';
    m_pFields[m_nCount++] = Field{static_cast<uint32_t>(offset), static_cast<uint32_t>(length)};
    start = end + 1;
  };
  // The delimiters are found in the source, sixteen bytes at a time where
  // the machine can.
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i bar = _mm_set1_epi8(delimiter);
  for (; i + 16 <= n; i += 16) {
    auto bars = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i)), bar)));
    for (; bars != 0; bars &= bars - 1) takeField(i + static_cast<size_t>(std::countr_zero(bars)));
  }
#endif
  for (; i < n; ++i) {
    if (text[i] == delimiter) takeField(i);
  }
  takeField(n);
  m_nBytesUsed = emptyAt;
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

FieldCopyEnd CopySpacingEmptyFields(const char* from, const char* end, bool afterBar, char* out, char* limit) {
  FieldCopy copy{from, end, out, limit, afterBar};
  if (copy.o < copy.limit) {
#if defined(__SSE2__)
    copy.CopyChunks();
#endif
    while (copy.p < copy.end && copy.o < copy.limit && copy.CopySpan()) {
    }
  }
  return {copy.p, copy.o, copy.afterBar};
}

std::string_view FieldOf(const char* text, int index) {
  if (text == nullptr || index < 0) return kEmptyField;
  const char* field = text;
  for (int i = 0; i < index; ++i) {
    const char* const bar = std::strchr(field, '|');
    if (bar == nullptr) return kEmptyField;
    field = bar + 1;
  }
  const size_t length = std::strcspn(field, "|");
  if (length == 0) return kEmptyField;
  return {field, std::min(length, static_cast<size_t>(CSList::kFieldMax))};
}

int ParseDecimalField(std::string_view field) {
  // A field shorter than the cut ends at a delimiter or the text's end,
  // where the parse stops as well.
  if (field.size() < static_cast<size_t>(CSList::kFieldMax)) return ParseDecimal(field.data());
  char copy[CSList::kFieldMax + 1];
  std::memcpy(copy, field.data(), field.size());
  copy[field.size()] = '\0';
  return ParseDecimal(copy);
}

bool RewriteFields(const char* text, int index, const char* replacement, char* out, int capacity, int* length) {
  if (text == nullptr || out == nullptr || capacity < 1) return false;
  const char* const end = text + std::strlen(text);
  char* const limit = out + (capacity - 1);  // the terminator's byte stays free
  // The start of field index, when the text has it.
  const char* field = text;
  for (int i = 0; i < index && field != nullptr; ++i) {
    const auto* bar = static_cast<const char*>(std::memchr(field, '|', static_cast<size_t>(end - field)));
    field = bar != nullptr ? bar + 1 : nullptr;
  }
  FieldCopyEnd copy{text, out, true};
  if (field != nullptr && index >= 0) {
    copy = CopySpacingEmptyFields(text, field, true, out, limit);
    if (copy.from != field) return false;
    const size_t n = replacement != nullptr ? std::strlen(replacement) : 0;
    if (n > static_cast<size_t>(limit - copy.out)) return false;
    if (n > 0) std::memcpy(copy.out, replacement, n);
    const auto* bar = static_cast<const char*>(std::memchr(field, '|', static_cast<size_t>(end - field)));
    copy = CopySpacingEmptyFields(bar != nullptr ? bar : end, end, false, copy.out + n, limit);
  } else {
    copy = CopySpacingEmptyFields(text, end, true, out, limit);
  }
  if (copy.from != end) return false;
  if (copy.afterBar) {
    if (copy.out == limit) return false;
    *copy.out++ = ' ';
  }
  *copy.out = '\0';
  *length = static_cast<int>(copy.out - out);
  return true;
}
