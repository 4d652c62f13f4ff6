// Wire protocol costs: frame encode, decode and validation of small and near-limit envelopes;
// validation of ids chosen to collide against random ids; peak heap of decoding hostile
// frames against the frame's size.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <thread>

#include "colliding_ids.hpp"
#include "pelvane/protocol/codec.hpp"
#include "pelvane/protocol/frame.hpp"
#include "pelvane/protocol/validation.hpp"

// ---- heap accounting: every operator new and delete of this program ----

namespace {
// Bytes held now and the highest value since peak_of last reset it. They are atomic because the
// decode threads allocate at the same time.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

// Adds a positive or negative change and raises the peak if needed. fetch_add returns the old
// total, so delta is added again to get the new one: 100 live bytes plus 50 gives 150.
void note_heap(std::int64_t delta) {
  std::int64_t now = g_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak with the value another thread stored. The loop ends once this
  // total is recorded or a peak at least as high is already there.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
// A chunk's cost: what malloc made usable plus its 8-byte header.
std::int64_t chunk_cost(void* p) { return static_cast<std::int64_t>(malloc_usable_size(p)) + 8; }
void* counted_alloc(std::size_t n, std::size_t align = 0) {
  // aligned_alloc is given a size rounded up to a multiple of the alignment: 100 bytes at
  // alignment 64 become 128. A request for zero bytes becomes one, since operator new must return
  // a non-null pointer.
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n ? n : 1);
  // Plain operator new may not return null, so a failed allocation has to throw.
  if (!p) throw std::bad_alloc();
  note_heap(chunk_cost(p));
  return p;
}
void counted_free(void* p) noexcept {
  if (!p) return;
  // The size must be read before the free, while the block still belongs to the program. It is the
  // same figure that was added at allocation, so the live total returns to where it was.
  note_heap(-chunk_cost(p));
  std::free(p);
}
}  // namespace

// All these forms are replaced together so that each block is counted once on the way in and once
// on the way out. Blocks from malloc and from aligned_alloc are both released with free, so one
// counted_free serves every delete.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
// The size passed in is ignored: the allocator's usable size is what was counted, and it can be
// larger than the requested one.
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace {

using namespace pelvane;
using namespace pelvane::protocol;

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

// Writes n into the first four bytes, lowest byte first, over a constant filling: 258 gives 02 01
// 00 00 and then twelve times 5a. Different numbers always give different ids.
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
  // Both required names also appear in the offered list above.
  hello.required_capabilities = {"tls", "blake3"};
  hello.listen_port = 40123;
  return make_envelope(filled(16, 3), filled(16, 4), hello);
}

