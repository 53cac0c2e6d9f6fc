// Codec speed side by side with libcrypto's DES on the same machine, and the
// framing overhead of Encode + Decode over the raw work they do. Prints the
// ratios after the usual table.

#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <lzo/lzo1x.h>
#include <openssl/des.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "codec/Crc16.h"
#include "codec/Des.h"
#include "codec/Frame.h"
#include "codec/PacketCodec.h"
#include "common/AllocCounter.h"

namespace {

// PrintRatios builds names such as "BM_Encrypt/200" from these sizes. They have to match the Arg
// values registered for the whole-body benchmarks, because a name with no recorded time drops its
// ratio line without a message.
const int kBodySizes[] = {200, 1024, 8192};

// Other work on the machine only ever adds time, so with repetitions the
// fastest run is the fairest figure for both sides of a ratio.
double FastestRun(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Starting key on both sides of the DES comparisons. Benchmarks that vary the key work on a copy,
// so each of them begins with the same sequence of keys.
uint8_t g_key[8] = {'1', '3', '5', '7', '2', '4', '6', '8'};

// Varies the key between iterations so no schedule is computed only once.
inline void NextKey(uint8_t* key) {
  // DES ignores the lowest bit of each key byte (parity), so a step of 1 could leave the schedule
  // unchanged, while 2 always alters a bit that counts. From the starting key, byte 7 goes from
  // 0x38 to 0x3A and byte 3 becomes 0x37 ^ 0x3A = 0x0D.
  key[7] = static_cast<uint8_t>(key[7] + 2);
  key[3] ^= key[7];
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (auto& b : v) {
    // A linear congruential sequence with a fixed seed, so each run works on the same bytes. Bits
    // 16 to 23 are taken because the low bits of such a generator repeat after a short period.
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

// A request-like text of n bytes: '|'-separated fields with varying numbers.
std::string TextPayload(size_t n) {
  std::string s;
  uint32_t x = 777;
  // Whole records are appended until the text is at least n long, then resize cuts the last one,
  // so the text may end in the middle of a field. The contract number stays within 2601 to 2612.
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s += "A|" + std::to_string(x % 100000) + "|" + std::to_string((x >> 8) % 1000) + "|1001|IF" +
         std::to_string(2601 + (x >> 4) % 12) + "|" + std::to_string((x >> 12) % 5000) + ".2|0|";
  }
  s.resize(n);
  return s;
}

// ---- Single blocks ---------------------------------------------------------

template <void (*kCrypt)(uint8_t*)>
void OneBlock(benchmark::State& state) {
  // The block functions take no key argument, so the key has to be set before the loop. The block
  // is transformed in place and each call starts from the previous result, so the calls cannot
  // overlap and the time is that of a chain of dependent blocks.
  DesSetKey(g_key);
  uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    kCrypt(block);
    benchmark::DoNotOptimize(block);
  }
}

void BM_DesEncryptBlock(benchmark::State& state) { OneBlock<DesEncryptBlock>(state); }
// With repetitions the library adds an aggregate named "min", computed by FastestRun.
// RatioReporter looks for exactly that name, so a benchmark registered without it would be judged
// by a single repetition.
BENCHMARK(BM_DesEncryptBlock)->ComputeStatistics("min", FastestRun);

void BM_DesDecryptBlock(benchmark::State& state) { OneBlock<DesDecryptBlock>(state); }
BENCHMARK(BM_DesDecryptBlock)->ComputeStatistics("min", FastestRun);

// DES_encrypt2 runs the rounds without the initial and final permutations, which makes it a
// stricter yardstick than DES_ecb_encrypt. The two words hold the bytes 1 to 8 as a little-endian
// load would give them, the same block as in OneBlock.
void BM_OpenSSL_DES_encrypt2(benchmark::State& state) {
  DES_key_schedule ks;
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(g_key), &ks);
  DES_LONG data[2] = {0x04030201u, 0x08070605u};
  for (auto _ : state) {
    DES_encrypt2(data, &ks, DES_ENCRYPT);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_OpenSSL_DES_encrypt2)->ComputeStatistics("min", FastestRun);

// The complete libcrypto block operation, with both permutations and the conversion between bytes
// and words. It also works in place, so its calls form a dependent chain as in the other block
// benchmarks.
void BM_OpenSSL_DES_ecb_encrypt(benchmark::State& state) {
  DES_key_schedule ks;
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(g_key), &ks);
  DES_cblock block = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    DES_ecb_encrypt(&block, &block, &ks, DES_ENCRYPT);
    benchmark::DoNotOptimize(block);
  }
}
BENCHMARK(BM_OpenSSL_DES_ecb_encrypt)->ComputeStatistics("min", FastestRun);

