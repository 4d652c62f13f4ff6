#include "pelvane/receive/payload.hpp"

#include <atomic>
#include <cstdio>
#include <deque>
#include <unordered_set>
#include <vector>

#include <asio/this_coro.hpp>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "pelvane/context/blocking.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/core/codes.hpp"
#include "pelvane/core/kill_point.hpp"
#include "pelvane/core/relative_path.hpp"
#include "pelvane/receive/tables.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/session/payload.hpp"
#include "pelvane/transport/connection.hpp"
#include "tasks.hpp"

namespace pelvane::ffi {
namespace {

using Clock = std::chrono::steady_clock;
using core::FileId;

CodeFailure failure(std::string_view code) { return code_failure(code); }

std::optional<FileId> file_id_of(const Bytes& bytes) {
  if (bytes.size() != 16) return std::nullopt;
  FileId id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

std::optional<Digest> digest_of(const Bytes& bytes) {
  if (bytes.size() != 32) return std::nullopt;
  Digest digest{};
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

std::uint64_t generation_of(std::uint64_t offset) { return offset / core::kChunkSize + 1; }

// A blocking task of the stage that runs while the stage reads on: posted straight to the
// pool, its outcome handed back under a lock and announced on a signal.
template <class T>
struct InFlightState {
  std::mutex lock;
  std::optional<CodeResult<T>> outcome;
  transport::BroadcastSignal done;
};

template <class T>
struct InFlight {
  std::shared_ptr<InFlightState<T>> state;

  bool finished() const {
    std::lock_guard guard(state->lock);
    return state->outcome.has_value();
  }
};

template <class T, class Executor>
InFlight<T> start_in_flight_on(const Executor& executor, std::function<CodeResult<T>()> body) {
  auto state = std::make_shared<InFlightState<T>>();
  asio::post(executor, [state, body = std::move(body)]() {
    detail::RunOnce once;
    auto outcome = detail::run_body<T>(once, body, kBlockingTaskFailed);
    {
      std::lock_guard guard(state->lock);
      state->outcome.emplace(std::move(outcome));
    }
    state->done.notify_all();
  });
  return {state};
}

template <class T>
InFlight<T> start_in_flight(Engine& engine, std::function<CodeResult<T>()> body) {
  asio::thread_pool* pool = detail::blocking_pool(engine);
  if (pool == nullptr) {
    auto state = std::make_shared<InFlightState<T>>();
    state->outcome.emplace(fail(failure("session.not_running")));
    return {state};
  }
  return start_in_flight_on<T>(pool->get_executor(), std::move(body));
}

template <class T>
asio::awaitable<CodeResult<T>> finish_in_flight(InFlight<T>& in_flight) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto ticket = in_flight.state->done.subscribe(executor);
    {
      std::lock_guard guard(in_flight.state->lock);
      if (in_flight.state->outcome) co_return std::move(*in_flight.state->outcome);
    }
    co_await ticket.wait(std::nullopt);
  }
}

struct ChunkRecord {
  FileId file_id{};
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool appended = false;
};

using receive_tasks::WriteOutcome;

struct PendingWrite {
  InFlight<WriteOutcome> task;
  ChunkRecord record;
};

// Chunk writes run one after another in the order they were started, each beginning once the
// one before has reached its part file: a part file takes new bytes only at its end, so order
// is what keeps its duplicate and durability rules as they are. After a failed write the later
// ones of the ring leave the file alone.
class WriteRing {
 public:
  using Strand = asio::strand<asio::thread_pool::executor_type>;

  InFlight<WriteOutcome> start(Engine& engine, std::function<CodeResult<WriteOutcome>()> body) {
    if (!m_strand) {
      asio::thread_pool* pool = detail::blocking_pool(engine);
      if (pool == nullptr) {
        auto state = std::make_shared<InFlightState<WriteOutcome>>();
        state->outcome.emplace(fail(failure("session.not_running")));
        return {state};
      }
      m_strand.emplace(asio::make_strand(pool->get_executor()));
    }
    return start_in_flight_on<WriteOutcome>(*m_strand, [broken = m_broken, body = std::move(body)]() {
      if (broken->load()) return CodeResult<WriteOutcome>(fail(failure(kBlockingTaskFailed)));
      auto outcome = body();
      if (!outcome) broken->store(true);
      return outcome;
    });
  }

