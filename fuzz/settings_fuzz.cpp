// The settings file parser on arbitrary text (an exact-size copy without a
// terminator, so a read past the length is caught). Every pair it reports
// must be a trimmed, non-empty key without '=' and a trimmed value, both
// taken from one line of the input; applying the pairs must leave every
// setting a terminated text within its width and the log key usable.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/Settings.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool Terminated(const char* field, size_t width) { return std::memchr(field, 0, width) != nullptr; }

struct Context {
  const std::string* input;
  ClientSettings settings;
  int pairs = 0;
};

void OnPair(const char* key, const char* value, int line, void* ctx) {
  auto& c = *static_cast<Context*>(ctx);
  ++c.pairs;
  Check(line >= c.pairs);
  if (key == nullptr) return;  // a line that is no setting
  const size_t k = std::strlen(key);
  const size_t v = std::strlen(value);
  Check(k > 0 && std::strchr(key, '=') == nullptr);
  Check(!IsBlank(key[0]) && !IsBlank(key[k - 1]));
  Check(v == 0 || (!IsBlank(value[0]) && !IsBlank(value[v - 1])));
  Check(c.input->find(key) != std::string::npos && c.input->find(value) != std::string::npos);
  char why[512];
  const SettingApplied applied = ApplySetting(c.settings, key, value, why, sizeof(why));
  Check(applied == SettingApplied::kApplied ? why[0] == '\0' : (why[0] != '\0' && std::memchr(why, 0, sizeof(why))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<char> text(data, data + size);
  Context c;
  c.input = &input;
  c.settings = DefaultClientSettings();
  ParseSettingsText(text.data(), text.size(), OnPair, &c);

  size_t lines = 1;
  for (char ch : input) lines += ch == '\n';
  Check(static_cast<size_t>(c.pairs) <= lines);
  const ClientSettings& s = c.settings;
  Check(Terminated(s.szDllId1, sizeof(s.szDllId1)) && Terminated(s.szDllId2, sizeof(s.szDllId2)));
  Check(Terminated(s.szOrderType, sizeof(s.szOrderType)) && Terminated(s.szLogDir, sizeof(s.szLogDir)));
  Check(Terminated(s.szLogKey, sizeof(s.szLogKey)));
  const size_t key = std::strlen(s.szLogKey);
  Check(key >= 1 && key <= 9);
  Check(s.nSpinWaitUs >= 0 && s.nSpinWaitUs <= 100000);
  Check(s.nPushWaitUs >= 0 && s.nPushWaitUs <= 1000000);
  return 0;
}
