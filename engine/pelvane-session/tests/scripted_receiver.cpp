// A peer that follows a script, for the cancel-notice and race tests:
//   pelvane-session-scripted-receiver DIR MODE [ADDRESS]   (ADDRESS default 127.0.0.1:0)
// MODE "echo": authenticates, answers a ResumeQuery with its ResumeMap and echoes a cancel
// notice; "forgotten": answers the ResumeQuery with an ErrorDetail (it no longer holds the
// transfer); "not-tls": answers every connection with bytes that are not TLS and closes it.
// MODE "receive" takes options after DIR receive [ADDRESS] (see ReceiveScript) and plays the
// receiving side of a transfer.
// Prints "ready port=P device_id=<64 hex>", then one line per event, and serves until killed.
// Every chunk and every commit is checked against the bytes that came ("mismatch file=I" when
// a digest or a size is wrong), so a transfer it completes arrived byte for byte.

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/identity/tls.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/cancel_notice.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/session/listener.hpp"

namespace {

using namespace pelvane;
using namespace pelvane::ffi;

// std::endl flushes after each line, so a test reading this output through a pipe sees an event
// when it happens and not when a buffer fills.
void say(const std::string& line) { std::cout << line << std::endl; }

// Milliseconds since the receiver started, for the timing of reconnects.
std::string elapsed_ms() {
  // Set on the first call and kept from then on. main calls this function before anything else, so
  // that the zero point is the program's start and not the first event that prints a time.
  static const auto start = std::chrono::steady_clock::now();
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Serves one connection in the "echo", "forgotten" and "not-tls" modes. The parameters are taken
// by value because the coroutine is spawned detached and outlives the loop turn that started it.
asio::awaitable<void> serve_one(std::shared_ptr<Engine> engine, transport::TcpStream stream,
                                transport::ServerAcceptor acceptor, std::string mode) {
  if (mode == "not-tls") {
    // Sent on the raw stream before any handshake. A TLS record starts with a content type in the
    // low twenties, and 'H' is 72, so the peer's handshake cannot take it for one. Returning then
    // releases the stream.
    const std::uint8_t answer = 'H';
    (void)co_await transport::write_relay_ack(stream, answer);
    co_return;
  }
  // The stream is moved into the TLS connection, so from here on all traffic goes through
  // connection. Each later step needs the one before it: handshake, authentication, then envelopes
  // read against peer->state.
  auto connection = co_await transport::accept_tls(std::move(stream), acceptor);
  if (!connection) co_return say("tls_failed code=" + std::string(connection.error().code()));
  auto peer = co_await authenticate_as_server(*engine, *connection);
  if (!peer) co_return say("auth_failed code=" + peer.error().code);
  auto query = co_await read_envelope(*connection, peer->state);
  if (!query) co_return say("read_failed code=" + query.error().code);
  // get_if gives null when the payload holds another type, so a peer that opens with anything but
  // a ResumeQuery ends the script here.
  const auto* resume = std::get_if<protocol::ResumeQuery>(&query->payload);
  if (resume == nullptr) co_return say("unexpected message");
  say("query session_id=" + to_hex(resume->transfer_session_id) + " envelope_session=" + to_hex(query->session_id) +
      " receiver=" + to_hex(resume->receiver_device_id));
  // Any mode that is neither "not-tls" nor "forgotten" takes the else branch, so "echo" is not
  // compared by name.
  if (mode == "forgotten") {
    protocol::ErrorDetail unknown;
    unknown.code = protocol::ErrorCode::invalid_request;
    unknown.message_key = "resume.session_unknown";
    (void)co_await send_envelope(*connection, peer->state,
                                 next_envelope(peer->message_ids, unknown, protocol::MessageType::error_detail));
  } else {
    // Repeats the session id and manifest digest from the query but leaves the file list empty, so
    // the map claims no verified ranges at all.
    protocol::ResumeMap map;
    map.transfer_session_id = resume->transfer_session_id;
    map.manifest_digest = resume->manifest_digest;
    (void)co_await send_envelope(*connection, peer->state,
                                 next_envelope(peer->message_ids, map, protocol::MessageType::resume_map));
    // The script now waits for the peer to speak: the cancel notice is answered only after it was
    // read, and its key and code are printed first so a test can check what was sent.
    auto notice = co_await read_envelope(*connection, peer->state);
    if (!notice) co_return say("read_failed code=" + notice.error().code);
    const auto* detail = std::get_if<protocol::ErrorDetail>(&notice->payload);
    if (detail == nullptr) co_return say("unexpected message");
    say("notice key=" + detail->message_key + " code=" + std::to_string(static_cast<int>(detail->code)));
    (void)co_await send_cancel_notice(*connection, peer->state, peer->message_ids, "transfer.peer_cancelled");
  }
  // Holds the connection open until the peer ends it. A read error is the expected outcome and its
  // code is printed; one more envelope would mean the peer went on after the exchange was over.
  auto rest = co_await read_envelope(*connection, peer->state);
  say(rest ? "unexpected message" : "closed code=" + rest.error().code);
}

// Accepts until accept_tcp yields something other than a stream. The listener is a reference and
// must outlive this coroutine; main keeps it in scope until the io_context stops running.
asio::awaitable<void> accept_all(std::shared_ptr<Engine> engine, transport::TlsListener& listener,
                                 std::string mode) {
  auto [sender, control] = transport::make_listener_control_queue();
  for (;;) {
    auto accepted = co_await transport::accept_tcp(listener, control);
    auto* stream = std::get_if<transport::TcpStream>(&accepted);
    if (stream == nullptr) co_return;
    // Fetched before the call below, whose arguments move the stream away.
    auto executor = stream->executor();
    // Detached, so a slow or silent peer does not keep the next one from being accepted.
    // Connections can overlap here, unlike in the receive mode.
    asio::co_spawn(executor, serve_one(engine, std::move(*stream), listener.acceptor(), mode), asio::detached);
  }
}


// ---- the receiving side ----

struct ReceiveScript {
  std::optional<std::string> reject;        // --reject KEY
  int refuse_first = 0;                     // --refuse-first N: "lifecycle.receive_unavailable"
  int hold_ms = 0;                          // --hold-ms MS before the decision
  std::vector<std::size_t> plan_skips;      // --plan-skip I,J (entry indexes)
  std::optional<std::uint64_t> plan_count;  // --plan-count N
  bool ack_late = false;                    // --ack-late: acknowledge only when 8 wait or at commit
  int duplicate_acks = 0;                   // --duplicate-acks N: repeat the first acknowledgement
  bool low_generation = false;              // --low-generation: generation = offset / 4 MiB
  int drop_after_chunks = 0;                // --drop-after-chunks N (first connection only)
  std::map<std::size_t, std::pair<std::uint64_t, std::uint64_t>> resume_ranges;  // --resume I:START-END
  bool resume_done = false;                 // --resume-done: "resume.already_completed"
  bool ignore_cancel = false;               // --ignore-cancel
  int chunk_delay_ms = 0;                   // --chunk-delay-ms MS after each chunk
  std::size_t hold_results = 0;             // --hold-results N: results wait until N commits (or the last)
  // Shows an effect only together with --ack-late: otherwise each chunk is acknowledged as it
  // arrives and nothing waits when the commit comes.
  bool result_before_acks = false;          // --result-before-acks: a commit's result before its acks
  bool results_swapped = false;             // --results-swapped: with --hold-results, newest result first
  // Offers refused so far, compared with refuse_first. Like connections, it is progress and not an
  // option, and it lives in the script because it must survive from one connection to the next.
  int refused = 0;
  // Counted when a connection is taken up, before its handshake, so an attempt that fails in TLS
  // still uses up the "first connection" behaviour.
  int connections = 0;
};

// Splits at commas: for "1,3" the first comma is at 1, giving 1, then start becomes 2 and the rest
// of the text gives 3. Empty text gives an empty list, and a trailing comma adds nothing.
std::vector<std::size_t> parse_indexes(const std::string& text) {
  std::vector<std::size_t> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto comma = text.find(',', start);
    out.push_back(std::stoul(text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Reads options from argv[first] on. An unknown option and an option whose value is missing both
// end in the last else and return nullopt, which main answers with the usage text.
std::optional<ReceiveScript> parse_script(int argc, char** argv, int first) {
  ReceiveScript script;
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    // Tested in each branch that takes a value, so that ++i never steps past the end of argv.
    const bool has_value = i + 1 < argc;
    if (arg == "--reject" && has_value) {
      script.reject = argv[++i];
    } else if (arg == "--refuse-first" && has_value) {
      script.refuse_first = std::stoi(argv[++i]);
    } else if (arg == "--hold-ms" && has_value) {
      script.hold_ms = std::stoi(argv[++i]);
    } else if (arg == "--plan-skip" && has_value) {
      // A second --plan-skip replaces the first list, whereas repeated --resume options add up,
      // one range for each file index.
      script.plan_skips = parse_indexes(argv[++i]);
    } else if (arg == "--plan-count" && has_value) {
      script.plan_count = std::stoull(argv[++i]);
    } else if (arg == "--ack-late") {
      script.ack_late = true;
    } else if (arg == "--duplicate-acks" && has_value) {
      script.duplicate_acks = std::stoi(argv[++i]);
    } else if (arg == "--low-generation") {
      script.low_generation = true;
    } else if (arg == "--drop-after-chunks" && has_value) {
      script.drop_after_chunks = std::stoi(argv[++i]);
    } else if (arg == "--resume" && has_value) {
      const std::string spec = argv[++i];
      const auto colon = spec.find(':');
      // Searched from the colon on. For "0:0-4194304" the colon is at 1 and the dash at 3, giving
      // file 0, start 0 and end 4194304. A missing colon or dash is refused before any substr uses
      // its position.
      const auto dash = spec.find('-', colon);
      if (colon == std::string::npos || dash == std::string::npos) return std::nullopt;
      script.resume_ranges[std::stoul(spec.substr(0, colon))] = {std::stoull(spec.substr(colon + 1, dash - colon - 1)),
                                                                 std::stoull(spec.substr(dash + 1))};
    } else if (arg == "--resume-done") {
      script.resume_done = true;
    } else if (arg == "--chunk-delay-ms" && has_value) {
      script.chunk_delay_ms = std::stoi(argv[++i]);
    } else if (arg == "--ignore-cancel") {
      script.ignore_cancel = true;
    } else if (arg == "--hold-results" && has_value) {
      script.hold_results = std::stoul(argv[++i]);
    } else if (arg == "--result-before-acks") {
      script.result_before_acks = true;
    } else if (arg == "--results-swapped") {
      script.results_swapped = true;
    } else {
      return std::nullopt;
    }
  }
  return script;
}

// Holds references only, so copies of it share one connection and one session state, and both must
// outlive every copy. serve_receive keeps them in its own frame while it awaits receive_payload.
struct ReceiverLink {
  transport::SecureConnection& connection;
  AuthenticatedPeer& peer;

  // Reports a failed send itself and returns false, so callers just stop. The envelope is built
  // from the peer's own message_ids, the same source the cancel notices use.
  asio::awaitable<bool> send(protocol::Payload payload, protocol::MessageType type) {
    auto sent = co_await send_envelope(connection, peer.state, next_envelope(peer.message_ids, std::move(payload), type));
    if (!sent) say("send_failed code=" + sent.error().code);
    co_return static_cast<bool>(sent);
  }
};

// The code is offer_refused for every key, so a test tells the cases apart by message_key.
protocol::ErrorDetail detail_with(std::string key) {
  protocol::ErrorDetail detail;
  detail.code = protocol::ErrorCode::offer_refused;
  detail.message_key = std::move(key);
  return detail;
}

// The payload after the manifest or a resume map. Ends on a drop, a cancel or the peer closing.
asio::awaitable<void> receive_payload(ReceiverLink link, ReceiveScript& script, bool first_connection,
                                      const std::vector<Bytes>& file_ids) {
  // Acknowledgements built but not yet sent, in order of arrival. They leave through flush_acks,
  // at a moment the script decides.
  std::vector<protocol::ChunkAck> waiting;
  std::vector<protocol::FileResult> held;
  // Each file's bytes so far: their hash and count, to check its commit against.
  std::map<Bytes, std::pair<std::unique_ptr<Blake3Hasher>, std::uint64_t>> received;
  std::size_t commits = 0;
  std::size_t chunks = 0;
  // The largest number of chunks that waited at once, printed when the peer closes. It is 1 when
  // each chunk is acknowledged directly and at most 8 with --ack-late.
  std::size_t max_unacked = 0;
  bool duplicated = false;
  // Turns a file id into its position in the manifest or query, for readable output. An unknown id
  // gives file_ids.size(), one past the last valid index.
  auto index_of = [&](const Bytes& id) {
    return static_cast<std::size_t>(std::find(file_ids.begin(), file_ids.end(), id) - file_ids.begin());
  };
  // Sends everything waiting, oldest first, and empties the list only if all of it went out;
  // callers give up on false. The captures live in this lambda object and not in the coroutine's
  // frame, so it must stay alive while a call is awaited.
  auto flush_acks = [&]() -> asio::awaitable<bool> {
    for (auto& ack : waiting) {
      if (!co_await link.send(ack, protocol::MessageType::chunk_ack)) co_return false;
      // Repeats just the first acknowledgement of the connection, since duplicated is never reset.
      // With --duplicate-acks 2 that one goes out three times and later ones once.
      if (!duplicated && script.duplicate_acks > 0) {
        duplicated = true;
        for (int i = 0; i < script.duplicate_acks; ++i) {
          if (!co_await link.send(ack, protocol::MessageType::chunk_ack)) co_return false;
        }
      }
    }
    waiting.clear();
    co_return true;
  };
  for (;;) {
    // Each turn handles one envelope. A read error is the normal way out, as the peer closes when
    // it is done.
    auto envelope = co_await read_envelope(link.connection, link.peer.state);
    if (!envelope) {
      say("closed code=" + envelope.error().code + " max_unacked=" + std::to_string(max_unacked));
      co_return;
    }
    if (const auto* header = std::get_if<protocol::ChunkHeader>(&envelope->payload)) {
      Bytes data;
      // The chunk's bytes follow its header outside any envelope, so they must be consumed before
      // the next read_envelope, which would otherwise take them for a frame.
      auto read = co_await transport::read_payload_chunk(link.connection, data, header->length, {});
      if (!read) co_return say("chunk_read_failed");
      ++chunks;
      if (!first_connection && chunks == 1) say("resumed_first_chunk ms=" + elapsed_ms());
      // The first chunk of a file creates its entry with a null hasher and size 0; the hasher is
      // then made once and fed by all later chunks of that file.
      auto& [hasher, size] = received[header->file_id];
      if (!hasher) hasher = std::make_unique<Blake3Hasher>();
      const Digest chunk_digest = blake3(data);
      // A resumed connection brings only what was missing: its files cannot be checked whole.
      const bool digest_true = std::equal(chunk_digest.begin(), chunk_digest.end(), header->chunk_digest.begin(),
                                          header->chunk_digest.end());
      // The offset must equal the bytes already counted, so a gap, a repeat or a wrong order
      // within a file is reported as well as a wrong digest. The script prints the mismatch and
      // carries on.
      if (first_connection && (header->offset != size || !digest_true)) {
        say("mismatch file=" + std::to_string(index_of(header->file_id)));
      }
      hasher->update(data);
      size += data.size();
      say("chunk file=" + std::to_string(index_of(header->file_id)) + " offset=" + std::to_string(header->offset) +
          " length=" + std::to_string(header->length));
      protocol::ChunkAck ack;
      ack.file_id = header->file_id;
      ack.offset = header->offset;
      ack.length = header->length;
      // Counts 4 MiB steps from 1: offset 0 gives 1 and offset 4194304 gives 2. With
      // --low-generation the same offsets give 0 and 1, one less than the sender would otherwise
      // see.
      ack.checkpoint_generation = header->offset / 4'194'304 + (script.low_generation ? 0 : 1);
      waiting.push_back(ack);
      max_unacked = std::max(max_unacked, waiting.size());
      // Checked before the flush below, so the last chunk is never acknowledged. With N = 3 and
      // direct acknowledgements the sender has heard about two chunks when the connection goes
      // away.
      if (first_connection && script.drop_after_chunks > 0 && chunks == static_cast<std::size_t>(script.drop_after_chunks)) {
        say("dropped after_chunks=" + std::to_string(chunks) + " ms=" + elapsed_ms());
        co_return;  // the connection is released without a close
      }
      // Sleeps before the acknowledgement, so the sender waits for it. This blocks the thread that
      // runs the io_context, so nothing more is read in the meantime.
      if (script.chunk_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.chunk_delay_ms));
      // Eight is the most that --ack-late lets pile up; the eighth chunk releases the whole batch,
      // and a commit releases a smaller one.
      if (!script.ack_late || waiting.size() >= 8) {
        if (!co_await flush_acks()) co_return;
      }
    } else if (const auto* commit = std::get_if<protocol::FileCommit>(&envelope->payload)) {
      // Normally the sender hears that its chunks arrived before it gets the file's result. With
      // --result-before-acks this is skipped and the flush after the results does the work.
      if (!script.result_before_acks && !co_await flush_acks()) co_return;
      ++commits;
      say("commit file=" + std::to_string(index_of(commit->file_id)) + " size=" + std::to_string(commit->size));
      auto& [hasher, size] = received[commit->file_id];
      // A file of zero bytes sends no chunk and so has no hasher; its digest is then that of empty
      // input, which is what the commit has to carry.
      const Digest whole = hasher ? hasher->finalize() : blake3(ByteView{});
      if (first_connection && (size != commit->size || !std::equal(whole.begin(), whole.end(),
                                                                   commit->final_digest.begin(),
                                                                   commit->final_digest.end()))) {
        say("mismatch file=" + std::to_string(index_of(commit->file_id)));
      }
      protocol::FileResult result;
      result.file_id = commit->file_id;
      result.status = protocol::FileResultStatus::committed;
      held.push_back(std::move(result));
      // Keeps results back until enough are held or the last file has committed. With
      // --hold-results 3 and five files, three go out at the third commit and two at the fifth.
      // The max turns the default 0 into 1, which means at once.
      if (held.size() < std::max<std::size_t>(script.hold_results, 1) && commits < file_ids.size()) continue;
      // Changes the order only when more than one result is held, so without --hold-results it has
      // no visible effect.
      if (script.results_swapped) std::reverse(held.begin(), held.end());
      for (const auto& answer : held) {
        say("result file=" + std::to_string(index_of(answer.file_id)));
        if (!co_await link.send(answer, protocol::MessageType::file_result)) co_return;
      }
      held.clear();
      if (script.result_before_acks && !co_await flush_acks()) co_return;
    } else if (const auto* detail = std::get_if<protocol::ErrorDetail>(&envelope->payload)) {
      // The loop goes on after a notice whether or not it is answered, so with --ignore-cancel
      // further chunks are still accepted and acknowledged until the peer closes.
      say("notice key=" + detail->message_key);
      if (!script.ignore_cancel) {
        (void)co_await send_cancel_notice(link.connection, link.peer.state, link.peer.message_ids,
                                          "transfer.peer_cancelled");
      }
    } else {
      co_return say("unexpected message");
    }
  }
}

// Plays one connection from handshake to end. The first envelope decides the path: a ResumeQuery
// continues an earlier transfer, a TransferOffer starts a new one, and anything else ends it.
asio::awaitable<void> serve_receive(std::shared_ptr<Engine> engine, transport::TcpStream stream,
                                    transport::ServerAcceptor acceptor, ReceiveScript& script) {
  // The post-increment compares the old count, so this is true exactly once in the life of the
  // program.
  const bool first_connection = script.connections++ == 0;
  auto connection = co_await transport::accept_tls(std::move(stream), acceptor);
  if (!connection) co_return say("tls_failed code=" + std::string(connection.error().code()));
  auto peer = co_await authenticate_as_server(*engine, *connection);
  if (!peer) co_return say("auth_failed code=" + peer.error().code);
  ReceiverLink link{*connection, *peer};
  auto first = co_await read_envelope(*connection, peer->state);
  if (!first) co_return say("read_failed code=" + first.error().code);
  if (const auto* query = std::get_if<protocol::ResumeQuery>(&first->payload)) {
    say("query files=" + std::to_string(query->files.size()) + " ms=" + elapsed_ms());
    if (script.resume_done) {
      (void)co_await link.send(detail_with("resume.already_completed"), protocol::MessageType::error_detail);
      // Waits for the peer to close first, so that the answer is not cut off by the connection
      // being released here.
      auto rest = co_await read_envelope(*connection, peer->state);
      co_return say(rest ? "unexpected message" : "closed code=" + rest.error().code);
    }
    protocol::ResumeMap map;
    map.transfer_session_id = query->transfer_session_id;
    map.manifest_digest = query->manifest_digest;
    std::vector<Bytes> ids;
    for (std::size_t i = 0; i < query->files.size(); ++i) {
      const auto& file = query->files[i];
      ids.push_back(file.file_id);
      protocol::ResumeFileMap entry{file.file_id, file.size, {}};
      if (auto range = script.resume_ranges.find(i); range != script.resume_ranges.end()) {
        // The generation comes from the end of the range, counted as for acknowledgements: an end
        // of 4194304 gives 2 and 8388608 gives 3.
        entry.verified_ranges.push_back({range->second.first, range->second.second, range->second.second / 4'194'304 + 1});
      }
      map.files.push_back(std::move(entry));
    }
    if (!co_await link.send(std::move(map), protocol::MessageType::resume_map)) co_return;
    say("map_sent ms=" + elapsed_ms());
    // Passes false even if this is the program's first connection: a resumed transfer may start in
    // the middle of a file, so offsets and whole-file digests cannot be checked from zero.
    co_return co_await receive_payload(link, script, false, ids);
  }
  const auto* offer = std::get_if<protocol::TransferOffer>(&first->payload);
  if (offer == nullptr) co_return say("unexpected message");
  say("offer files=" + std::to_string(offer->file_count) + " bytes=" + std::to_string(offer->total_size) +
      " text=" + (offer->is_text ? "true" : "false") + " clipboard=" + (offer->is_clipboard ? "true" : "false"));
  if (script.hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.hold_ms));
  protocol::TransferDecision decision;
  decision.conflict_policy = protocol::WireConflictPolicy::rename;
  // Counts across connections: with --refuse-first 2 the first two offers are refused and the
  // third goes on. This comes before --reject, so with both options the temporary refusals are
  // used up first.
  if (script.refused < script.refuse_first) {
    ++script.refused;
    decision.status = protocol::DecisionStatus::rejected;
    decision.rejection = detail_with("lifecycle.receive_unavailable");
    say("refused count=" + std::to_string(script.refused));
    (void)co_await link.send(decision, protocol::MessageType::transfer_decision);
    co_return;
  }
  if (script.reject) {
    decision.status = protocol::DecisionStatus::rejected;
    decision.rejection = detail_with(*script.reject);
    say("rejected");
    (void)co_await link.send(decision, protocol::MessageType::transfer_decision);
    co_return;
  }
  decision.status = protocol::DecisionStatus::accepted;
  decision.conflict_policy = protocol::WireConflictPolicy::rename;
  if (!co_await link.send(decision, protocol::MessageType::transfer_decision)) co_return;
  std::vector<Bytes> ids;
  // Collects file ids in arrival order until ManifestEnd. That order gives the indexes used by
  // --plan-skip and printed as file=I.
  for (;;) {
    auto envelope = co_await read_envelope(*connection, peer->state);
    if (!envelope) co_return say("read_failed code=" + envelope.error().code);
    if (const auto* entry = std::get_if<protocol::ManifestEntry>(&envelope->payload)) {
      ids.push_back(entry->entry->file_id);
      continue;
    }
    if (std::holds_alternative<protocol::ManifestEnd>(envelope->payload)) break;
  }
  say("manifest entries=" + std::to_string(ids.size()));
  protocol::ReceivePlan plan;
  plan.manifest_digest = offer->manifest_digest;
  // --plan-count puts a false number here, to see how the sender takes a plan that does not fit
  // its offer.
  plan.entry_count = script.plan_count.value_or(ids.size());
  // One bit for each entry, rounded up to whole bytes: 9 entries need 2 bytes. All bits start at
  // 0, which means nothing is skipped.
  plan.skipped_entries.assign((ids.size() + 7) / 8, 0);
  for (auto index : script.plan_skips) {
    // The lowest bit of a byte stands for its first entry: index 10 sets bit 2 of byte 1, the
    // value 4. An index beyond the last byte is left out, so the write stays inside the vector.
    if (index / 8 < plan.skipped_entries.size()) plan.skipped_entries[index / 8] |= static_cast<std::uint8_t>(1u << (index % 8));
  }
  // Written without the receiver's own state check, so that a plan that does not match the
  // offer reaches the sender.
  auto plan_envelope = next_envelope(peer->message_ids, std::move(plan), protocol::MessageType::receive_plan);
  if (auto written = co_await transport::write_control_frame(*connection, plan_envelope); !written) co_return;
  // The plan was written straight to the connection, without peer->state, so the stage is moved on
  // by hand before receive_payload reads chunks against that state.
  peer->state.stage = protocol::SessionStage::transferring;
  co_await receive_payload(link, script, first_connection, ids);
}

// Awaits each connection to its end before accepting the next, so the shared script needs no lock
// and first_connection, refused and connections change in a fixed order.
asio::awaitable<void> accept_receive(std::shared_ptr<Engine> engine, transport::TlsListener& listener,
                                     ReceiveScript& script) {
  auto [sender, control] = transport::make_listener_control_queue();
  for (;;) {
    auto accepted = co_await transport::accept_tcp(listener, control);
    auto* stream = std::get_if<transport::TcpStream>(&accepted);
    if (stream == nullptr) co_return;
    // One connection at a time: the script's counters follow the sender's attempts.
    co_await serve_receive(engine, std::move(*stream), listener.acceptor(), script);
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)elapsed_ms();
  // Port 0 lets the system pick a free port, so several receivers can run side by side; the port
  // really bound is in the "ready" line.
  std::optional<transport::SocketAddress> address = transport::SocketAddress::v4({127, 0, 0, 1}, 0);
  const bool receive = argc >= 3 && std::string(argv[2]) == "receive";
  int options = 3;
  // An argument in fourth place is an address unless it starts with "--". So "DIR receive
  // --ack-late" keeps the default address and its options begin at index 3, not 4.
  if (argc >= 4 && std::string(argv[3]).rfind("--", 0) != 0) {
    address = transport::SocketAddress::parse(argv[3]);
    options = 4;
  }
  std::optional<ReceiveScript> script;
  if (receive) script = parse_script(argc, argv, options);
  // A failed address parse and a failed script parse both leave an empty optional, so one test
  // covers them together with the argument count, before the engine touches DIR.
  if (argc < 3 || (!receive && argc > 4) || !address || (receive && !script)) {
    std::cerr << "usage: pelvane-session-scripted-receiver DIR echo|forgotten|not-tls|receive [ADDRESS] [OPTIONS]\n";
    return 2;
  }
  EngineStartConfig config;
  config.data_dir = argv[1];
  config.display_name = "scripted receiver";
  // The engine only lends its identity and state; connections come in through the listener bound
  // below, so that the script and not the engine answers them.
  config.start_listener = false;
  auto engine = start_engine(config);
  if (!engine) {
    say("failed code=" + engine.error().code);
    return 1;
  }
  // Uses the TLS identity of the same engine whose device id is printed, so a test can expect that
  // device when it connects to the port.
  auto server_config = identity::build_server_tls_config((*engine)->identity().tls);
  if (!server_config) return 1;
  asio::io_context ctx;
  auto listener = bind_listener(ctx.get_executor(), *address,
                                transport::kListenerHandshakeTimeout, transport::kListenerIoTimeout,
                                transport::TlsConfig::from_ssl_ctx(server_config->native_handle()));
  if (!listener) return 1;
  // Printed only after the bind succeeded, so a test that waits for this line can connect to the
  // port it names.
  say("ready port=" + std::to_string(transport::listener_local_addr(*listener)->port) +
      " device_id=" + to_hex((*engine)->identity().device.device_id()));
  if (receive) {
    // The coroutine holds references to the listener and the script, both locals of main; they
    // stay valid because ctx.run() below does not return while the accept loop is waiting.
    asio::co_spawn(asio::make_strand(ctx), accept_receive(*engine, *listener, *script), asio::detached);
  } else {
    asio::co_spawn(asio::make_strand(ctx), accept_all(*engine, *listener, argv[2]), asio::detached);
  }
  ctx.run();
  return 0;
}
