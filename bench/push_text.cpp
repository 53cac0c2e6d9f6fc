// The host's form of a pushed packet's text (RebuildPushText) on a text
// like the push benchmark's (a few fields, one long) and on a text like a
// quote (many short fields, some of them empty), beside a plain copy of
// the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "connection/PushText.h"

namespace {

std::string LongFieldText() {
  std::string text = "B|||12345|1|push";
  text.append(200 - text.size(), 'x');
  return text;
}

std::string QuoteText() {
  std::string text = "B|||12345|IF2612";
  for (int i = 0; i < 36; ++i) {
    text += '|';
    if (i % 7 != 3) text.append(std::to_string(3800 + i * 13)).append(".2");
  }
  return text;
}

void Rebuild(benchmark::State& state, const std::string& text) {
  static char out[kPushTextMax + 1];
  for (auto _ : state) {
    benchmark::DoNotOptimize(RebuildPushText(text.c_str(), out, kPushTextMax));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void Copy(benchmark::State& state, const std::string& text) {
  static char out[kPushTextMax + 1];
  for (auto _ : state) {
    std::memcpy(out, text.c_str(), text.size() + 1);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_RebuildLongField(benchmark::State& state) { Rebuild(state, LongFieldText()); }
void BM_RebuildQuote(benchmark::State& state) { Rebuild(state, QuoteText()); }
void BM_CopyLongField(benchmark::State& state) { Copy(state, LongFieldText()); }
void BM_CopyQuote(benchmark::State& state) { Copy(state, QuoteText()); }

BENCHMARK(BM_RebuildLongField);
BENCHMARK(BM_CopyLongField);
BENCHMARK(BM_RebuildQuote);
BENCHMARK(BM_CopyQuote);

}  // namespace

BENCHMARK_MAIN();
