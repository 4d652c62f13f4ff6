/*
 * Streams the contents of files to a peer over one link while reader tasks on the blocking pool
 * load them from disk. Each reader pushes source events into a bounded channel, and a coroutine
 * loop drains it, writes chunks and file commits to the connection, and gives the used buffers
 * back to a shared pool. Sent chunks and committed files stay in two bounded windows until the
 * peer's acks and results clear them; replies are read only when a window is full or at the end.
 * Small closer objects release blocked readers on each way out of the loop. Progress and time
 * spent waiting are collected along the way for events and a log line.
 */
#include "pelvane/core/relative_path.hpp"
#include "pelvane/session/payload.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "pelvane/context/blocking.hpp"
#include "pelvane/context/child_tasks.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/core/source_reader.hpp"
#include "pelvane/session/control.hpp"
#include "pelvane/transport/codes.hpp"

namespace pelvane::ffi {
namespace {

using Clock = std::chrono::steady_clock;

// The limit is compared before adding, so the sum cannot wrap: with a = max - 1 and b = 5, a is
// greater than max - 5 and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Wire ids arrive as byte strings of any length. The length test must come before the copy, which
// writes as many bytes as the input holds; a shorter or longer id gives nullopt instead of a
// padded or cut one.
std::optional<core::FileId> to_file_id(const Bytes& bytes) {
  if (bytes.size() != 16) return std::nullopt;
  core::FileId id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

Bytes id_bytes(const core::FileId& id) { return Bytes(id.begin(), id.end()); }

// The bounded hand-over from the readers (blocking threads) to the loop (its strand). A reader
// blocks while the channel is full; a closed receiver makes its sends fail so it ends.
class SourceChannel {
 public:
  // `senders` must equal the number of readers that will call sender_done(). With a larger number
  // receive() would wait forever on an empty channel; with a smaller one it could report the end
  // while a reader is still sending.
  SourceChannel(const asio::any_io_executor& executor, std::size_t capacity, std::size_t senders)
      : m_executor(executor), m_timer(executor), m_capacity(capacity), m_senders(senders) {}

  bool send(core::SourceEvent event) {
    {
      std::unique_lock guard(m_lock);
      // The closed flag is part of the wait condition, so a reader blocked on a full channel
      // leaves when the loop goes away. It is tested again afterwards because either half of the
      // condition may have ended the wait.
      m_space.wait(guard, [&] { return m_events.size() < m_capacity || m_receiver_closed; });
      if (m_receiver_closed) return false;
      m_events.push_back(std::move(event));
    }
    // Called after the scope above has released m_lock, because wake() locks the same
    // non-recursive mutex.
    wake();
    return true;
  }

  // The next event when it is the end of `file`; else nothing is taken.
  std::optional<core::SourceEvent> take_finished_of(const core::FileId& file) {
    // Only the front is looked at and nothing is waited for. With several readers interleaving,
    // the front may belong to another file; the caller then goes on without the end event and
    // meets it later through receive().
    std::lock_guard guard(m_lock);
    if (m_events.empty() || m_events.front().kind != core::SourceEvent::Kind::Finished ||
        m_events.front().file_id != file) {
      return std::nullopt;
    }
    std::optional<core::SourceEvent> event(std::move(m_events.front()));
    m_events.pop_front();
    m_space.notify_all();
    return event;
  }

  // Wakes the loop even though no event was added: a receiver parked on an empty channel has to
  // see the count reach zero to return its end marker.
  void sender_done() {
    {
      std::lock_guard guard(m_lock);
      // The count is unsigned, so a surplus call at zero must not wrap it to a huge value.
      if (m_senders > 0) --m_senders;
    }
    wake();
  }

  // Drops whatever is still queued and wakes all the blocked senders; their send() then returns
  // false. Later sends fail at once for the same reason.
  void close_receiver() {
    std::lock_guard guard(m_lock);
    m_receiver_closed = true;
    m_events.clear();
    m_space.notify_all();
  }

  // The next event; none once every sender has ended and nothing is left. Runs on the strand
  // the wake-ups are posted to, so a wake-up cannot slip in between the check and the wait.
  asio::awaitable<std::optional<core::SourceEvent>> receive() {
    for (;;) {
      {
        std::lock_guard guard(m_lock);
        if (!m_events.empty()) {
          std::optional<core::SourceEvent> event(std::move(m_events.front()));
          m_events.pop_front();
          m_space.notify_all();
          co_return event;
        }
        // Tested only after the queue was found empty, so events left behind by readers that have
        // already ended are still delivered before the end is reported.
        if (m_senders == 0) co_return std::nullopt;
        // Set under the same lock hold as the emptiness check: a sender that pushes right
        // afterwards sees the flag and posts a wake-up.
        m_waiting = true;
      }
      // The timer serves as a signal, not a clock: it is set to the latest possible time and the
      // wait ends through cancel(). as_tuple turns that cancellation into a return value instead
      // of an exception, and the loop then looks at the queue again.
      m_timer.expires_at(asio::steady_timer::time_point::max());
      (void)co_await m_timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

 private:
  // Clearing m_waiting here means a burst of sends posts one cancel, not one for each event;
  // receive() sets the flag again before its next wait.
  void wake() {
    {
      std::lock_guard guard(m_lock);
      if (!m_waiting) return;
      m_waiting = false;
    }
    // The timer may not be used from several threads at once, so readers do not cancel it directly
    // but post the cancel to the loop's executor. The captured shared_ptr keeps the channel and
    // its timer alive until the handler has run.
    asio::post(m_executor, [this, keep = m_self.lock()] {
      if (keep) m_timer.cancel();
    });
  }

 public:
  // Weak, because a strong pointer to itself would keep the channel alive forever. It must be set
  // before the first send: while it is empty, the posted handler skips the cancel and a waiting
  // receiver stays asleep.
  std::weak_ptr<SourceChannel> m_self;

 private:
  asio::any_io_executor m_executor;
  // Touched only by receive() and by the handlers posted to m_executor, so it needs no lock,
  // provided that this executor is the strand the loop runs on.
  asio::steady_timer m_timer;
  // Guards m_events, m_senders, m_receiver_closed and m_waiting, which the reader threads and the
  // loop share.
  std::mutex m_lock;
  std::condition_variable m_space;
  std::deque<core::SourceEvent> m_events;
  std::size_t m_capacity;
  std::size_t m_senders;
  bool m_receiver_closed = false;
  bool m_waiting = false;
};

// Channels are to be created here and not directly, since m_self can only be filled in once the
// shared_ptr exists.
std::shared_ptr<SourceChannel> make_channel(const asio::any_io_executor& executor, std::size_t capacity,
                                            std::size_t senders) {
  auto channel = std::make_shared<SourceChannel>(executor, capacity, senders);
  channel->m_self = channel;
  return channel;
}

// Closes the receiving end when the loop leaves, whichever way: readers still running end.
struct ChannelCloser {
  std::shared_ptr<SourceChannel> channel;
  ~ChannelCloser() {
    if (channel) channel->close_receiver();
  }
};

using ReaderTask = std::shared_ptr<detail::TaskState<CodeResult<void>>>;

// One reader on the blocking pool: the whole file, or only its missing ranges.
ReaderTask start_reader(Engine& engine, const asio::any_io_executor& executor,
                        const std::shared_ptr<detail::Waker>& waker, const std::shared_ptr<SourceChannel>& channel,
                        const std::shared_ptr<core::ChunkBufferPool>& buffers, core::ManifestItem item,
                        std::optional<std::vector<core::ByteRange>> missing) {
  // The closure owns its item and ranges and shares the channel and the pool, because a reader can
  // outlive the loop that started it. The raw buffers.get() pointer below relies on that share.
  auto body = [channel, buffers, item = std::move(item), missing = std::move(missing)]() -> CodeResult<void> {
    // A destructor reports the end, so the sender count also drops when streaming fails or throws.
    // Without that the loop would wait in receive() for a reader that no longer exists.
    struct Done {
      SourceChannel& channel;
      ~Done() { channel.sender_done(); }
    } done{*channel};
    // Passes send()'s answer back to the streaming code: false means that the receiver has closed
    // and the event was not taken.
    core::SourceEventSink sink = [channel](core::SourceEvent event) { return channel->send(std::move(event)); };
    // The presence of the optional decides, not its content: an empty range list still takes the
    // ranges path, and only nullopt reads the whole file.
    auto streamed = missing ? core::stream_source_ranges_task(item, *missing, sink, buffers.get())
                            : core::stream_source_task(item, sink, buffers.get());
    if (!streamed) return fail(code_failure(streamed.error()));
    return {};
  };
  return detail::spawn_task(executor, run_blocking<void>(engine, std::move(body)), waker);
}

// Waits until every reader of the group has ended; the first that was lost, threw or failed
// decides.
asio::awaitable<CodeResult<void>> join_readers(const std::vector<ReaderTask>& readers,
                                               const std::shared_ptr<detail::Waker>& waker) {
  // The group shares one waker, so a wake-up may belong to another reader; the inner loop
  // therefore tests this reader's own flag again each time.
  for (const auto& reader : readers) {
    while (!reader->ended) {
      if (co_await waker->wait(std::nullopt) == detail::Waker::Wake::cancelled) {
        co_return fail(code_failure(kBlockingTaskFailed));
      }
    }
  }
  // Looks at outcomes only after the whole group has ended, so "first" means first in list order
  // and not first in time. A missing outcome is a lost or thrown task; a present one may still
  // carry the reader's own error.
  for (const auto& reader : readers) {
    if (!reader->outcome) co_return fail(code_failure(kBlockingTaskFailed));
    if (!*reader->outcome) co_return fail(reader->outcome->error());
  }
  co_return CodeResult<void>{};
}

// The control check before each reader event: paused or background-blocked waits, a cancel ends.
asio::awaitable<CodeResult<void>> control_check(Engine& engine, const std::string& transfer_id,
                                                TransferProgress& progress, bool resumed) {
  const TransferControlState state = transfer_control_state(engine, transfer_id);
  if (state == TransferControlState::Dormant || state == TransferControlState::Cancelled) {
    co_return fail(code_failure(kTransferCancelled));
  }
  if (state == TransferControlState::Running && !engine.sessions.background_blocked.load()) co_return CodeResult<void>{};
  // A resumed transfer interrupts its detail items and publishes that at once, while a fresh one
  // records a waiting event, which resets the rate shown. Both then wait, and the result of that
  // wait decides whether the loop goes on.
  if (resumed) {
    if (progress.tracker != nullptr) {
      interrupt_detail_items(*progress.tracker, engine.clock().now());
      engine.events().details_changed(*progress.tracker, engine.clock().now(), DetailPublish::now);
    }
  } else {
    ProgressEvent waiting;
    waiting.kind = ProgressEvent::Kind::waiting;
    record_transfer_progress(engine, progress, waiting);
  }
  co_return co_await wait_while_paused(engine, transfer_id);
}

// The control check's answer when it would not wait: the transfer runs.
bool control_running(Engine& engine, const std::string& transfer_id) {
  return transfer_control_state(engine, transfer_id) == TransferControlState::Running &&
         !engine.sessions.background_blocked.load();
}

// Bundles what the helpers of one loop share. Engine, transfer id, progress and stats are
// references, so they must live in the caller's coroutine frame, or beyond it, until the loop is
// finished. It is filled by position, so reordering the fields means changing both send functions.
struct LoopContext {
  Engine& engine;
  PeerLink link;
  const std::string& transfer_id;
  TransferProgress& progress;
  PayloadStats& stats;
  bool resumed = false;
  // Shared with the readers, which may still run for a moment after a failed loop.
  std::shared_ptr<core::ChunkBufferPool> buffers;
  // Both span the groups (and a resumed loop's files): a file goes on without its result.
  ChunkWindow window = new_chunk_window();
  ResultWindow results;
};

// Reads replies until at most `chunks` are in flight and `awaited` results awaited.
asio::awaitable<CodeResult<void>> take_loop_replies(LoopContext& loop, std::size_t chunks, std::size_t awaited) {
  return take_replies(loop.engine, loop.link, loop.window, loop.results, loop.progress, chunks, awaited);
}

// Every chunk buffer alive at once: one per reader, the channel's events, the one on the wire,
// and one more that a reader swaps in for the chunk it hands over.
std::shared_ptr<core::ChunkBufferPool> new_buffer_pool(std::size_t readers, std::size_t events) {
  // For example, 3 readers and a channel of 8 events give 3 + 8 + 2 = 13 buffers.
  return std::make_shared<core::ChunkBufferPool>(readers + events + 2);
}

// Readers waiting for a buffer are let go once the loop that would give them one has ended.
struct PoolCloser {
  std::shared_ptr<core::ChunkBufferPool> pool;
  ~PoolCloser() { pool->close(); }
};

// Size and digest come from the reader's end event, thus from what was actually read, not from the
// manifest. Callers compare the digest with the expected hash before this is sent.
protocol::Envelope commit_envelope(LoopContext& loop, const core::SourceEvent& finished) {
  protocol::FileCommit commit;
  commit.file_id = id_bytes(finished.file_id);
  commit.size = finished.size;
  commit.final_digest.assign(finished.digest.begin(), finished.digest.end());
  return next_envelope(loop.link.ids, std::move(commit), protocol::MessageType::file_commit);
}

// With `finished` (the end of the chunk's file, taken from the channel right behind it), the
// file's FileCommit leaves in the chunk's write: the peer gets the whole small file at once.
asio::awaitable<CodeResult<void>> handle_chunk(LoopContext& loop, core::SourceEvent& event,
                                               const core::SourceEvent* finished = nullptr) {
  // The header carries a 32-bit length, so larger buffers are refused before the narrowing cast
  // below.
  if (event.bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    co_return fail(code_failure("file.invalid_chunk_bounds"));
  }
  const auto length = static_cast<std::uint32_t>(event.bytes.size());
  // Frees one slot before sending, so the record at the end of this function finds room. Passing
  // kResultWindow as the other limit keeps awaited results from prolonging the wait, because
  // commit_file() does not let that list grow beyond it.
  if (loop.window.outstanding.size() >= kChunkWindow) {
    const auto waited = Clock::now();
    auto drained = co_await take_loop_replies(loop, kChunkWindow - 1, kResultWindow);
    loop.stats.ack_wait += Clock::now() - waited;
    if (!drained) co_return drained;
  }
  // Taken after the wait for room, so that time counts as ack_wait and not as network time too.
  const auto started = Clock::now();
  protocol::ChunkHeader header;
  header.file_id = id_bytes(event.file_id);
  header.offset = event.offset;
  header.length = length;
  header.chunk_digest.assign(event.digest.begin(), event.digest.end());
  // Envelopes are named before the co_await: GCC 12 may destroy such temporaries twice.
  const auto envelope = next_envelope(loop.link.ids, std::move(header), protocol::MessageType::chunk_header);
  Engine& engine = loop.engine;
  TransferProgress& progress = loop.progress;
  const core::FileId file_id = event.file_id;
  // Reports the chunk piece by piece as it is written, so progress moves within a chunk and not
  // only at its end. The file id is captured by value, the engine and the progress by reference.
  const transport::ProgressHook hook = [&engine, &progress, file_id](std::size_t slice) {
    ProgressEvent piece;
    piece.kind = ProgressEvent::Kind::sent;
    piece.file_id = file_id;
    piece.bytes = slice;
    record_transfer_progress(engine, progress, piece);
  };
  if (finished != nullptr) {
    const std::array<protocol::Envelope, 1> after{commit_envelope(loop, *finished)};
    auto sent = co_await send_framed_chunk(loop.link.connection, loop.link.state, envelope, event.bytes, after, hook);
    if (!sent) co_return sent;
  } else {
    auto sent = co_await send_envelope(loop.link.connection, loop.link.state, envelope);
    if (!sent) co_return sent;
    if (loop.link.connection.closed()) co_return fail(code_failure(transport::codes::closed));
    if (length == 0 || length > kMaxWireChunk) co_return fail(code_failure(transport::codes::data_length));
    auto written = co_await transport::write_payload_chunk(loop.link.connection, event.bytes, hook);
    if (!written) co_return fail(transport_failure(written.error()));
  }
  // The buffer can go back to the readers only now, since the write reads from it. `length` was
  // taken earlier and stays usable after the move.
  loop.buffers->give(std::move(event.bytes));
  loop.stats.network += Clock::now() - started;
  loop.stats.payload_bytes = saturating_add(loop.stats.payload_bytes, length);
  // Recording after the write loses no ack: this loop reads replies only in take_loop_replies(),
  // so an early ack is matched after the chunk has been entered.
  co_return record_outstanding_chunk(loop.window, {event.file_id, event.offset, length});
}

// Sends one file's FileCommit (unless it left with the file's last chunk) and puts the file
// among the results awaited, first waiting for room there. The file's expected hash is checked
// by the caller.
asio::awaitable<CodeResult<void>> commit_file(LoopContext& loop, const core::SourceEvent& event,
                                              bool commit_sent = false) {
  if (!commit_sent) {
    const auto started = Clock::now();
    const auto envelope = commit_envelope(loop, event);
    auto sent = co_await send_envelope(loop.link.connection, loop.link.state, envelope);
    loop.stats.network += Clock::now() - started;
    if (!sent) co_return fail(std::move(sent).error());
  }
  // With the list full, one accepted result is enough to go on. Chunks in flight do not prolong
  // this wait, as their number stays within kChunkWindow.
  if (loop.results.awaited.size() >= kResultWindow) {
    const auto waited = Clock::now();
    auto room = co_await take_loop_replies(loop, kChunkWindow, kResultWindow - 1);
    loop.stats.commit_wait += Clock::now() - waited;
    if (!room) co_return room;
  }
  // Appended in the order the commits were sent; take_replies() accepts a result only for the
  // front entry.
  loop.results.awaited.push_back(event.file_id);
  co_return CodeResult<void>{};
}

// Waits for every reply still due: no chunk in flight, no result awaited.
asio::awaitable<CodeResult<void>> settle_replies(LoopContext& loop) {
  // Counts as commit_wait as a whole, although acks of the last chunks may arrive in it as well.
  const auto waited = Clock::now();
  auto settled = co_await take_loop_replies(loop, 0, 0);
  loop.stats.commit_wait += Clock::now() - waited;
  co_return settled;
}

// False also when the file is not in the map or has no expected hash, so such a file ends the send
// with an error instead of being committed unchecked.
bool hash_matches(const std::unordered_map<core::FileId, std::optional<Digest>, core::FileIdHash>& hashes,
                  const core::SourceEvent& finished) {
  auto hash = hashes.find(finished.file_id);
  return hash != hashes.end() && hash->second && *hash->second == finished.digest;
}

// Handles the events of one channel until it closes. `hashes` holds the expected hash of each
// file the channel carries.
asio::awaitable<CodeResult<std::size_t>> drain_channel(
    LoopContext& loop, SourceChannel& channel,
    const std::unordered_map<core::FileId, std::optional<Digest>, core::FileIdHash>& hashes) {
  std::size_t committed = 0;
  for (;;) {
    const auto waited = Clock::now();
    auto event = co_await channel.receive();
    loop.stats.source_wait += Clock::now() - waited;
    // The end also comes when a reader stopped without sending an event about it. The caller
    // therefore joins the readers and looks at their outcomes before relying on this count.
    if (!event) co_return committed;
    // The event is already taken while a pause is waited out. Meanwhile the channel fills up
    // behind it and the readers block, so reading stops soon after sending does.
    if (auto checked = co_await control_check(loop.engine, loop.transfer_id, loop.progress, loop.resumed); !checked) {
      co_return fail(std::move(checked).error());
    }
    switch (event->kind) {
      case core::SourceEvent::Kind::Chunk: {
        // A small file's end already behind its chunk goes out with it, when its own control
        // check would not wait.
        std::optional<core::SourceEvent> finished;
        if (event->bytes.size() <= transport::kCoalescedChunkBytes && control_running(loop.engine, loop.transfer_id)) {
          finished = channel.take_finished_of(event->file_id);
        }
        // Checked before the chunk is sent, because the commit travels in the same write and could
        // not be held back afterwards.
        if (finished && !hash_matches(hashes, *finished)) co_return fail(code_failure("file.source_changed"));
        if (auto sent = co_await handle_chunk(loop, *event, finished ? &*finished : nullptr); !sent) {
          co_return fail(std::move(sent).error());
        }
        if (finished) {
          auto done = co_await commit_file(loop, *finished, true);
          if (!done) co_return fail(std::move(done).error());
          ++committed;
        }
        break;
      }
      case core::SourceEvent::Kind::Finished: {
        if (!hash_matches(hashes, *event)) co_return fail(code_failure("file.source_changed"));
        auto done = co_await commit_file(loop, *event);
        if (!done) co_return fail(std::move(done).error());
        ++committed;
        break;
      }
      // The code inside the event becomes the loop's error right away, without waiting for the
      // reader task to end.
      case core::SourceEvent::Kind::Failed:
        co_return fail(code_failure(event->code));
    }
  }
}

}  // namespace

// Room for the full window is reserved up front; record_outstanding_chunk() refuses anything
// beyond it, so the list does not reallocate while sending.
ChunkWindow new_chunk_window() {
  ChunkWindow window;
  window.outstanding.reserve(kChunkWindow);
  return window;
}

CodeResult<AckCheck> check_chunk_ack(ChunkWindow& window, const protocol::ChunkAck& ack) {
  auto file_id = to_file_id(ack.file_id);
  if (!file_id) return fail(code_failure("manifest.invalid_file_id"));
  // The generation must be greater than the chunk's index in its file. For an offset of 2 *
  // kChunkSize the index is 2, so generation 3 passes and 2 is a mismatch.
  if (ack.checkpoint_generation <= ack.offset / core::kChunkSize) return fail(code_failure("session.chunk_ack_mismatch"));
  auto& outstanding = window.outstanding;
  for (std::size_t i = 0; i < outstanding.size(); ++i) {
    const auto& chunk = outstanding[i];
    if (chunk.offset == ack.offset && chunk.length == ack.length && chunk.file_id == *file_id) {
      // Fills the gap with the last entry instead of shifting the rest. The order of the list
      // carries no meaning, since entries are found by file, offset and length.
      outstanding[i] = outstanding.back();
      outstanding.pop_back();
      if (window.recent.size() == kRecentAcks) window.recent.pop_front();
      window.recent.push_back({*file_id, ack.offset, ack.length, ack.checkpoint_generation});
      return AckCheck{false, ack.length};
    }
  }
  // A repeat counts as a duplicate only if all four values equal a remembered ack, generation
  // included. It reports length 0, and only the newest kRecentAcks are remembered, so a repeat of
  // an older one is a mismatch.
  const AcknowledgedChunk seen{*file_id, ack.offset, ack.length, ack.checkpoint_generation};
  if (std::find(window.recent.begin(), window.recent.end(), seen) != window.recent.end()) return AckCheck{true, 0};
  return fail(code_failure("session.chunk_ack_mismatch"));
}

// A second entry for the same file, offset and length is refused too, with the same code as a full
// window: one ack could not be told apart from the other.
CodeResult<void> record_outstanding_chunk(ChunkWindow& window, const OutstandingChunk& chunk) {
  if (window.outstanding.size() >= kChunkWindow) return fail(code_failure("session.chunk_window_full"));
  for (const auto& other : window.outstanding) {
    if (other.file_id == chunk.file_id && other.offset == chunk.offset && other.length == chunk.length) {
      return fail(code_failure("session.chunk_window_full"));
    }
  }
  window.outstanding.push_back(chunk);
  return {};
}

void record_transfer_progress(Engine& engine, TransferProgress& progress, const ProgressEvent& event) {
  const auto now = engine.clock().now();
  if (event.kind == ProgressEvent::Kind::sent) progress.sent = saturating_add(progress.sent, event.bytes);
  if (event.kind == ProgressEvent::Kind::acknowledged) {
    progress.acknowledged = saturating_add(progress.acknowledged, event.bytes);
  }
  // Keeps sent from falling behind acknowledged: with 10 bytes acknowledged and 6 counted as sent,
  // sent becomes 10.
  progress.sent = std::max(progress.sent, progress.acknowledged);
  if (event.kind == ProgressEvent::Kind::sent || event.kind == ProgressEvent::Kind::acknowledged) {
    // Publishes the first byte event, then at most one per interval. Full acknowledgement bypasses
    // the interval, so the final figure is not held back.
    if (progress.acknowledged == progress.total || !progress.last_publication ||
        now - *progress.last_publication >= kProgressInterval) {
      engine.events().transfer_bytes(progress.transfer_id, progress.acknowledged, progress.sent);
      progress.last_publication = now;
    }
  }
  if (progress.tracker == nullptr) return;
  DetailProgressEvent detail;
  switch (event.kind) {
    case ProgressEvent::Kind::sent: detail = DetailProgressEvent::file_bytes(event.file_id, event.bytes); break;
    // Acknowledged bytes go on without a file, because take_replies() leaves file_id unset in that
    // event; only sent bytes are credited to a file.
    case ProgressEvent::Kind::acknowledged: detail = DetailProgressEvent::plain_bytes(event.bytes); break;
    case ProgressEvent::Kind::file_finished:
      detail = DetailProgressEvent::file_finished(event.file_id, event.verified_not_written);
      break;
    case ProgressEvent::Kind::waiting: detail = DetailProgressEvent::rate_reset(); break;
  }
  record_item_progress(engine.events(), *progress.tracker, detail, now);
}

std::string format_send_timing(const PayloadStats& stats, std::string_view transfer_id) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto wall = Clock::now() - stats.started;
  const double seconds = std::chrono::duration<double>(wall).count();
  // The average over the whole wall time, waits included: 10,485,760 bytes in 2 seconds give 5.0.
  // A wall time of zero gives 0.0 instead of a division by zero.
  const double mib_s = seconds > 0 ? static_cast<double>(stats.payload_bytes) / 1'048'576.0 / seconds : 0.0;
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.1f", mib_s);
  auto ms = [](auto duration) { return std::to_string(duration_cast<milliseconds>(duration).count()); };
  return "SEND timing transfer_id=" + std::string(transfer_id) + " payload_bytes=" +
         std::to_string(stats.payload_bytes) + " wall_ms=" + ms(wall) + " mib_s=" + rate +
         " source_wait_ms=" + ms(stats.source_wait) + " network_ms=" + ms(stats.network) +
         " ack_wait_ms=" + ms(stats.ack_wait) + " commit_wait_ms=" + ms(stats.commit_wait);
}

std::string peer_code(std::string_view key) {
  // A peer must not plant free text or "key=value" pairs in our stored codes and log lines.
  const auto dot = key.find('.');
  // Accepts lowercase letters, one dot, then lowercase letters, digits or underscores, up to 64
  // characters. "file.read_error2" passes, while "file.a.b" fails at its second dot, which is not
  // among the characters allowed after the first; whatever fails becomes transfer.peer_error.
  bool valid = key.size() <= 64 && dot != std::string_view::npos && dot > 0 && dot + 1 < key.size();
  for (std::size_t i = 0; valid && i < key.size(); ++i) {
    const char c = key[i];
    if (i < dot) {
      valid = c >= 'a' && c <= 'z';
    } else if (i > dot) {
      valid = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    }
  }
  return valid ? std::string(key) : std::string("transfer.peer_error");
}

// Names the error for a reply that take_replies() cannot use, including a file result that arrives
// while none is awaited. The peer's cancel gets a code of its own, so it differs from a cancel
// made on this side.
std::string check_peer_response(const protocol::Payload& payload) {
  if (const auto* result = std::get_if<protocol::FileResult>(&payload)) {
    return result->error ? peer_code(result->error->message_key) : std::string("transfer.peer_error");
  }
  if (const auto* detail = std::get_if<protocol::ErrorDetail>(&payload)) {
    if (detail->message_key == kTransferCancelled) return "transfer.peer_cancelled";
    return peer_code(detail->message_key);
  }
  return "session.unexpected_peer_response";
}

asio::awaitable<CodeResult<void>> take_replies(Engine& engine, PeerLink link, ChunkWindow& window,
                                               ResultWindow& results, TransferProgress& progress, std::size_t chunks,
                                               std::size_t awaited) {
  // Counted per call, so each wait starts again with the full tolerance.
  std::uint32_t duplicates = 0;
  // Either kind of reply is handled whichever limit is exceeded, so waiting for acks may also
  // shorten the list of results. If both lists are already within their limits, nothing is read.
  while (window.outstanding.size() > chunks || results.awaited.size() > awaited) {
    auto envelope = co_await read_envelope(link.connection, link.state);
    if (!envelope) co_return fail(std::move(envelope).error());
    if (const auto* ack = std::get_if<protocol::ChunkAck>(&envelope->payload)) {
      auto checked = check_chunk_ack(window, *ack);
      if (!checked) co_return fail(std::move(checked).error());
      if (checked->duplicate) {
        if (++duplicates > kToleratedDuplicateAcks) co_return fail(code_failure("session.excess_duplicate_acks"));
        continue;
      }
      ProgressEvent acked;
      acked.kind = ProgressEvent::Kind::acknowledged;
      acked.bytes = checked->length;
      record_transfer_progress(engine, progress, acked);
      continue;
    }
    const auto* result = std::get_if<protocol::FileResult>(&envelope->payload);
    if (result == nullptr || results.awaited.empty()) co_return fail(code_failure(check_peer_response(envelope->payload)));
    // A copy, because the id is still needed after the entry has been popped.
    const core::FileId head = results.awaited.front();
    // A result promises the whole file durable: none of its chunks may still be unacknowledged.
    const bool chunks_in_flight = std::any_of(window.outstanding.begin(), window.outstanding.end(),
                                              [&](const OutstandingChunk& chunk) { return chunk.file_id == head; });
    // An id of the wrong length becomes nullopt, which differs from any head, and so it fails here
    // as well.
    if (to_file_id(result->file_id) != head || chunks_in_flight) {
      co_return fail(code_failure("session.unexpected_peer_response"));
    }
    const auto status = result->status;
    if (status != protocol::FileResultStatus::committed && status != protocol::FileResultStatus::verified) {
      co_return fail(code_failure(result->error ? peer_code(result->error->message_key) : "transfer.file_failed"));
    }
    results.awaited.pop_front();
    ProgressEvent finished;
    finished.kind = ProgressEvent::Kind::file_finished;
    finished.file_id = head;
    finished.verified_not_written = status == protocol::FileResultStatus::verified;
    record_transfer_progress(engine, progress, finished);
  }
  co_return CodeResult<void>{};
}

// `files` and `progress` are held by reference across suspensions, so the caller must keep them,
// and the items pointed to, alive until this has finished. The id is taken by value because the
// loop context refers to it.
asio::awaitable<CodeResult<void>> send_payload(Engine& engine, PeerLink link, std::string transfer_id,
                                               const std::vector<const core::ManifestItem*>& files,
                                               TransferProgress& progress) {
  PayloadStats stats;
  LoopContext loop{engine, link, transfer_id, progress, stats, false,
                   new_buffer_pool(kPayloadGroupFiles, kFreshChannelEvents), new_chunk_window(), {}};
  PoolCloser pool_closer{loop.buffers};
  auto executor = co_await asio::this_coro::executor;
  // Running the loop as an inner coroutine brings all its early returns back to one place, where
  // the timing line is written for failures too.
  auto run = [&]() -> asio::awaitable<CodeResult<void>> {
    // One reader is started per file of a group, and the next group starts after they have all
    // ended. If kPayloadGroupFiles were 4, 10 files would go as 4, 4 and 2.
    for (std::size_t first = 0; first < files.size(); first += kPayloadGroupFiles) {
      const std::size_t count = std::min(kPayloadGroupFiles, files.size() - first);
      std::unordered_map<core::FileId, std::optional<Digest>, core::FileIdHash> hashes;
      auto waker = std::make_shared<detail::Waker>(executor);
      auto channel = make_channel(executor, kFreshChannelEvents, count);
      // Declared before the first reader starts, so any return below closes the channel and frees
      // readers blocked in send().
      ChannelCloser closer{channel};
      std::vector<ReaderTask> readers;
      for (std::size_t i = first; i < first + count; ++i) {
        hashes[files[i]->file_id] = files[i]->content_hash;
        readers.push_back(start_reader(engine, executor, waker, channel, loop.buffers, *files[i], std::nullopt));
      }
      auto committed = co_await drain_channel(loop, *channel, hashes);
      if (!committed) co_return fail(std::move(committed).error());
      // Joined before the count is compared, so a reader's own error is reported in preference to
      // the general channel code below.
      if (auto joined = co_await join_readers(readers, waker); !joined) co_return joined;
      if (*committed < count) co_return fail(code_failure("session.source_channel_closed"));
    }
    // Results may still be due from earlier groups, since the windows span them; they are waited
    // for once, after the last group.
    co_return co_await settle_replies(loop);
  };
  auto result = co_await run();
  // A successful send that moved no bytes writes no timing line.
  if (!result || stats.payload_bytes > 0) engine_log(engine, format_send_timing(stats, transfer_id));
  co_return result;
}

// Sends the files of a resume plan one after another with a single reader each, limited to the
// entry's missing ranges. The stats belong to the caller, and no timing line is written here.
asio::awaitable<CodeResult<void>> send_payload_resumed(Engine& engine, PeerLink link,
                                                       std::string transfer_id, const core::ResumePlan& plan,
                                                       TransferProgress& progress, PayloadStats& stats) {
  LoopContext loop{engine, link, transfer_id, progress, stats, true, new_buffer_pool(1, kResumedChannelEvents),
                   new_chunk_window(), {}};
  PoolCloser pool_closer{loop.buffers};
  auto executor = co_await asio::this_coro::executor;
  for (const auto& entry : plan) {
    // Checked before the reader is started, so a paused transfer does not begin reading its next
    // file.
    if (auto checked = co_await control_check(engine, transfer_id, progress, true); !checked) co_return checked;
    if (entry.item == nullptr || !entry.item->source) co_return fail(code_failure("session.file_source_missing"));
    std::unordered_map<core::FileId, std::optional<Digest>, core::FileIdHash> hashes;
    hashes[entry.item->file_id] = entry.item->content_hash;
    auto waker = std::make_shared<detail::Waker>(executor);
    auto channel = make_channel(executor, kResumedChannelEvents, 1);
    ChannelCloser closer{channel};
    std::vector<ReaderTask> readers{
        start_reader(engine, executor, waker, channel, loop.buffers, *entry.item, entry.missing)};
    auto committed = co_await drain_channel(loop, *channel, hashes);
    if (!committed) co_return fail(std::move(committed).error());
    if (auto joined = co_await join_readers(readers, waker); !joined) co_return joined;
  }
  co_return co_await settle_replies(loop);
}

}  // namespace pelvane::ffi