 private:
  std::optional<Strand> m_strand;
  std::shared_ptr<std::atomic<bool>> m_broken = std::make_shared<std::atomic<bool>>(false);
};

struct PendingCheckpoint {
  InFlight<core::CheckpointResult> task;
  std::vector<ChunkRecord> records;
};

// A chunk that is a whole file, its part file not opened yet, held until the next message: the
// sender's FileCommit follows at once, and then one task opens, writes and commits the file.
struct HeldChunk {
  FileId file_id{};
  Bytes bytes;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  Digest digest{};
};

// A committed file whose durable steps and answer wait for the rest of its group.
struct GroupEntry {
  FileId id{};
  ReceiveFileEntry* entry = nullptr;
  Bytes file_id;  // as the commit named it, for the result
  Digest digest{};
  std::optional<HeldChunk> whole;
  std::vector<ChunkRecord> last;  // its chunks not acknowledged yet
};

struct PayloadRun {
  PayloadRun(PayloadContext& c, ReceiveFileTable& t, ReceiveTiming& r) : context(c), table(t), timing(r) {}
  PayloadContext& context;
  ReceiveFileTable& table;
  ReceiveTiming& timing;
  std::unordered_set<FileId, core::FileIdHash> finished;
  std::uint64_t bytes_done = 0;
  std::uint64_t starting_bytes = 0;
  Bytes buffer;
  // Chunk buffers back from writes while `buffer` already has one: the next reads take them
  // instead of fresh, zero-filled allocations.
  std::vector<Bytes> spares;
  // Oldest first; at most kWritesInFlight.
  std::deque<PendingWrite> writes;
  WriteRing ring;
  std::vector<ChunkRecord> waiting;
  std::uint64_t waiting_bytes = 0;
  std::optional<Clock::time_point> waiting_since;
  std::optional<PendingCheckpoint> checkpoint;
  std::optional<HeldChunk> held;
  std::vector<GroupEntry> group;
  std::optional<Clock::time_point> last_progress;
};

// The chunks of the group's files, acknowledged only when the group is committed.
std::size_t group_records(const PayloadRun& run) {
  std::size_t count = 0;
  for (const auto& member : run.group) count += member.last.size() + (member.whole ? 1 : 0);
  return count;
}

void keep_buffer(PayloadRun& run, Bytes returned) {
  if (run.buffer.capacity() < returned.capacity()) std::swap(run.buffer, returned);
  if (returned.capacity() == 0) return;
  run.spares.push_back(std::move(returned));
  if (run.spares.size() > kWritesInFlight) {
    auto smallest = std::min_element(run.spares.begin(), run.spares.end(),
                                     [](const Bytes& a, const Bytes& b) { return a.capacity() < b.capacity(); });
    run.spares.erase(smallest);
  }
}

// A buffer with room for `length` bytes becomes the receive buffer when there is one.
void take_buffer(PayloadRun& run, std::size_t length) {
  if (run.buffer.capacity() >= length) return;
  for (auto& spare : run.spares) {
    if (spare.capacity() >= length) {
      std::swap(run.buffer, spare);
      if (spare.capacity() == 0) {
        std::swap(spare, run.spares.back());
        run.spares.pop_back();
      }
      return;
    }
  }
}

// Checks the control state between messages; a paused transfer is not read from.
asio::awaitable<CodeResult<void>> control_check(PayloadRun& run) {
  auto& context = run.context;
  const auto state = transfer_control_state(context.engine, context.transfer_id);
  if (state == TransferControlState::Running && !context.engine.sessions.background_blocked.load()) co_return CodeResult<void>{};
  if (state == TransferControlState::Paused || state == TransferControlState::Running) {
    if (context.tracker) {
      const auto now = context.engine.clock().now();
      interrupt_detail_items(*context.tracker, now);
      context.engine.events().details_changed(*context.tracker, now, DetailPublish::now);
    }
  }
  co_return co_await wait_while_paused(context.engine, context.transfer_id);
}

receive_tasks::PartRequest part_request(const PayloadContext& context, const ReceiveFileEntry& entry) {
  return {context.root,   entry.relative_destination, entry.size,      entry.overwrite,
          entry.open_mode, entry.open_offset,          entry.part_name, context.special,
          engine_log_sink(context.engine)};
}

// A part file of the older kind (its name without the leading dot) was taken up again.
void note_legacy_part(Engine& engine, bool legacy) {
  if (legacy) engine_log_throttled(engine, "RECV part_legacy_resumed", "RECV part_legacy_resumed");
}

asio::awaitable<CodeResult<void>> ensure_part_file(PayloadRun& run, ReceiveFileEntry& entry) {
  if (entry.slot) co_return CodeResult<void>{};
  auto& context = run.context;
  const receive_tasks::PartRequest request = part_request(context, entry);
  auto opened = co_await receive_tasks::open_part(context.engine, request);
  if (!opened) co_return fail(opened.error());
  note_legacy_part(context.engine, !opened->part_name.starts_with('.'));
  entry.slot = core::make_part_slot(std::move(opened).value());
  co_return CodeResult<void>{};
}

protocol::Envelope ack_envelope(PayloadRun& run, const ChunkRecord& record, std::uint64_t generation) {
  protocol::ChunkAck ack;
  ack.file_id.assign(record.file_id.begin(), record.file_id.end());
  ack.offset = record.offset;
  ack.length = record.length;
  ack.checkpoint_generation = generation;
  return next_envelope(run.context.ids, std::move(ack), protocol::MessageType::chunk_ack);
}

asio::awaitable<CodeResult<void>> send_ack(PayloadRun& run, const ChunkRecord& record, std::uint64_t generation) {
  co_return co_await send_envelope(run.context.connection, run.context.state, ack_envelope(run, record, generation));
}

// Awaits the oldest write, moves its record to the waiting list and takes its buffer back.
asio::awaitable<CodeResult<void>> finish_oldest_write(PayloadRun& run) {
  if (run.writes.empty()) co_return CodeResult<void>{};
  const auto started = Clock::now();
  auto outcome = co_await finish_in_flight(run.writes.front().task);
  run.timing.write += Clock::now() - started;
  auto record = run.writes.front().record;
  run.writes.pop_front();
  if (!outcome) co_return fail(outcome.error());
  if (outcome->opened) {
    auto entry = run.table.find(record.file_id);
    if (entry == run.table.end()) co_return fail(failure("session.unknown_file"));
    entry->second.slot = std::move(outcome->opened);
    note_legacy_part(run.context.engine, outcome->legacy_part);
  }
  record.appended = outcome->appended;
  if (run.waiting.empty()) run.waiting_since = Clock::now();
  run.waiting.push_back(record);
  run.waiting_bytes += record.length;
  keep_buffer(run, std::move(outcome->buffer));
  co_return CodeResult<void>{};
}

// Every write in flight, in order.
asio::awaitable<CodeResult<void>> finish_chunk_writes(PayloadRun& run) {
  while (!run.writes.empty()) {
    if (auto written = co_await finish_oldest_write(run); !written) co_return fail(written.error());
  }
  co_return CodeResult<void>{};
}

// Room in the ring for a write of `id`: writes already done are recorded; a file without its
// part file yet (the write before may be the one opening it) or a chunk of another file waits
// for every write; otherwise only a full ring waits, for its oldest write.
asio::awaitable<CodeResult<void>> make_room(PayloadRun& run, const FileId& id, const ReceiveFileEntry& entry) {
  while (!run.writes.empty() && run.writes.front().task.finished()) {
    if (auto written = co_await finish_oldest_write(run); !written) co_return fail(written.error());
  }
  const bool other_file = std::any_of(run.writes.begin(), run.writes.end(),
                                      [&](const PendingWrite& write) { return write.record.file_id != id; });
  if (!entry.slot || other_file) co_return co_await finish_chunk_writes(run);
  while (run.writes.size() >= kWritesInFlight) {
    if (auto written = co_await finish_oldest_write(run); !written) co_return fail(written.error());
  }
  co_return CodeResult<void>{};
}

// The checkpoint items of written chunks' records, one per file.
CodeResult<std::vector<core::CheckpointItem>> checkpoint_items(PayloadRun& run, const std::vector<ChunkRecord>& records) {
  std::vector<core::CheckpointItem> items;
  std::map<FileId, std::size_t> index;
  for (const auto& record : records) {
    auto entry = run.table.find(record.file_id);
    if (entry == run.table.end() || !entry->second.slot) return fail(failure("session.receiver_missing"));
    auto [it, inserted] = index.try_emplace(record.file_id, items.size());
    if (inserted) {
      core::CheckpointItem item;
      item.file_id = record.file_id;
      item.slot = entry->second.slot;
      items.push_back(std::move(item));
    }
    auto& item = items[it->second];
    item.ranges.push_back({record.offset, record.offset + record.length});
    item.generation = std::max(item.generation, generation_of(record.offset));
  }
  return items;
}

CodeResult<void> start_checkpoint(PayloadRun& run) {
  auto& context = run.context;
  core::SharedStorage* storage = receive_storage(context.engine);
  if (!storage) return fail(failure("storage.open_failed"));
  auto made = checkpoint_items(run, run.waiting);
  if (!made) return fail(made.error());
  auto items = std::move(made).value();
  run.checkpoint.emplace(PendingCheckpoint{
      start_in_flight(context.engine, receive_tasks::checkpoint_body(items, storage, context.wire_id)),
                                           std::move(run.waiting)});
  run.waiting.clear();
  run.waiting_bytes = 0;
  run.waiting_since.reset();
  ++run.timing.checkpoint_count;
  return {};
}

// Acknowledges every chunk a stored checkpoint covers.
asio::awaitable<CodeResult<void>> acknowledge_checkpoint(PayloadRun& run, const std::vector<ChunkRecord>& records,
                                                         const core::CheckpointResult& result) {
  std::uint64_t verified = 0;
  for (const auto& record : records) {
    auto generation = result.generations.find(record.file_id);
    if (generation == result.generations.end()) co_return fail(failure("session.checkpoint_missing"));
    if (auto sent = co_await send_ack(run, record, generation->second); !sent) co_return fail(sent.error());
    if (record.appended) verified += record.length;
  }
  run.timing.checkpoint_sync += result.sync_time;
  run.bytes_done = add_saturating(run.bytes_done, verified);
  co_return CodeResult<void>{};
}

// Awaits the running checkpoint, then acknowledges every chunk it covers.
asio::awaitable<CodeResult<void>> finish_checkpoint(PayloadRun& run) {
  if (!run.checkpoint) co_return CodeResult<void>{};
  const auto started = Clock::now();
  auto result = co_await finish_in_flight(run.checkpoint->task);
  auto records = std::move(run.checkpoint->records);
  run.checkpoint.reset();
  if (!result) co_return fail(result.error());
  if (auto acked = co_await acknowledge_checkpoint(run, records, *result); !acked) co_return fail(acked.error());
  const auto spent = Clock::now() - started;
  run.timing.checkpoint += spent;
  run.timing.checkpoint_max = std::max(run.timing.checkpoint_max, std::chrono::nanoseconds(spent));
  co_return CodeResult<void>{};
}

void report_progress(PayloadRun& run) {
  const auto now = Clock::now();
  if (run.last_progress && now - *run.last_progress < kProgressInterval && run.bytes_done != run.context.total_size) {
    return;
  }
  run.context.engine.events().transfer_bytes(run.context.transfer_id, run.bytes_done, run.starting_bytes);
  run.last_progress = now;
}

asio::awaitable<CodeResult<void>> start_write(PayloadRun& run, ReceiveFileEntry& entry, FileId id, Bytes chunk,
                                              std::uint64_t offset, std::uint32_t length, Digest digest);

asio::awaitable<CodeResult<void>> receive_chunk(PayloadRun& run, const protocol::ChunkHeader& header) {
  auto& context = run.context;
  auto id = file_id_of(header.file_id);
  if (!id) co_return fail(failure("manifest.invalid_file_id"));
  auto found = run.table.find(*id);
  if (found == run.table.end()) co_return fail(failure("session.unknown_file"));
  auto& entry = found->second;
  if (entry.skip_announced) co_return fail(failure("session.unexpected_chunk"));
  // A committed file takes no more bytes, also while its group waits to be made durable.
  if (run.finished.contains(*id)) co_return fail(failure(core::codes::kSessionReceiverCommitted));

  // The ring hands a buffer back before this chunk is read into one.
  if (!entry.skip) {
    if (auto room = co_await make_room(run, *id, entry); !room) co_return fail(room.error());
  }
  take_buffer(run, header.length);
  const auto read_started = Clock::now();
  const transport::ProgressHook no_hook;
  auto read = co_await transport::read_payload_chunk(context.connection, run.buffer, header.length, no_hook);
  run.timing.network += Clock::now() - read_started;
  if (!read) co_return fail(transport_failure(read.error()));
  run.timing.payload_bytes = add_saturating(run.timing.payload_bytes, header.length);
  auto digest = digest_of(header.chunk_digest);
  if (!digest) co_return fail(failure("protocol.invalid_digest"));

  if (entry.skip) {
    // Sent although skipped: checked, counted and acknowledged, never written.
    std::uint64_t end = 0;
    if (header.offset != entry.consumed || __builtin_add_overflow(header.offset, header.length, &end) ||
        end > entry.size) {
      co_return fail(failure("file.invalid_chunk_bounds"));
    }
    if (blake3(run.buffer) != *digest) co_return fail(failure("file.chunk_digest_mismatch"));
    if (!entry.hasher) entry.hasher = std::make_unique<Blake3Hasher>();
    entry.hasher->update(run.buffer);
    entry.consumed = end;
    run.bytes_done = add_saturating(run.bytes_done, header.length);
    ChunkRecord record{*id, header.offset, header.length, true};
    co_return co_await send_ack(run, record, generation_of(header.offset));
  }

  if (!entry.slot && !run.held && entry.open_mode == core::PartOpenMode::Create && header.offset == 0 &&
      header.length == entry.size) {
    run.held.emplace(HeldChunk{*id, std::move(run.buffer), header.offset, header.length, *digest});
    co_return CodeResult<void>{};
  }
  co_return co_await start_write(run, entry, *id, std::move(run.buffer), header.offset, header.length, *digest);
}

// Writes a chunk beside the reads that follow; its record waits for the next checkpoint.
asio::awaitable<CodeResult<void>> start_write(PayloadRun& run, ReceiveFileEntry& entry, FileId id, Bytes chunk,
                                              std::uint64_t offset, std::uint32_t length, Digest digest) {
  auto& context = run.context;
  if (auto room = co_await make_room(run, id, entry); !room) co_return fail(room.error());
  // A file's first chunk opens its part file in the same task: no round trip to the pool for it.
  std::optional<receive_tasks::PartRequest> part;
  if (!entry.slot) part = part_request(context, entry);
  run.writes.push_back(PendingWrite{
      run.ring.start(context.engine, receive_tasks::write_chunk_body(chunk, entry.slot, offset, digest, part)),
      ChunkRecord{id, offset, length, false}});

  const bool due = run.waiting.size() >= kCheckpointChunks || run.waiting_bytes >= kCheckpointBytes ||
                   (run.waiting_since && Clock::now() - *run.waiting_since >= kCheckpointAge);
  if (due) {
    if (auto finished = co_await finish_checkpoint(run); !finished) co_return fail(finished.error());
    const auto started = Clock::now();
    if (auto started_ok = start_checkpoint(run); !started_ok) co_return fail(started_ok.error());
    run.timing.checkpoint += Clock::now() - started;
  }
  if (run.checkpoint && run.checkpoint->task.finished()) {
    if (auto finished = co_await finish_checkpoint(run); !finished) co_return fail(finished.error());
  }
  co_return CodeResult<void>{};
}

// The held chunk written the usual way: the message after it was not its file's commit.
asio::awaitable<CodeResult<void>> write_held(PayloadRun& run) {
  if (!run.held) co_return CodeResult<void>{};
  HeldChunk held = std::move(*run.held);
  run.held.reset();
  auto found = run.table.find(held.file_id);
  if (found == run.table.end()) co_return fail(failure("session.unknown_file"));
  co_return co_await start_write(run, found->second, held.file_id, std::move(held.bytes), held.offset, held.length,
                                 held.digest);
}

// The waiting records of the file being committed: their ranges are stored in its
// completion's transaction instead of a checkpoint of their own. Records of other files (their
// readers ran side by side at the sender) stay waiting for the checkpoint before the commit.
std::optional<std::vector<ChunkRecord>> take_last_records(PayloadRun& run, const std::optional<FileId>& id) {
  if (!id || run.waiting.empty()) return std::nullopt;
  auto found = run.table.find(*id);
  if (found == run.table.end() || found->second.skip || !found->second.slot) return std::nullopt;
  std::vector<ChunkRecord> mine;
  std::vector<ChunkRecord> others;
  for (const auto& record : run.waiting) (record.file_id == *id ? mine : others).push_back(record);
  if (mine.empty()) return std::nullopt;
  run.waiting = std::move(others);
  return mine;
}

// After a file's result: the local display (the sender need not wait for it).
void show_committed(PayloadRun& run, const FileId& id, const ReceiveFileEntry& entry, bool verified) {
  auto& context = run.context;
  auto& events = context.engine.events();
  events.transfer_phase(context.transfer_id, TransferPhase::transferring, run.bytes_done, std::nullopt);
  if (context.tracker) {
    const auto now = context.engine.clock().now();
    set_detail_file_name(*context.tracker, id, entry.relative_destination);
    complete_detail_item(*context.tracker, id, verified, now);
    events.details_changed(*context.tracker, now, DetailPublish::throttled);
  }
}

// Makes the group's files durable together and answers them in commit order: first the
// acknowledgements of every other chunk written so far (a sender may wait for all of them
// before it reads a result), then per file its own acknowledgements and its result, in one
// write. Without `answer` (the connection is gone) the files are still made durable and
// recorded, so that a resume does not send them again.
asio::awaitable<CodeResult<void>> flush_group(PayloadRun& run, bool answer = true) {
  if (run.group.empty()) co_return CodeResult<void>{};
  auto& context = run.context;
  if (auto written = co_await finish_chunk_writes(run); !written) co_return fail(written.error());
  if (auto finished = co_await finish_checkpoint(run); !finished) co_return fail(finished.error());
  std::vector<GroupEntry> group = std::move(run.group);
  run.group.clear();
  std::vector<ChunkRecord> others = std::move(run.waiting);
  run.waiting.clear();
  run.waiting_bytes = 0;
  run.waiting_since.reset();

  core::SharedStorage* storage = receive_storage(context.engine);
  if (!storage) co_return fail(failure("storage.open_failed"));
  receive_tasks::GroupRequest request;
  request.root = context.root;
  request.storage = storage;
  request.wire_id = context.wire_id;
  request.special = context.special;
  if (!others.empty()) {
    auto items = checkpoint_items(run, others);
    if (!items) co_return fail(items.error());
    request.others = std::move(items).value();
    ++run.timing.checkpoint_count;
  }
  for (auto& member : group) {
    receive_tasks::GroupMember out;
    out.digest = member.digest;
    out.relative = member.entry->relative_destination;
    out.file_id = member.id;
    if (member.whole) {
      out.whole = std::make_shared<receive_tasks::WholeChunk>(receive_tasks::WholeChunk{
          part_request(context, *member.entry), std::move(member.whole->bytes), member.whole->offset,
          member.whole->digest});
      // Its only record; whether it was appended is known once the task has written it.
      member.last.assign(1, ChunkRecord{member.id, member.whole->offset, member.whole->length, false});
    } else {
      out.slot = member.entry->slot;
    }
    for (const auto& record : member.last) {
      out.last.ranges.push_back({record.offset, record.offset + record.length});
      out.last.generation = std::max(out.last.generation, generation_of(record.offset));
    }
    if (!member.last.empty()) ++run.timing.checkpoint_count;
    request.members.push_back(std::move(out));
  }
  std::vector<std::uint64_t> generations;
  for (const auto& member : request.members) generations.push_back(member.last.generation);

  auto finished = co_await receive_tasks::finish_group(context.engine, request);
  if (!finished) co_return fail(finished.error());
  run.timing.commit += finished->commit_time;
  run.timing.publish += finished->publish_time;
  if (!answer) co_return CodeResult<void>{};
  if (auto acked = co_await acknowledge_checkpoint(run, others, finished->others); !acked) {
    co_return fail(acked.error());
  }
  std::vector<protocol::Envelope> replies;
  for (std::size_t i = 0; i < finished->members.size(); ++i) {
    auto& member = group[i];
    auto& outcome = finished->members[i];
    if (outcome.renamed) member.entry->relative_destination = *outcome.renamed;
    if (member.whole) {
      keep_buffer(run, std::move(outcome.buffer));
      member.last.front().appended = outcome.appended;
    }
    // Durable with the completion: acknowledged before the result, as a checkpoint's are.
    std::uint64_t verified = 0;
    for (const auto& record : member.last) {
      replies.push_back(ack_envelope(run, record, generations[i]));
      if (record.appended) verified += record.length;
    }
    run.bytes_done = add_saturating(run.bytes_done, verified);
    protocol::FileResult result;
    result.file_id = member.file_id;
    result.status = protocol::FileResultStatus::committed;
    replies.push_back(next_envelope(context.ids, std::move(result), protocol::MessageType::file_result));
  }
  if (!replies.empty()) {
    if (auto sent = co_await send_envelopes(context.connection, context.state, replies); !sent) {
      co_return fail(sent.error());
    }
    core::kill_point("file_result_sent");
  }
  for (std::size_t i = 0; i < finished->members.size(); ++i) show_committed(run, group[i].id, *group[i].entry, false);
  if (finished->failure) co_return fail(*finished->failure);
  co_return CodeResult<void>{};
}

asio::awaitable<CodeResult<void>> commit_file(PayloadRun& run, const protocol::FileCommit& commit) {
  auto& context = run.context;
  if (auto written = co_await finish_chunk_writes(run); !written) co_return fail(written.error());
  if (auto finished = co_await finish_checkpoint(run); !finished) co_return fail(finished.error());
  auto id = file_id_of(commit.file_id);
  if (!id) co_return fail(failure("manifest.invalid_file_id"));
  auto found = run.table.find(*id);
  if (found == run.table.end()) co_return fail(failure("session.unknown_file"));
  auto& entry = found->second;
  if (commit.size != entry.size || !run.finished.insert(*id).second) {
    co_return fail(failure("session.file_commit_mismatch"));
  }
  auto digest = digest_of(commit.final_digest);
  if (!digest) co_return fail(failure("protocol.invalid_digest"));

  if (entry.skip) {
    // Answered at once, after the group before it: results go out in commit order.
    if (auto flushed = co_await flush_group(run); !flushed) co_return fail(flushed.error());
    const Digest computed = entry.hasher ? entry.hasher->finalize() : blake3(ByteView{});
    if (entry.consumed != entry.size || (!entry.already_complete && computed != *digest)) {
      co_return fail(failure("file.final_digest_mismatch"));
    }
    if (!run.waiting.empty()) {
      if (auto started = start_checkpoint(run); !started) co_return fail(started.error());
      if (auto finished = co_await finish_checkpoint(run); !finished) co_return fail(finished.error());
    }
    protocol::FileResult result;
    result.file_id = commit.file_id;
    result.status = protocol::FileResultStatus::verified;
    const std::array<protocol::Envelope, 1> replies{
        next_envelope(context.ids, std::move(result), protocol::MessageType::file_result)};
    if (auto sent = co_await send_envelopes(context.connection, context.state, replies); !sent) {
      co_return fail(sent.error());
    }
    core::kill_point("file_result_sent");
    show_committed(run, *id, entry, true);
    co_return CodeResult<void>{};
  }

  // The manifest promised this content: a commit of other bytes, however consistent with
  // its own chunks, is not that file.
  if (entry.expected_digest && *entry.expected_digest != *digest) {
    engine_log_throttled(context.engine, "RECV commit file.final_digest_mismatch",
                         "RECV commit_failed code=file.final_digest_mismatch");
    co_return fail(failure("file.final_digest_mismatch"));
  }
  // Only files whose content the manifest promised share a group.
  const bool alone = !entry.expected_digest;
  if (alone) {
    if (auto flushed = co_await flush_group(run); !flushed) co_return fail(flushed.error());
  }
  GroupEntry member{*id, &entry, commit.file_id, *digest, std::nullopt, {}};
  if (run.held && run.held->file_id == *id) {
    member.whole = std::move(run.held);
    run.held.reset();
  } else {
    if (auto opened = co_await ensure_part_file(run, entry); !opened) co_return fail(opened.error());
    if (!entry.slot) co_return fail(failure("session.receiver_missing"));
    if (auto mine = take_last_records(run, id)) member.last = std::move(*mine);
  }
  run.group.push_back(std::move(member));
  // A group closes when the sender can send nothing more before its answers (its window of
  // chunks is full), at the group limit, or when nothing more has arrived: a sender that waits
  // for each result gets groups of one and no added delay.
  if (alone || group_records(run) >= kChunkWindow || run.group.size() >= kGroupFiles ||
      !transport::input_waiting(context.connection)) {
    if (auto flushed = co_await flush_group(run); !flushed) co_return fail(flushed.error());
  }
  co_return CodeResult<void>{};
}

asio::awaitable<CodeResult<void>> receive_messages(PayloadRun& run);

asio::awaitable<CodeResult<void>> receive_payload(PayloadRun& run) {
  auto& context = run.context;
  std::uint64_t announced_bytes = 0;
  for (const auto& [id, entry] : run.table) {
    if (entry.skip_announced) {
      run.finished.insert(id);
      announced_bytes = add_saturating(announced_bytes, entry.size);
    }
  }
  run.bytes_done = add_saturating(context.bytes_before, announced_bytes);
  run.starting_bytes = run.bytes_done;
  if (run.bytes_done > 0) context.engine.events().transfer_payload_started(context.transfer_id, run.bytes_done);
  run.buffer.reserve(core::kChunkSize);
  auto received = co_await receive_messages(run);
  // The connection is gone (also in the middle of a chunk, or while answering): what was
  // committed is made durable and recorded before the transfer waits for its peer.
  if (!received && is_connection_loss_code(received.error().code)) (void)co_await flush_group(run, false);
  co_return received;
}

asio::awaitable<CodeResult<void>> receive_messages(PayloadRun& run) {
  auto& context = run.context;
  while (run.finished.size() < run.table.size()) {
    // Never wait for the sender with a group unanswered: it may be waiting for those answers.
    if (!run.group.empty() && !transport::input_waiting(context.connection)) {
      if (auto flushed = co_await flush_group(run); !flushed) co_return fail(flushed.error());
    }
    if (auto go_on = co_await control_check(run); !go_on) co_return fail(go_on.error());
    const std::size_t unacknowledged = run.waiting.size() + (run.checkpoint ? run.checkpoint->records.size() : 0) +
                                       run.writes.size() + (run.held ? 1 : 0) + group_records(run);
    if (run.checkpoint && unacknowledged >= kChunkWindow) {
      if (auto finished = co_await finish_checkpoint(run); !finished) co_return fail(finished.error());
    }
    if (!run.group.empty() && unacknowledged >= kChunkWindow) {
      if (auto flushed = co_await flush_group(run); !flushed) co_return fail(flushed.error());
    }
    const auto read_started = Clock::now();
    auto envelope = co_await read_envelope(context.connection, context.state);
    run.timing.network += Clock::now() - read_started;
    if (!envelope) co_return fail(envelope.error());
    if (auto go_on = co_await control_check(run); !go_on) co_return fail(go_on.error());
    if (run.held) {
      const auto* commit = std::get_if<protocol::FileCommit>(&envelope->payload);
      const auto commit_id = commit ? file_id_of(commit->file_id) : std::nullopt;
      if (!commit_id || *commit_id != run.held->file_id) {
        if (auto written = co_await write_held(run); !written) co_return fail(written.error());
      }
    }

    if (auto* header = std::get_if<protocol::ChunkHeader>(&envelope->payload)) {
      if (auto received = co_await receive_chunk(run, *header); !received) co_return fail(received.error());
      report_progress(run);
    } else if (auto* commit = std::get_if<protocol::FileCommit>(&envelope->payload)) {
      if (auto committed = co_await commit_file(run, *commit); !committed) co_return fail(committed.error());
    } else if (std::holds_alternative<protocol::ErrorDetail>(envelope->payload)) {
      co_return fail(failure(check_peer_response(envelope->payload)));
    } else {
      co_return fail(failure("session.unexpected_transfer_message"));
    }
  }
  co_return co_await flush_group(run);
}

std::uint64_t whole_ms(std::chrono::nanoseconds duration) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
}

}  // namespace

