// The list of '|'-separated fields of a packet text: split, read and replace
// a field by index, rebuild. Fields live in one owned buffer (inline for
// typical packets, on the heap beyond), so splitting allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

class CSList {
 public:
  // The longest field Split stores.
  static constexpr int kFieldMax = 4096;

  CSList();
  CSList(const CSList&) = delete;
  CSList& operator=(const CSList&) = delete;
  virtual ~CSList();

  // Replaces the content by the fields of text; an empty field is stored as
  // " ", a field is cut to 4096 bytes. False only when storage runs out.
  bool Split(const char* text, char delimiter) { return Split(text, delimiter, kFieldMax); }
  // The same with another field limit (a pushed packet is rebuilt whole).
  bool Split(const char* text, char delimiter, size_t fieldMax);
  // Appends a copy of text as the last field.
  bool AddBuff(const char* text);
  // The text of field index; " " when index is out of range. Valid until
  // the list changes.
  const char* GetBuff(int index) const;
  // Replaces field index by a copy of text, exactly as passed; an index out
  // of range changes nothing.
  void SetBuff(const char* text, int index);
  // Writes the fields with one '|' between neighbours into out, which has
  // room for capacity bytes. A result that does not fit gives the fixed
  // error text (cut to capacity) and false; null out or capacity < 1 writes
  // nothing and gives false.
  bool Join(char* out, int capacity) const;
  // Bytes Join needs for the result, its terminator included.
  int JoinedSize() const;
  void Clear();

  int m_nCount;

 private:
  struct Field {
    uint32_t nOffset;
    uint32_t nLength;
  };
  static constexpr int kInlineBytes = 8704;
  static constexpr int kInlineFields = 1024;

  bool Append(const char* text, size_t length);
  bool StoreBytes(const char* text, size_t length, uint32_t* offset);
  bool ReserveBytes(size_t extra);
  bool ReserveFields(int count);

  char* m_pBytes;
  size_t m_nBytesUsed;
  size_t m_nBytesCapacity;
  Field* m_pFields;
  int m_nFieldsCapacity;
  std::unique_ptr<char[]> m_heapBytes;
  std::unique_ptr<Field[]> m_heapFields;
  char m_inlineBytes[kInlineBytes];
  Field m_inlineFields[kInlineFields];
};

// One-scan forms of what a Split does, for the paths that run for every
// request and answer: the same bytes, without storing every field of a long
// text.

// Field index of text as GetBuff gives it after Split(text, '|'): " " when
// empty or absent, at most CSList::kFieldMax bytes. The scan stops at it.
std::string_view FieldOf(const char* text, int index);

// ParseDecimal of a field from FieldOf.
int ParseDecimalField(std::string_view field);

// Writes into out (room for capacity bytes) what Split(text, '|'),
// SetBuff(replacement, index) and Join(out, capacity) write: every empty
// field as " ", field index replaced by replacement as it is (when the text
// has that field). The text holds no field longer than CSList::kFieldMax.
// False when the result and its terminator do not fit capacity (out then
// holds a part of it); else *length is the result's length.
bool RewriteFields(const char* text, int index, const char* replacement, char* out, int capacity, int* length);

// Copies the bytes [from, end) of a '|' text into [out, limit), writing
// each empty field it ends as " ", as Join writes it after a Split.
// afterBar: whether from starts a field (the text's start or a byte after
// a delimiter). Stops early when the output is full. A text that ends with a
// delimiter ends with an empty field, whose " " is the caller's to write.
struct FieldCopyEnd {
  const char* from;  // the first byte not copied: end when all were
  char* out;         // where the output stops
  bool afterBar;     // the last byte copied was a delimiter (or none was and afterBar was given)
};
FieldCopyEnd CopySpacingEmptyFields(const char* from, const char* end, bool afterBar, char* out, char* limit);