// About 1 MiB: files of a large transfer, each with 32 verified ranges on the 4 MiB grid.
Envelope large_resume_map() {
  Envelope envelope = make_envelope(filled(16, 3), filled(16, 4), ResumeMap{filled(16, 5), filled(32, 6), {}});
  // Refers to the list inside the envelope, so each push below changes what encoded_length
  // measures in the loop condition.
  auto& files = std::get<ResumeMap>(envelope.payload).files;
  constexpr std::uint64_t kChunk = 4 * 1024 * 1024;
  // The size is 512 MiB, so the last range, from 248 to 252 MiB, still lies inside the file.
  ResumeFileMap file{Bytes{}, 64 * 2 * kChunk, {}};
  // Takes every second chunk: r = 0 covers 0 to 4 MiB and r = 1 covers 8 to 12 MiB. The gaps keep
  // neighbouring ranges from touching, so they remain 32 separate ranges.
  for (std::uint64_t r = 0; r < 32; ++r) file.verified_ranges.push_back({r * 2 * kChunk, r * 2 * kChunk + kChunk, r + 1});
  // The length is measured before each push, so the margin of 2,000 bytes has to be larger than
  // one encoded file, or the last push could pass the frame limit.
  while (encoded_length(envelope) < kMaxFrameLength - 2000) {
    // The current list length serves as the number, which gives every file its own id.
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
    // Counts each frame once, although it is both encoded and decoded, so the throughput is that
    // of full round trips.
    bytes += frame->size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // The 4 added bytes are the length prefix in front of the encoded envelope.
  state.counters["frame_bytes"] = static_cast<double>(encoded_length(envelope) + 4);
}

void BM_HelloEncodeDecodeValidate(benchmark::State& state) { round_trip(state, small_hello()); }
BENCHMARK(BM_HelloEncodeDecodeValidate);

void BM_ResumeMap1MiBEncodeDecodeValidate(benchmark::State& state) { round_trip(state, large_resume_map()); }
BENCHMARK(BM_ResumeMap1MiBEncodeDecodeValidate)->Unit(benchmark::kMillisecond);

void BM_ResumeMap1MiBEncodeOnly(benchmark::State& state) {
  Envelope envelope = large_resume_map();
  // The output buffer is sized before the loop, so the row does not include allocating it.
  Bytes out(encoded_length(envelope));
  for (auto _ : state) benchmark::DoNotOptimize(encode_envelope(envelope, out));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_ResumeMap1MiBEncodeOnly)->Unit(benchmark::kMillisecond);

void BM_ResumeMap1MiBDecodeOnly(benchmark::State& state) {
  Bytes body;
  // Only the envelope is written, without the length prefix, because decode_envelope expects the
  // bare body.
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

// ---- ids chosen by a hostile peer ----

Envelope resume_query_of(const std::vector<Bytes>& ids) {
  ResumeQuery query{filled(16, 5), filled(32, 6), filled(32, 7), filled(32, 8), {}};
  // Zero sizes and no hash leave little but the id in each record, so the ids dominate the cost of
  // validation.
  for (const auto& id : ids) query.files.push_back(ResumeFile{id, 0, 0, std::nullopt});
  return make_envelope(filled(16, 3), filled(16, 4), std::move(query));
}

std::vector<Bytes> random_ids(std::size_t count) {
  // The fixed seed gives the same ids on every run, so results can be compared between runs.
  std::mt19937_64 rng(11);
  std::vector<Bytes> ids(count, Bytes(16));
  for (auto& id : ids) {
    for (auto& b : id) b = static_cast<std::uint8_t>(rng());
  }
  return ids;
}

// 52,000 ids fill a 1 MiB frame. Colliding ids share one value of the standard library's
// unkeyed hash. `work` runs on the colliding input and on the random one in the same loop;
// the row reports both times and their ratio.
template <class Input, class Work>
void time_colliding_against_random(benchmark::State& state, const Input& colliding, const Input& random, Work work) {
  using Clock = std::chrono::steady_clock;
  Clock::duration colliding_time{}, random_time{};
  for (auto _ : state) {
    // Three clock readings cut the iteration into two adjacent spans, so a change in machine speed
    // during the run affects both inputs about equally.
    auto t0 = Clock::now();
    bool a = work(colliding);
    auto t1 = Clock::now();
    bool b = work(random);
    auto t2 = Clock::now();
    // Both inputs must be accepted: a refusal could stop the work early and make that side look
    // fast.
    if (!a || !b) state.SkipWithError("refused a valid frame");
    colliding_time += t1 - t0;
    random_time += t2 - t1;
  }
  auto per_iteration_ms = [&](Clock::duration total) {
    return std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
  };
  state.counters["colliding_ms"] = per_iteration_ms(colliding_time);
  state.counters["random_ms"] = per_iteration_ms(random_time);
  // A value near 1 means the colliding ids cost no more than random ones; 50 would mean fifty
  // times the time.
  state.counters["colliding_over_random"] =
      std::chrono::duration<double>(colliding_time).count() / std::chrono::duration<double>(random_time).count();
}

constexpr std::size_t kIdsInOneFrame = 52'000;

void BM_ValidateCollidingIdsAgainstRandomIds1MiB(benchmark::State& state) {
  Envelope colliding = resume_query_of(pelvane::protocol::test::colliding_ids(kIdsInOneFrame));
  Envelope random = resume_query_of(random_ids(kIdsInOneFrame));
  state.counters["frame_bytes"] = static_cast<double>(encoded_length(colliding) + 4);
  time_colliding_against_random(state, colliding, random, [](const Envelope& e) { return validate_envelope(e).ok(); });
}
BENCHMARK(BM_ValidateCollidingIdsAgainstRandomIds1MiB)->Unit(benchmark::kMillisecond);

// The same through decode_frame, which validates once.
void BM_DecodeFrameCollidingIdsAgainstRandomIds1MiB(benchmark::State& state) {
  // The frames are encoded before the loop. encode_frame also validates, so a successful result
  // shows that the content is valid.
  Bytes colliding = *encode_frame(resume_query_of(pelvane::protocol::test::colliding_ids(kIdsInOneFrame)));
  Bytes random = *encode_frame(resume_query_of(random_ids(kIdsInOneFrame)));
  time_colliding_against_random(state, colliding, random, [](const Bytes& f) {
    auto decoded = decode_frame(f);
    benchmark::DoNotOptimize(decoded);
    return decoded.ok();
  });
}
BENCHMARK(BM_DecodeFrameCollidingIdsAgainstRandomIds1MiB)->Unit(benchmark::kMillisecond);

// ---- peak heap of decoding hostile frames ----

Bytes frame_of(const Envelope& envelope) {
  Bytes body;
  append_envelope(envelope, body);
  Bytes frame(4 + body.size());
  auto n = static_cast<std::uint32_t>(body.size());
  // The length goes first, highest byte first: a body of 0x00012345 bytes gives 00 01 23 45.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

// Starts from a heartbeat envelope to get the common fields, then swaps in the real payload. The
// message type must be set again afterwards, or it would still announce a heartbeat.
Envelope wrap(Payload payload) {
  Envelope envelope = make_envelope(filled(16, 3), filled(16, 4), RelayHeartbeat{});
  envelope.payload = std::move(payload);
  // Reads the type from the envelope, because the parameter has been moved from.
  envelope.message_type = payload_type(envelope.payload);
  return envelope;
}

// Adds elements made by `make` until the next one would pass 1 MiB.
template <class List, class Make>
Envelope fill_to_limit(Envelope envelope, List& (*list)(Envelope&), Make make) {
  std::size_t element = 0;
  {
    // One element is added to a copy to find its encoded size, so the real envelope remains
    // unchanged.
    Envelope probe = envelope;
    std::size_t before = encoded_length(probe);
    list(probe).push_back(make(0));
    element = encoded_length(probe) - before + 1;  // the payload's length prefix may grow
  }
  // Eight bytes are held back for length prefixes that grow with the list, and the division rounds
  // down. With 1,000 bytes free and 20 per element, 49 are added. The count rests on the size of
  // make(0), so later elements must not encode longer than that one.
  std::size_t room = (kMaxFrameLength - encoded_length(envelope) - 8) / element;
  for (std::size_t i = 0; i < room; ++i) list(envelope).push_back(make(i));
  return envelope;
}

// Like numbered_id, but with eight counter bytes, so it takes any std::size_t without cutting it.
Bytes numbered(std::size_t n) {
  Bytes id(16, 0x5a);
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

ResumeQuery query_header() { return ResumeQuery{filled(16, 5), filled(32, 6), filled(32, 7), filled(32, 8), {}}; }
// These accessors give fill_to_limit the list to grow. std::get throws if the envelope holds a
// different payload, so each must be paired with its own message type.
std::vector<ResumeFile>& query_files(Envelope& e) { return std::get<ResumeQuery>(e.payload).files; }
std::vector<ResumeFileMap>& map_files(Envelope& e) { return std::get<ResumeMap>(e.payload).files; }
std::vector<RelayPeerInfo>& sync_peers(Envelope& e) { return std::get<RelayPeerSync>(e.payload).peers; }
std::vector<std::string>& hello_words(Envelope& e) { return std::get<Hello>(e.payload).capabilities; }

struct HostileFrame {
  const char* name;
  Bytes frame;
};

// The order matters: the benchmarks below choose a frame by its index, 0 to 8. A new entry
// anywhere but at the end shifts their arguments, and the ranges in their registrations must
// follow the count.
std::vector<HostileFrame> hostile_frames() {
  std::vector<HostileFrame> out;
  // Valid: as many id-only files as fit. The densest content validation must keep.
  out.push_back({"valid query of id-only files",
                 frame_of(fill_to_limit(wrap(query_header()), query_files,
                                        [](std::size_t i) { return ResumeFile{numbered(i), 0, 0, std::nullopt}; }))});
  out.push_back({"valid map of id-only files",
                 frame_of(fill_to_limit(wrap(ResumeMap{filled(16, 5), filled(32, 6), {}}), map_files,
                                        [](std::size_t i) { return ResumeFileMap{numbered(i), 0, {}}; }))});
  out.push_back({"valid map, 4096 ranges per file",
                 frame_of(fill_to_limit(wrap(ResumeMap{filled(16, 5), filled(32, 6), {}}), map_files, [](std::size_t i) {
                   // The ranges run 0 to 1, 2 to 3 and so on up to 8190 to 8191. They are in
                   // order, do not touch and stay below the file size of 1,048,576.
                   ResumeFileMap file{numbered(i), 1 << 20, {}};
                   for (std::uint64_t r = 0; r < 4096; ++r) file.verified_ranges.push_back({2 * r, 2 * r + 1, 0});
                   return file;
                 }))});
  // Refused: empty records, each 2 bytes on the wire.
  out.push_back({"query of empty files", frame_of(fill_to_limit(wrap(query_header()), query_files,
                                                                [](std::size_t) { return ResumeFile{}; }))});
  {
    Envelope e = wrap(query_header());
    // Sets a fixed count instead of filling the frame, so this frame is smaller than the one
    // before it.
    query_files(e).assign(100'000, ResumeFile{});
    out.push_back({"query of 100,000 empty files", frame_of(e)});
  }
  {
    // Ids of 15 bytes: 19 bytes a record, all stored by an unbounded decode.
    Envelope e = fill_to_limit(wrap(query_header()), query_files, [](std::size_t i) {
      Bytes id = numbered(i);
      // Drops a filling byte and not a counter byte, so the shortened ids remain distinct.
      id.pop_back();
      return ResumeFile{id, 0, 0, std::nullopt};
    });
    if (query_files(e).size() > 100'000) query_files(e).resize(100'000);
    out.push_back({"query of 15-byte ids", frame_of(e)});
  }
  out.push_back({"map of files with 4097 empty ranges",
                 frame_of(fill_to_limit(wrap(ResumeMap{filled(16, 5), filled(32, 6), {}}), map_files, [](std::size_t i) {
                   // One range more than the 4096 of the valid map above.
                   return ResumeFileMap{numbered(i), 10, std::vector<VerifiedRange>(4097)};
                 }))});
  out.push_back({"peer sync of empty peers", frame_of(fill_to_limit(wrap(RelayPeerSync{}), sync_peers,
                                                                    [](std::size_t) { return RelayPeerInfo{}; }))});
  out.push_back({"hello of empty capabilities",
                 frame_of(fill_to_limit(wrap(Hello{filled(32, 1), "Desk", {}, filled(32, 2), 1, 1, {}, std::nullopt}),
                                        hello_words, [](std::size_t) { return std::string(); }))});
  return out;
}

// Returns how far the heap rose above its level at the start. The peak is reset to the live total
// first, so memory already held does not count: a start at 10 MB that climbs to 13 MB gives 3 MB.
// Allocations by other threads in the meantime are included, which the benchmark with many threads
// relies on.
template <class F>
std::int64_t peak_of(F&& work) {
  std::int64_t base = g_live.load();
  g_peak.store(base);
  work();
  return g_peak.load() - base;
}

// Peak heap while decode_frame decodes one frame (beyond the frame itself), against the
// frame's size; unbounded_peak is decode_envelope plus validation, as frames were decoded
// before decoding was bounded.
void BM_DecodePeakHeap(benchmark::State& state) {
  // Built once, before any measurement, so the frames are part of the starting level and not of
  // the peak.
  static const std::vector<HostileFrame> frames = hostile_frames();
  const HostileFrame& hostile = frames[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(hostile.name);
  std::int64_t peak = 0, unbounded = 0;
  bool accepted = false;
  for (auto _ : state) {
    peak = peak_of([&] {
      // The decoded value dies at the end of the lambda, but the peak keeps the highest level
      // reached while it was alive.
      auto decoded = decode_frame(hostile.frame);
      accepted = decoded.ok();
      benchmark::DoNotOptimize(decoded);
    });
    unbounded = peak_of([&] {
      // Skips the 4-byte length prefix, since decode_envelope takes only the body.
      auto decoded = decode_envelope(ByteView(hostile.frame).subspan(4));
      if (decoded) benchmark::DoNotOptimize(validate_envelope(*decoded));
    });
  }
  auto frame_bytes = static_cast<double>(hostile.frame.size());
  state.counters["frame_bytes"] = frame_bytes;
  // Shows whether decode_frame took the frame, so a low peak can be read as a cheap refusal or a
  // cheap acceptance.
  state.counters["accepted"] = accepted ? 1 : 0;
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_over_frame"] = static_cast<double>(peak) / frame_bytes;
  state.counters["unbounded_peak_over_frame"] = static_cast<double>(unbounded) / frame_bytes;
}
// The range must match the nine entries of hostile_frames(), indexes 0 to 8.
BENCHMARK(BM_DecodePeakHeap)->DenseRange(0, 8)->Iterations(2)->Unit(benchmark::kMillisecond);

// 64 connections' first frames at once: all 64 frame buffers held while they are decoded,
// by 2 threads (the session runtime's workers) and by 64 threads. Peak heap including the
// frames, in MiB.
void BM_DecodeSixtyFourAtOncePeakHeap(benchmark::State& state) {
  static const std::vector<HostileFrame> frames = hostile_frames();
  const HostileFrame& hostile = frames[static_cast<std::size_t>(state.range(0))];
  const auto threads = static_cast<std::size_t>(state.range(1));
  state.SetLabel(hostile.name);
  std::int64_t peak = 0;
  for (auto _ : state) {
    peak = peak_of([&] {
      // The copies are made inside the measured work, so all 64 frames count towards the peak and
      // stay alive until the last decode is done.
      std::vector<Bytes> buffers(64, hostile.frame);
      std::vector<std::thread> workers;
      std::atomic<std::size_t> next{0};
      for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          // The atomic counter gives each index to exactly one thread. Each thread stops at its
          // first index of 64 or more, so with 2 threads the counter ends at 66.
          for (std::size_t i = next++; i < buffers.size(); i = next++) {
            auto decoded = decode_frame(buffers[i]);
            benchmark::DoNotOptimize(decoded);
          }
        });
      }
      // All threads must be joined here: they use the buffers and the counter by reference, and
      // the peak is read as soon as this lambda returns.
      for (auto& w : workers) w.join();
    });
  }
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["peak_mib"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}
// Frames 0, 3 and 5 are the valid query, the query filled with empty files and the query of
// 15-byte ids. Each runs with 2 and with 64 threads, which makes six rows.
BENCHMARK(BM_DecodeSixtyFourAtOncePeakHeap)
    ->ArgsProduct({{0, 3, 5}, {2, 64}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