std::optional<std::string> renamed_relative_path(std::string_view relative, std::string_view file_name) {
  if (!core::is_valid_utf8(file_name)) return std::nullopt;
  const auto slash = relative.rfind('/');
  std::string renamed = slash == std::string_view::npos
                            ? std::string(file_name)
                            : std::string(relative.substr(0, slash)) + "/" + std::string(file_name);
  if (!core::validate_relative_path(renamed)) return std::nullopt;
  return renamed;
}

std::string format_receive_timing(const ReceiveTiming& timing, std::string_view transfer_id, Clock::time_point now) {
  const auto wall = now - timing.start;
  const double seconds = std::chrono::duration<double>(wall).count();
  const double mib_s = seconds > 0 ? static_cast<double>(timing.payload_bytes) / 1048576.0 / seconds : 0.0;
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.1f", mib_s);
  return "RECV timing transfer_id=" + std::string(transfer_id) +
         " payload_bytes=" + std::to_string(timing.payload_bytes) + " wall_ms=" + std::to_string(whole_ms(wall)) +
         " mib_s=" + rate + " network_ms=" + std::to_string(whole_ms(timing.network)) +
         " write_ms=" + std::to_string(whole_ms(timing.write)) +
         " checkpoint_ms=" + std::to_string(whole_ms(timing.checkpoint)) +
         " checkpoint_sync_ms=" + std::to_string(whole_ms(timing.checkpoint_sync)) +
         " checkpoint_count=" + std::to_string(timing.checkpoint_count) +
         " checkpoint_max_ms=" + std::to_string(whole_ms(timing.checkpoint_max)) +
         " commit_ms=" + std::to_string(whole_ms(timing.commit)) +
         " publish_ms=" + std::to_string(whole_ms(timing.publish));
}

asio::awaitable<CodeResult<void>> run_payload_stage(PayloadContext context, ReceiveFileTable table) {
  ReceiveTiming timing;
  timing.start = Clock::now();
  PayloadRun run(context, table, timing);
  auto result = co_await receive_payload(run);
  if (!result || timing.payload_bytes > 0) {
    engine_log(context.engine, format_receive_timing(timing, context.transfer_id, Clock::now()));
  }
  // No task of the stage outlives it.
  for (auto& write : run.writes) (void)co_await finish_in_flight(write.task);
  if (run.checkpoint) (void)co_await finish_in_flight(run.checkpoint->task);
  co_return result;
}

}  // namespace pelvane::ffi
