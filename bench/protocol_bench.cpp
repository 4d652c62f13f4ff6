// Wire protocol costs: frame encode, decode and validation of small and near-limit envelopes.

#include <benchmark/benchmark.h>

#include "pelvane/protocol/codec.hpp"
#include "pelvane/protocol/frame.hpp"
#include "pelvane/protocol/validation.hpp"

namespace {

using namespace pelvane;
using namespace pelvane::protocol;

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

Bytes numbered_id(std::uint32_t n) {
  Bytes id(16, 0x5a);
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

Envelope small_hello() {
  Hello hello;
  hello.device_id = filled(32, 1);
  hello.display_name = "Desk";
  hello.capabilities = {"tls", "blake3", "files-v1", "resume-v1", "receive-plan-v1", "clipboard-v1", "platform-linux"};
  hello.nonce = filled(32, 2);
  hello.minimum_protocol_version = 1;
  hello.maximum_protocol_version = 1;
  hello.required_capabilities = {"tls", "blake3"};
  hello.listen_port = 40123;
  return make_envelope(filled(16, 3), filled(16, 4), hello);
}

// About 1 MiB: files of a large transfer, each with 32 verified ranges on the 4 MiB grid.
Envelope large_resume_map() {
  Envelope envelope = make_envelope(filled(16, 3), filled(16, 4), ResumeMap{filled(16, 5), filled(32, 6), {}});
  auto& files = std::get<ResumeMap>(envelope.payload).files;
  constexpr std::uint64_t kChunk = 4 * 1024 * 1024;
  ResumeFileMap file{Bytes{}, 64 * 2 * kChunk, {}};
  for (std::uint64_t r = 0; r < 32; ++r) file.verified_ranges.push_back({r * 2 * kChunk, r * 2 * kChunk + kChunk, r + 1});
  while (encoded_length(envelope) < kMaxFrameLength - 2000) {
    file.file_id = numbered_id(static_cast<std::uint32_t>(files.size()));
    files.push_back(file);
  }
  return envelope;
}

Envelope resume_query(std::size_t count) {
  ResumeQuery query{filled(16, 5), filled(32, 6), filled(32, 7), filled(32, 8), {}};
  query.files.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    query.files.push_back(ResumeFile{numbered_id(static_cast<std::uint32_t>(i)), 1 << 20, 1'700'000'000'000, filled(32, 9)});
  }
  return make_envelope(filled(16, 3), filled(16, 4), std::move(query));
}

// encode_frame validates, then encodes; decode_frame decodes, then validates.
void round_trip(benchmark::State& state, const Envelope& envelope) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = encode_frame(envelope);
    auto decoded = decode_frame(*frame);
    benchmark::DoNotOptimize(decoded);
    bytes += frame->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["frame_bytes"] = static_cast<double>(encoded_length(envelope) + 4);
}

void BM_HelloEncodeDecodeValidate(benchmark::State& state) { round_trip(state, small_hello()); }
BENCHMARK(BM_HelloEncodeDecodeValidate);

void BM_ResumeMap1MiBEncodeDecodeValidate(benchmark::State& state) { round_trip(state, large_resume_map()); }
BENCHMARK(BM_ResumeMap1MiBEncodeDecodeValidate)->Unit(benchmark::kMillisecond);

void BM_ResumeMap1MiBEncodeOnly(benchmark::State& state) {
  Envelope envelope = large_resume_map();
  Bytes out(encoded_length(envelope));
  for (auto _ : state) benchmark::DoNotOptimize(encode_envelope(envelope, out));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ResumeMap1MiBEncodeOnly)->Unit(benchmark::kMillisecond);

void BM_ResumeMap1MiBDecodeOnly(benchmark::State& state) {
  Bytes body;
  append_envelope(large_resume_map(), body);
  for (auto _ : state) benchmark::DoNotOptimize(decode_envelope(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ResumeMap1MiBDecodeOnly)->Unit(benchmark::kMillisecond);

void BM_ResumeQuery100kValidate(benchmark::State& state) {
  Envelope envelope = resume_query(100'000);
  for (auto _ : state) {
    auto result = validate_envelope(envelope);
    if (!result) state.SkipWithError("validation failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 100'000));
}
BENCHMARK(BM_ResumeQuery100kValidate)->Unit(benchmark::kMillisecond);

}  // namespace