// ---- Key schedules ---------------------------------------------------------

void BM_DesSetKey(benchmark::State& state) {
  uint8_t key[8];
  std::memcpy(key, g_key, 8);
  for (auto _ : state) {
    NextKey(key);
    DesSetKey(key);
    // DesSetKey leaves its schedule where this function cannot name it. The clobber makes the
    // compiler assume that memory is read, so the stores have to be carried out.
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DesSetKey)->ComputeStatistics("min", FastestRun);

void BM_OpenSSL_DES_set_key_unchecked(benchmark::State& state) {
  uint8_t key[8];
  std::memcpy(key, g_key, 8);
  DES_key_schedule ks;
  for (auto _ : state) {
    NextKey(key);
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(key), &ks);
    benchmark::DoNotOptimize(ks);
  }
}
BENCHMARK(BM_OpenSSL_DES_set_key_unchecked)->ComputeStatistics("min", FastestRun);

// ---- Whole bodies ----------------------------------------------------------

// Encrypt or Decrypt of a whole body with the next key of a chain each time.
template <int (*kCrypt)(uint8_t, const uint8_t*, uint8_t*, int, uint32_t)>
void WholeBody(benchmark::State& state) {
  // The time covers one key schedule plus all blocks of the body. The body is overwritten in
  // place, so each pass works on the output of the last one. For Decrypt the input is therefore
  // random bytes, not real ciphertext, which costs DES the same.
  const int n = static_cast<int>(state.range(0));
  std::vector<uint8_t> body = RandomBytes(static_cast<size_t>(n));
  uint8_t key[8];
  std::memcpy(key, g_key, 8);
  for (auto _ : state) {
    NextKey(key);
    benchmark::DoNotOptimize(kCrypt(1, key, body.data(), n, 0));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}

void BM_Encrypt(benchmark::State& state) { WholeBody<CSComm::Encrypt>(state); }
BENCHMARK(BM_Encrypt)->Arg(200)->Arg(1024)->Arg(8192)->ComputeStatistics("min", FastestRun);

void BM_Decrypt(benchmark::State& state) { WholeBody<CSComm::Decrypt>(state); }
BENCHMARK(BM_Decrypt)->Arg(200)->Arg(1024)->Arg(8192)->ComputeStatistics("min", FastestRun);

// libcrypto's DES core one block at a time over the same bytes, schedule
// made once outside the loop.
template <int kDirection>
void OpenSslBlocks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<uint8_t> body = RandomBytes(static_cast<size_t>(n));
  DES_key_schedule ks;
  DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(g_key), &ks);
  for (auto _ : state) {
    // The loop takes whole blocks of 8 bytes, so n must be a multiple of 8 or the last memcpy
    // would run past the body. The registered sizes give 25, 128 and 1024 blocks.
    for (int i = 0; i < n; i += 8) {
      DES_LONG data[2];
      std::memcpy(data, body.data() + i, 8);
      DES_encrypt2(data, &ks, kDirection);
      std::memcpy(body.data() + i, data, 8);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}

// The same with a fresh libcrypto key schedule per body, as Encrypt makes one.
void BM_OpenSSL_set_key_encrypt2_blocks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<uint8_t> body = RandomBytes(static_cast<size_t>(n));
  uint8_t key[8];
  std::memcpy(key, g_key, 8);
  DES_key_schedule ks;
  for (auto _ : state) {
    NextKey(key);
    DES_set_key_unchecked(reinterpret_cast<const_DES_cblock*>(key), &ks);
    // Same block loop as OpenSslBlocks, so the difference between the two results is the cost of
    // the key schedule. It weighs most at 200 bytes, where only 25 blocks share it.
    for (int i = 0; i < n; i += 8) {
      DES_LONG data[2];
      std::memcpy(data, body.data() + i, 8);
      DES_encrypt2(data, &ks, DES_ENCRYPT);
      std::memcpy(body.data() + i, data, 8);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * n);
}
BENCHMARK(BM_OpenSSL_set_key_encrypt2_blocks)->Arg(200)->Arg(1024)->Arg(8192)->ComputeStatistics("min", FastestRun);

void BM_OpenSSL_encrypt2_blocks(benchmark::State& state) { OpenSslBlocks<DES_ENCRYPT>(state); }
BENCHMARK(BM_OpenSSL_encrypt2_blocks)->Arg(200)->Arg(1024)->Arg(8192)->ComputeStatistics("min", FastestRun);

void BM_OpenSSL_decrypt2_blocks(benchmark::State& state) { OpenSslBlocks<DES_DECRYPT>(state); }
BENCHMARK(BM_OpenSSL_decrypt2_blocks)->Arg(200)->Arg(1024)->Arg(8192)->ComputeStatistics("min", FastestRun);

// ---- Encode + Decode with protocol 1257 --------------------------------------

struct Link {
  // Both slots start with the same 24 bytes, since the reader can only decode what BuildFrame made
  // if the two sides agree on the keys. They are separate arrays, so a change to one side's slot
  // cannot reach the other.
  uint8_t send[kKeySlotSize] = {};
  uint8_t recv[kKeySlotSize] = {};
  Link() {
    std::memcpy(send, "ABCDEFGHIJKLMNOPQRSTUVWX", 24);
    std::memcpy(recv, send, 24);
  }
};

// Sends one message per iteration through the whole path: BuildFrame writes a frame, Append hands
// it to the reader and Next decodes it into out. The buffers and the reader are made before the
// loop, so their allocations are not counted against the messages.
void BM_EncodeDecode1257(benchmark::State& state) {
  const std::string payload = TextPayload(static_cast<size_t>(state.range(0)));
  Link link;
  std::vector<uint8_t> frame(kFrameBufferSize);
  std::vector<uint8_t> out(kFramePayloadCapacity);
  const auto reader = std::make_unique<CFrameReader>(link.recv);
  uint32_t seq = 1;
  long allocations = 0;
  long failures = 0;
  for (auto _ : state) {
    int frameLen = 0;
    int outLen = 0;
    PacketHeader header;
    const uint64_t before = alloc_counter::Allocations();
    BuildFrame(link.send, FrameHeader(PacketType::kRequest, 1, 1, seq++), reinterpret_cast<const uint8_t*>(payload.data()),
               static_cast<int>(payload.size()), frame.data(), &frameLen);
    reader->Append(frame.data(), frameLen);
    // Failures are only counted here and reported after the loop, which keeps the error path out
    // of the timed work.
    if (reader->Next(&header, out.data(), &outLen) != CFrameReader::Status::kFrame) ++failures;
    reader->Compact();
    allocations += static_cast<long>(alloc_counter::Allocations() - before);
    benchmark::DoNotOptimize(out.data());
  }
  // Marks the run as failed, which makes RatioReporter ignore it, so a time from broken decoding
  // never enters the ratios.
  if (failures != 0) state.SkipWithError("Decode failed");
  state.SetBytesProcessed(state.iterations() * static_cast<long>(payload.size()));
  state.SetItemsProcessed(state.iterations());
  // kAvgIterations divides the total by the iterations: 2000 allocations in 1000 iterations show
  // as 2 per message.
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeDecode1257)->Arg(200)->Arg(1024)->Arg(8182)->ComputeStatistics("min", FastestRun);

// LZO on the texts of bench_roundtrip: a request head and then one letter
// to the size. Such a run compresses to a few dozen bytes, and
// lzo1x_decompress_safe rebuilds it a byte at a time (a match at distance
// one), so at 2000 bytes decompression costs several times compression, on
// each end of a round trip.
std::string RoundTripText(size_t size) {
  std::string text = "A|000123|1|2001| |X|CUST001|";
  // The head is 28 characters, so a size of 200 adds 172 letters. The comparison keeps the
  // unsigned subtraction from wrapping; a size of 28 or less returns the head alone.
  text.append(size > text.size() ? size - text.size() : 0, 'q');
  return text;
}

void BM_LzoRoundTripText(benchmark::State& state, bool decompress) {
  const std::string text = RoundTripText(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> packed(kCodecWorkSize);
  std::vector<uint8_t> back(kCodecWorkSize);
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  // One more than the text length, to include the terminating zero: 201 bytes for a size of 200.
  const auto srcLen = static_cast<uint32_t>(text.size() + 1);
  // Packed once before the timing. It is the input of the decompress case, and in both cases it
  // supplies the "packed" counter and shows early whether compression works at all.
  const int packedLen = CSComm::Compress(1, src, srcLen, packed.data(), static_cast<uint32_t>(packed.size()));
  if (packedLen < 1) {
    state.SkipWithError("Compress failed");
    return;
  }
  for (auto _ : state) {
    const int n = decompress ? CSComm::Decompress(1, packed.data(), static_cast<uint32_t>(packedLen), back.data(),
                                                  static_cast<uint32_t>(back.size()))
                             : CSComm::Compress(1, src, srcLen, back.data(), static_cast<uint32_t>(back.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(back.data());
  }
  // Both directions count the unpacked length, so their byte rates can be compared directly even
  // though the decompressor reads far fewer bytes.
  state.SetBytesProcessed(state.iterations() * static_cast<long>(srcLen));
  state.counters["packed"] = packedLen;
}
void BM_LzoCompressRoundTripText(benchmark::State& state) { BM_LzoRoundTripText(state, false); }
void BM_LzoDecompressRoundTripText(benchmark::State& state) { BM_LzoRoundTripText(state, true); }
BENCHMARK(BM_LzoCompressRoundTripText)->Arg(200)->Arg(2000)->ComputeStatistics("min", FastestRun);
BENCHMARK(BM_LzoDecompressRoundTripText)->Arg(200)->Arg(2000)->ComputeStatistics("min", FastestRun);

// The raw work inside one Encode + Decode of the same payload, without the
// codec around it: LZO compress and decompress, two key schedules, the DES
// blocks both ways and the body CRC on each side.
void BM_RawCost1257(benchmark::State& state) {
  const std::string payload = TextPayload(static_cast<size_t>(state.range(0)));
  // Eight bytes go in front of the payload, so LZO gets 208 bytes for a payload of 200.
  std::vector<uint8_t> plain(8 + payload.size());
  std::memcpy(plain.data(), "12345678", 8);
  std::memcpy(plain.data() + 8, payload.data(), payload.size());
  // LZO1X can enlarge data it cannot compress, by up to a sixteenth plus 67 bytes. The last 8
  // leave room for rounding up to whole DES blocks.
  std::vector<uint8_t> lzoOut(plain.size() + plain.size() / 16 + 67 + 8);
  std::vector<uint8_t> rebuilt(plain.size() + 16);
  alignas(16) static unsigned char work[LZO1X_1_MEM_COMPRESS];
  uint8_t key[8];
  std::memcpy(key, g_key, 8);
  for (auto _ : state) {
    lzo_uint compressed = 0;
    lzo1x_1_compress(plain.data(), plain.size(), lzoOut.data(), &compressed, work);
    benchmark::DoNotOptimize(CalcCrc16(lzoOut.data(), static_cast<uint16_t>(compressed)));
    // Rounds the compressed length plus 2 bytes, the size of a 16-bit CRC, up to whole blocks: 150
    // gives 19 blocks (152 bytes), 151 gives 20 (160 bytes).
    const size_t blocks = (compressed + 2 + 7) / 8;
    NextKey(key);
    DesSetKey(key);
    DesEncryptBlocks(lzoOut.data(), blocks);
    // Setting the same key again is intended, as sender and receiver each pay for a schedule. The
    // key must not change in between, or the blocks would not decrypt back to the stream that LZO
    // reads below.
    DesSetKey(key);
    DesDecryptBlocks(lzoOut.data(), blocks);
    benchmark::DoNotOptimize(CalcCrc16(lzoOut.data(), static_cast<uint16_t>(compressed)));
    // In and out value: the buffer's capacity on entry, the length produced on return. It has to
    // be reset on each pass.
    lzo_uint rebuiltLen = rebuilt.size();
    lzo1x_decompress_safe(lzoOut.data(), compressed, rebuilt.data(), &rebuiltLen, nullptr);
    benchmark::DoNotOptimize(rebuilt.data());
  }
  // Counts the payload without the 8 leading bytes, as BM_EncodeDecode1257 does, so the two rates
  // share a basis.
  state.SetBytesProcessed(state.iterations() * static_cast<long>(payload.size()));
}
BENCHMARK(BM_RawCost1257)->Arg(200)->Arg(1024)->Arg(8182)->ComputeStatistics("min", FastestRun);

// ---- Ratio summary -----------------------------------------------------------

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints the usual table first, then keeps one time per benchmark for PrintRatios. Without
  // repetitions that is the single run; with them the "min" aggregate replaces the single runs,
  // whichever order they arrive in.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "min") continue;
      // The run name carries no aggregate suffix, so a single run and its "min" share a key such
      // as "BM_Encrypt/200".
      const std::string name = run.run_name.str();
      if (!aggregate && m_fromAggregate.count(name)) continue;
      // The accumulated time is in seconds over all iterations: 0.5 s for 1,000,000 iterations
      // gives 500 ns.
      const double ns = run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations);
      if (aggregate) m_fromAggregate[name] = true;
      m_ns[name] = ns;
      auto allocs = run.counters.find("allocs");
      if (allocs != run.counters.end()) m_allocs[name] = allocs->second.value;
    }
  }

  // Needs the times gathered by ReportRuns, so it is called after the benchmarks have run. "OVER"
  // is only printed and does not change the exit code of the program.
  void PrintRatios() const {
    std::printf("\nRatios (target in brackets; from the fastest repetition when repeated)\n");
    Ratio("DesEncryptBlock / DES_encrypt2", "BM_DesEncryptBlock", "BM_OpenSSL_DES_encrypt2", 1.0);
    Ratio("DesDecryptBlock / DES_encrypt2", "BM_DesDecryptBlock", "BM_OpenSSL_DES_encrypt2", 1.0);
    Ratio("DesEncryptBlock / DES_ecb_encrypt", "BM_DesEncryptBlock", "BM_OpenSSL_DES_ecb_encrypt", 0);
    Ratio("DesSetKey / DES_set_key_unchecked", "BM_DesSetKey", "BM_OpenSSL_DES_set_key_unchecked", 1.0);
    for (int n : kBodySizes) {
      const std::string size = std::to_string(n);
      const std::string arg = "/" + size;
      // A target of 0.5 asks for at most half of libcrypto's time, although Encrypt makes a key
      // schedule per body and the other side does not.
      Ratio("Encrypt " + size + " B / DES_encrypt2 blocks", "BM_Encrypt" + arg, "BM_OpenSSL_encrypt2_blocks" + arg,
            0.5);
      Ratio("Decrypt " + size + " B / DES_encrypt2 blocks", "BM_Decrypt" + arg, "BM_OpenSSL_decrypt2_blocks" + arg,
            0.5);
      Ratio("Encrypt " + size + " B / set_key + DES_encrypt2 blocks", "BM_Encrypt" + arg,
            "BM_OpenSSL_set_key_encrypt2_blocks" + arg, 0);
    }
    for (int n : {200, 1024, 8182}) {
      const std::string size = std::to_string(n);
      const std::string arg = "/" + size;
      const std::string codec = "BM_EncodeDecode1257" + arg;
      const std::string raw = "BM_RawCost1257" + arg;
      // Either side can be absent, for instance when a filter on the command line selected only
      // some benchmarks.
      if (!m_ns.count(codec) || !m_ns.count(raw)) continue;
      const double ns = m_ns.at(codec);
      // The extra time as a fraction of the raw work: 11,000 ns against 10,000 ns gives 0.10,
      // printed as +10.0% and "ok".
      const double overhead = ns / m_ns.at(raw) - 1.0;
      // Bytes per nanosecond times 1000 is MB/s: 1024 bytes in 5000 ns are 204.8 MB/s and 200,000
      // messages/s. An allocation figure of -1 means none was recorded.
      std::printf("  Encode+Decode 1257 %5d B: %8.1f MB/s %9.0f msg/s, overhead over raw %+6.1f%% [< 15%%] %s, "
                  "allocations/msg %.0f\n",
                  n, static_cast<double>(n) / ns * 1e3, 1e9 / ns, overhead * 100, overhead < 0.15 ? "ok" : "OVER",
                  m_allocs.count(codec) ? m_allocs.at(codec) : -1.0);
    }
  }

 private:
  // Divides the time of a by that of b, so a value below 1 means a is faster: 40 ns against 50 ns
  // gives 0.800. A target of 0 prints the ratio without a verdict.
  void Ratio(const std::string& label, const std::string& a, const std::string& b, double target) const {
    if (!m_ns.count(a) || !m_ns.count(b)) return;
    const double r = m_ns.at(a) / m_ns.at(b);
    if (target > 0) {
      std::printf("  %-52s %6.3f [<= %.1f] %s\n", label.c_str(), r, target, r <= target ? "ok" : "OVER");
    } else {
      std::printf("  %-52s %6.3f\n", label.c_str(), r);
    }
  }

  std::map<std::string, double> m_ns;
  std::map<std::string, bool> m_fromAggregate;
  std::map<std::string, double> m_allocs;
};

}  // namespace

// The allocation figures mean something only if the counter sees allocations.
bool AllocationCounterWorks() {
  const uint64_t before = alloc_counter::Allocations();
  std::vector<char> probe(1000);
  // Without this the compiler may remove the unused vector together with its allocation, and the
  // check would fail although the counter works.
  benchmark::DoNotOptimize(probe.data());
  return alloc_counter::Allocations() > before;
}

int main(int argc, char** argv) {
  // A counter that never moves would report 0 allocations per message, which looks like the best
  // possible result, so the program stops before measuring.
  if (!AllocationCounterWorks()) {
    std::fprintf(stderr, "the allocation counter is not in effect\n");
    return 1;
  }
  // Comes before the benchmarks because they call the Des functions directly; DesDone follows once
  // the last of them has finished.
  DesInit(0);
  // Initialize takes the flags it knows out of argv, so what is left counts as unrecognized and
  // ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  DesDone();
  return 0;
}
