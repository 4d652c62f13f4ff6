// The UI's engine client against plain operations in the same run:
//   build/bin/pelvane-bench-client
// - EngineVersionRoundTrip (the engine library beside the program, through the bridge runtime
//   and Qt's event loop) against QueuedCallRoundTrip (a queued Qt call to the same loop);
// - DecodeAndMapSnapshot (1,000 transfers, 1,024 log lines) against CopySnapshotBytes;
// - EncodeStartSend (100,000 entries into an engine-allocated buffer) against CopyStartSendBytes;
//   EncodeStartSendHeap is the same encoding grown with realloc, which shows what the engine's
//   resize (a new buffer, a copy, a free per doubling) costs on top.

#include <pelvane/ui/bridge/argument_writer.hpp>
#include <pelvane/ui/bridge/native_lib.hpp>
#include <pelvane/ui/bridge/record_mapping.hpp>
#include <pelvane/ui/bridge/records.hpp>

#include "pelvane/bridge_runtime/runtime.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

namespace {

using namespace pelvane::ui;
namespace records = bridge::records;
using bridge::ArgumentWriter;

// Measures the UI side of the engine client: round trips that end in Qt's event loop, and the
// encoding, decoding and mapping of large records. The application object is created on first use,
// and the engine is loaded at most once, with the outcome remembered for each benchmark that needs
// it. Round trips set a flag from a callback while the calling thread pumps events until it sees
// the flag. Test records are built once and shared, so a codec benchmark and its copy baseline
// handle the same content.
QCoreApplication& app() {
    // QCoreApplication keeps references to argc and argv, so they are static and live as long as
    // the application.
    static int argc = 1;
    static char name[] = "pelvane-bench-client";
    static char* argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Returns at once if the flag is already set; otherwise it sleeps until an event arrives, handles
// it and looks again. The flag is a plain bool, so it must be set by a callback running on this
// thread.
void spin(const bool& done) {
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

bool bind_engine() {
    // The static holds the outcome of the first attempt, so a failed load is not tried again and
    // later benchmarks skip straight away.
    static bool bound = [] {
        // The application must exist before the wait below can process events.
        app();
        auto path = bridge::engineLibraryPath({});
        if (!path.ok()) return false;
        bool done = false, ok = false;
        // The callback writes to locals by reference, so the function may not leave before it has
        // run; the spin below ensures that.
        bridge::NativeLib::instance().init(path.value(), {}, [&](Outcome<Unit> r) {
            ok = r.ok();
            done = true;
        });
        spin(done);
        return ok;
    }();
    return bound;
}

void EngineVersionRoundTrip(benchmark::State& state) {
    if (!bind_engine()) {
        state.SkipWithError("the engine library did not load");
        return;
    }
    auto api = bridge::nativeLibApi();
    for (auto _ : state) {
        bool done = false;
        // The callback refers to this pass's flag on the stack, so each pass waits for its own
        // answer before the next call is made.
        api->engineVersion([&](Outcome<std::string> v) {
            benchmark::DoNotOptimize(v);
            done = true;
        });
        spin(done);
    }
}
BENCHMARK(EngineVersionRoundTrip);

void QueuedCallRoundTrip(benchmark::State& state) {
    app();
    for (auto _ : state) {
        bool done = false;
        // The target lives on the calling thread, so a default connection would run the lambda
        // directly and never touch the event loop. The queued type forces a posted event, the same
        // last step an engine answer takes.
        QMetaObject::invokeMethod(&app(), [&] { done = true; }, Qt::QueuedConnection);
        spin(done);
    }
}
BENCHMARK(QueuedCallRoundTrip);

std::uint8_t* heap_alloc(std::int32_t n) { return static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(n))); }
// The middle argument is ignored because realloc knows the size of the old block.
std::uint8_t* heap_resize(std::uint8_t* p, std::int32_t, std::int32_t n) {
    return static_cast<std::uint8_t*>(std::realloc(p, static_cast<std::size_t>(n)));
}

// Encodes the snapshot on the first call and returns the same bytes afterwards, so decoding and
// copying are measured on identical input.
const std::vector<std::uint8_t>& snapshot_bytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        records::DashboardSnapshot s{};
        s.revision = 42;
        s.local_device_id = "0123456789abcdef0123456789abcdef";
        for (int i = 0; i < 1000; ++i) {
            records::TransferTask t{};
            t.transfer_id = "outgoing-" + std::to_string(i);
            t.peer_name = "Bright Harbor";
            t.peer_id = "fedcba9876543210fedcba9876543210";
            t.path = "/home/user/Pictures/holiday-" + std::to_string(i) + ".jpg";
            t.item_count = 3;
            t.status = records::TransferTaskStatus::completed;
            t.total_bytes = t.transferred_bytes = 123456789;
            t.error_code = "transfer.peer_cancelled";
            s.transfers.push_back(t);
        }
        for (int i = 0; i < 1024; ++i)
            s.log_lines.push_back("2026-12-16T19:26:00.000Z INFO SEND chunk transfer_id=outgoing-" + std::to_string(i) +
                                  " index=12 bytes=4194304");
        ArgumentWriter w(heap_alloc, heap_resize);
        records::write_value(w, s);
        // The bytes are copied out before the free, because the writer's buffer is released by
        // hand here and came from malloc through heap_alloc.
        std::vector<std::uint8_t> out(w.data(), w.data() + w.size());
        std::free(w.data());
        return out;
    }();
    return bytes;
}

void DecodeAndMapSnapshot(benchmark::State& state) {
    const auto& bytes = snapshot_bytes();
    for (auto _ : state) {
        auto decoded = records::decode<records::DashboardSnapshot, records::UiReading>(bytes.data(), bytes.size());
        // Decoding and mapping are timed together, including the destruction of both results at
        // the end of the pass.
        auto mapped = bridge::mapSnapshot(*decoded);
        benchmark::DoNotOptimize(mapped);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(DecodeAndMapSnapshot);

void CopySnapshotBytes(benchmark::State& state) {
    const auto& bytes = snapshot_bytes();
    std::vector<std::uint8_t> copy(bytes.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(CopySnapshotBytes);

// Built once and only read afterwards, so both encoding benchmarks and the copy baseline use the
// same 100,000 entries.
const records::StartSendCommand& start_send() {
    static const records::StartSendCommand command = [] {
        records::StartSendCommand c;
        c.device_id = "0123456789abcdef0123456789abcdef";
        c.content_kind = 1;
        for (int i = 0; i < 100000; ++i)
            c.files.push_back({"/home/user/Pictures/2026/holiday-" + std::to_string(i) + ".jpg",
                               "holiday-" + std::to_string(i) + ".jpg", 4000000, false, false, false});
        return c;
    }();
    return command;
}

void EncodeStartSend(benchmark::State& state) {
    // Binding must come first: the buffer functions used below are the engine's own and are taken
    // from the runtime.
    if (!bind_engine()) {
        state.SkipWithError("the engine library did not load");
        return;
    }
    const auto& engine = pelvane::bridge_runtime::Runtime::instance().engine();
    const auto& command = start_send();
    std::int64_t size = 0;
    for (auto _ : state) {
        ArgumentWriter w(engine.buffer_alloc, engine.buffer_resize);
        records::write_value(w, command);
        // Every pass encodes the same command, so the last size holds for all passes when the
        // total is worked out.
        size = w.size();
        // The buffer goes back to the allocator it came from, with its capacity, the allocated
        // length, rather than the bytes written. The free is part of the measured pass.
        engine.buffer_free(w.data(), w.capacity());
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(EncodeStartSend);

void CopyStartSendBytes(benchmark::State& state) {
    const auto& command = start_send();
    // The encoding runs once before the loop, only to get bytes of the right length and content.
    ArgumentWriter w(heap_alloc, heap_resize);
    records::write_value(w, command);
    std::vector<std::uint8_t> source(w.data(), w.data() + w.size());
    std::free(w.data());
    std::vector<std::uint8_t> copy(source.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), source.data(), source.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}
BENCHMARK(CopyStartSendBytes);

}  // namespace

namespace {
// Needs no engine library, so it still gives a result when the engine benchmarks are skipped.
void EncodeStartSendHeap(benchmark::State& state) {
    const auto& command = start_send();
    std::int64_t size = 0;
    for (auto _ : state) {
        ArgumentWriter w(heap_alloc, heap_resize);
        records::write_value(w, command);
        size = w.size();
        // The block came from malloc or realloc, so it must be released with free and not with the
        // engine's buffer function.
        std::free(w.data());
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(EncodeStartSendHeap);
}  // namespace
