// A sender that follows a script, for the receive tests:
//   pelvane-receive-scripted-sender DIR PORT SCENARIO SOURCE [SESSION_ID]
// Connects to 127.0.0.1:PORT with an engine of its own in DIR, authenticates and offers the
// tree under SOURCE (folders and files, sorted). SCENARIO "send" sends it honestly, "chunks_first"
// honestly with every chunk before the first commit, "pipelined" honestly with each file's
// chunks and commit sent without waiting for its result (at most 8 chunks unacknowledged) and
// the answers read as they come; the others
// break one rule: "unsafe_path" (an entry "../escaped.txt"), "case_collision" (a second entry
// differing only in case), "bad_digest" (a chunk digest off by one bit), "off_grid" (a chunk
// at offset 1), "unknown_file" (a chunk for a file id not in the manifest), "bad_final" (a
// wrong final digest), "consistent_lie" (other bytes than the manifest's content hash, with
// true chunk digests and a final digest of what was sent), "gap" (chunks 0, 1, 3 and then 2 of
// the first file of five chunks or more). "window" sends honestly with at most eight chunks
// unacknowledged, reading acknowledgements as they come, as the engine's sender does. "interrupt" sends eight chunks of the first file, reads four
// acknowledgements and ends the process without closing the connection;
// "drop_group" sends every file but the last as "pipelined" does, corked, then the last file's
// first chunk header, and ends the process without a TLS close and without reading an answer;
// "vanish" ends the process right after the offer, "vanish_accepted" right after an accepting
// decision; "withdraw" cancels its offer before any decision and reads the answer;
// "cancel" cancels right after the manifest; "resume" asks for the transfer with a ResumeQuery and sends what the ResumeMap lacks
// ("map file=I verified=V gen=G"). Both need the same DIR and SESSION_ID. "text" offers the one
// file as a text with the preview "hello preview". SESSION_ID (32 hex) fixes the
// wire transfer id instead of a fresh one.
// Prints one line per event: "decision status=N key=K", "plan skipped=HEX",
// "ack file=I offset=O gen=G", "result file=I status=S", "error code=N key=K", "closed code=C",
// and "done" once every file was answered.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/core/manifest.hpp"
#include "pelvane/core/manifest_item.hpp"
#include "pelvane/dashboard/start.hpp"
#include "pelvane/session/authentication.hpp"
#include "pelvane/session/envelopes.hpp"
#include "pelvane/testing/coroutine.hpp"
#include "pelvane/transport/connection.hpp"

namespace {

using namespace pelvane;
using namespace pelvane::ffi;
namespace fs = std::filesystem;

constexpr std::uint64_t kChunk = 4'194'304;

void say(const std::string& line) { std::cout << line << std::endl; }

struct Entry {
  core::ManifestItem item;
  Bytes content;
};

std::vector<Entry> scan(const fs::path& source) {
  std::vector<fs::path> paths;
  for (const auto& found : fs::recursive_directory_iterator(source)) paths.push_back(found.path());
  std::sort(paths.begin(), paths.end());
  std::vector<Entry> entries;
  for (const auto& path : paths) {
    Entry entry;
    entry.item.relative_path = fs::relative(path, source).generic_string();
    entry.item.file_id = core::manifest_file_id(entries.size() + 1);
    if (fs::is_directory(path)) {
      entry.item.is_directory = true;
    } else {
      std::ifstream in(path, std::ios::binary);
      entry.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      entry.item.size = entry.content.size();
      entry.item.content_hash = blake3(entry.content);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

struct Link {
  Engine& engine;
  transport::SecureConnection& connection;
  AuthenticatedPeer& peer;

  asio::awaitable<bool> send(protocol::Payload payload, protocol::MessageType type) {
    auto sent = co_await send_envelope(connection, peer.state, next_envelope(peer.message_ids, std::move(payload), type));
    if (!sent) say("send_failed code=" + sent.error().code);
    co_return sent.ok();
  }
};

std::size_t index_of(const std::vector<Entry>& entries, const Bytes& file_id) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (std::equal(file_id.begin(), file_id.end(), entries[i].item.file_id.begin())) return i;
  }
  return entries.size();
}

// One answer of the receiver as it was printed: an acknowledgement or the result of a file.
struct Answer {
  bool result = false;
  std::size_t file = 0;
};

// Reads and prints one answer; nothing when the receiver closed, reported an error or sent
// something else (also printed).
asio::awaitable<std::optional<Answer>> read_answer(Link& link, const std::vector<Entry>& entries) {
  auto envelope = co_await read_envelope(link.connection, link.peer.state);
  if (!envelope) {
    say("closed code=" + envelope.error().code);
    co_return std::nullopt;
  }
  if (const auto* ack = std::get_if<protocol::ChunkAck>(&envelope->payload)) {
    const std::size_t index = index_of(entries, ack->file_id);
    say("ack file=" + std::to_string(index) + " offset=" + std::to_string(ack->offset) +
        " gen=" + std::to_string(ack->checkpoint_generation));
    co_return Answer{false, index};
  }
  if (const auto* result = std::get_if<protocol::FileResult>(&envelope->payload)) {
    const std::size_t index = index_of(entries, result->file_id);
    say("result file=" + std::to_string(index) + " status=" + std::to_string(static_cast<int>(result->status)));
    co_return Answer{true, index};
  }
  if (const auto* detail = std::get_if<protocol::ErrorDetail>(&envelope->payload)) {
    say("error code=" + std::to_string(static_cast<int>(detail->code)) + " key=" + detail->message_key +
        " retryable=" + (detail->retryable ? "true" : "false"));
  } else {
    say("unexpected message");
  }
  co_return std::nullopt;
}

// Prints what the receiver sends until the result of `file` (or any error); false to stop.
asio::awaitable<bool> read_until_result(Link& link, const std::vector<Entry>& entries, std::size_t file) {
  for (;;) {
    const auto answer = co_await read_answer(link, entries);
    if (!answer) co_return false;
    if (answer->result && answer->file == file) co_return true;
  }
}

protocol::ChunkHeader chunk_header(const Entry& entry, std::uint64_t offset, ByteView bytes) {
  protocol::ChunkHeader header;
  header.file_id.assign(entry.item.file_id.begin(), entry.item.file_id.end());
  header.offset = offset;
  header.length = static_cast<std::uint32_t>(bytes.size());
  const Digest chunk_digest = blake3(bytes);
  header.chunk_digest.assign(chunk_digest.begin(), chunk_digest.end());
  return header;
}

// The honest commit of an entry: its size and its manifest's content hash.
protocol::FileCommit commit_of(const Entry& entry) {
  protocol::FileCommit commit;
  commit.file_id.assign(entry.item.file_id.begin(), entry.item.file_id.end());
  commit.size = entry.item.size;
  commit.final_digest.assign(entry.item.content_hash->begin(), entry.item.content_hash->end());
  return commit;
}

// Sends the chunk of an entry at `offset` honestly: its header, then its bytes.
asio::awaitable<bool> send_chunk(Link& link, const Entry& entry, std::uint64_t offset) {
  const auto length = std::min<std::uint64_t>(kChunk, entry.item.size - offset);
  const ByteView bytes(entry.content.data() + offset, length);
  if (!co_await link.send(chunk_header(entry, offset, bytes), protocol::MessageType::chunk_header)) co_return false;
  const transport::ProgressHook no_hook;
  co_return static_cast<bool>(co_await transport::write_payload_chunk(link.connection, bytes, no_hook));
}

// Sends the chunks of one file from `from` on, commits it and reads its result; the scenario
// breaks its one rule the first time it can (`broke`).
asio::awaitable<bool> send_file(Link& link, const std::vector<Entry>& entries, std::size_t index, std::uint64_t from,
                                const std::string& scenario, bool& broke) {
  const auto& entry = entries[index];
  const transport::ProgressHook no_hook;
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t offset = from; offset < entry.item.size; offset += kChunk) offsets.push_back(offset);
  if (!broke && scenario == "gap" && offsets.size() >= 5) std::swap(offsets[2], offsets[3]), broke = true;
  std::size_t unacknowledged = 0;
  // "consistent_lie": other bytes than the manifest's, every digest true for what is sent.
  Bytes content = entry.content;
  const bool lie = !broke && scenario == "consistent_lie" && !content.empty();
  if (lie) std::reverse(content.begin(), content.end()), content[0] ^= 0x5a;
  for (const std::uint64_t offset : offsets) {
    if (scenario == "window" && unacknowledged == 8) {
      // Only an acknowledgement may come while chunks of the file are still unacknowledged.
      const auto answer = co_await read_answer(link, entries);
      if (!answer || answer->result) co_return false;
      --unacknowledged;
    }
    const auto length = std::min<std::uint64_t>(kChunk, entry.item.size - offset);
    ByteView bytes(content.data() + offset, length);
    protocol::ChunkHeader header = chunk_header(entry, offset, bytes);
    if (!broke && scenario == "bad_digest") header.chunk_digest[0] ^= 1, broke = true;
    if (!broke && scenario == "off_grid") header.offset = 1, broke = true;
    if (!broke && scenario == "unknown_file") header.file_id = Bytes(16, 0xee), broke = true;
    // Eight unacknowledged chunks make the receiver finish its first checkpoint.
    const bool interrupt = scenario == "interrupt" && offset == 7 * kChunk;
    if (!co_await link.send(header, protocol::MessageType::chunk_header)) co_return false;
    if (auto sent = co_await transport::write_payload_chunk(link.connection, bytes, no_hook); !sent) {
      say("closed code=" + std::string(sent.error().code()));
      co_return false;
    }
    ++unacknowledged;
    if (interrupt) {
      for (int acks = 0; acks < 4;) {
        auto envelope = co_await read_envelope(link.connection, link.peer.state);
        if (!envelope) co_return false;
        if (std::holds_alternative<protocol::ChunkAck>(envelope->payload)) ++acks;
      }
      say("interrupted");
      std::cout.flush();
      std::_Exit(0);  // no TLS close: the receiver sees the connection drop
    }
  }
  protocol::FileCommit commit = commit_of(entry);
  if (!broke && scenario == "bad_final") commit.final_digest[5] ^= 1, broke = true;
  if (lie) {
    const Digest sent = blake3(content);
    commit.final_digest.assign(sent.begin(), sent.end());
    broke = true;
  }
  if (!co_await link.send(commit, protocol::MessageType::file_commit)) co_return false;
  co_return co_await read_until_result(link, entries, index);
}

// "chunks_first": every file's chunks, then the commits one by one, as readers running side by
// side may order them.
asio::awaitable<bool> send_chunks_then_commits(Link& link, const std::vector<Entry>& entries) {
  for (const auto& entry : entries) {
    if (entry.item.is_directory) continue;
    for (std::uint64_t offset = 0; offset < entry.item.size; offset += kChunk) {
      if (!co_await send_chunk(link, entry, offset)) co_return false;
    }
  }
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    if (entry.item.is_directory) continue;
    if (!co_await link.send(commit_of(entry), protocol::MessageType::file_commit)) co_return false;
    if (!co_await read_until_result(link, entries, index)) co_return false;
  }
  co_return true;
}

// Holds back what this process sends on its connection to 127.0.0.1:`port` until the socket
// is closed or a full segment is ready.
bool cork_connection_to(std::uint16_t port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || peer.sin_family != AF_INET) continue;
    if (ntohs(peer.sin_port) != port) continue;
    const int on = 1;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
  }
  return false;
}

// What a pipelined sender still waits for.
struct Due {
  std::size_t chunks = 0;
  std::size_t results = 0;
};

// Reads one answer and counts it off what is due; false to stop.
asio::awaitable<bool> take_answer(Link& link, const std::vector<Entry>& entries, Due& due) {
  const auto answer = co_await read_answer(link, entries);
  if (!answer) co_return false;
  std::size_t& count = answer->result ? due.results : due.chunks;
  if (count > 0) --count;
  co_return true;
}

// "pipelined": a sender with a window of results, as this engine's own. With `drop_before_last`
// ("drop_group") the process ends, without a TLS close and without reading an answer, when the
// last file's turn comes.
asio::awaitable<bool> send_pipelined(Link& link, const std::vector<Entry>& entries, bool drop_before_last = false) {
  Due due;
  const Entry* last = nullptr;
  for (const auto& entry : entries) {
    if (!entry.item.is_directory) last = &entry;
  }
  for (const auto& entry : entries) {
    if (entry.item.is_directory) continue;
    if (drop_before_last && &entry == last) {
      // Only the header of its first chunk: the receiver is reading the chunk when the
      // connection ends.
      const auto length = std::min<std::uint64_t>(kChunk, entry.item.size);
      const ByteView bytes(entry.content.data(), length);
      if (!co_await link.send(chunk_header(entry, 0, bytes), protocol::MessageType::chunk_header)) co_return false;
      say("dropped");
      std::cout.flush();
      std::_Exit(0);  // the kernel sends what is corked, then the end of the connection
    }
    for (std::uint64_t offset = 0; offset < entry.item.size; offset += kChunk) {
      while (due.chunks >= 8) {
        if (!co_await take_answer(link, entries, due)) co_return false;
      }
      if (!co_await send_chunk(link, entry, offset)) co_return false;
      ++due.chunks;
    }
    if (!co_await link.send(commit_of(entry), protocol::MessageType::file_commit)) co_return false;
    ++due.results;
  }
  while (due.chunks > 0 || due.results > 0) {
    if (!co_await take_answer(link, entries, due)) co_return false;
  }
  co_return true;
}

asio::awaitable<int> resume(Link& link, const std::vector<Entry>& entries, std::optional<identity::SessionId> session) {
  std::vector<core::ManifestItem> items;
  for (const auto& entry : entries) items.push_back(entry.item);
  const Digest digest = core::compute_manifest_digest(items);
  protocol::ResumeQuery query;
  if (session) query.transfer_session_id.assign(session->begin(), session->end());
  query.manifest_digest.assign(digest.begin(), digest.end());
  const auto& own = link.engine.identity().device.device_id();
  query.sender_device_id.assign(own.begin(), own.end());
  query.receiver_device_id.assign(link.peer.peer.device_id.begin(), link.peer.peer.device_id.end());
  for (const auto& entry : entries) {
    if (entry.item.is_directory) continue;
    protocol::ResumeFile file;
    file.file_id.assign(entry.item.file_id.begin(), entry.item.file_id.end());
    file.size = entry.item.size;
    file.content_hash = Bytes(entry.item.content_hash->begin(), entry.item.content_hash->end());
    query.files.push_back(std::move(file));
  }
  if (!co_await link.send(query, protocol::MessageType::resume_query)) co_return 11;
  auto answer = co_await read_envelope(link.connection, link.peer.state);
  if (!answer) {
    say("closed code=" + answer.error().code);
    co_return 0;
  }
  if (const auto* detail = std::get_if<protocol::ErrorDetail>(&answer->payload)) {
    say("error code=" + std::to_string(static_cast<int>(detail->code)) + " key=" + detail->message_key);
    co_return 0;
  }
  const auto* map = std::get_if<protocol::ResumeMap>(&answer->payload);
  if (!map) co_return 12;
  for (const auto& file : map->files) {
    const std::size_t index = index_of(entries, file.file_id);
    const auto verified = file.verified_ranges.empty() ? 0 : file.verified_ranges[0].end_offset;
    const auto generation = file.verified_ranges.empty() ? 0 : file.verified_ranges[0].checkpoint_generation;
    say("map file=" + std::to_string(index) + " verified=" + std::to_string(verified) +
        " gen=" + std::to_string(generation));
    bool broke = false;
    const std::string plain = "resume";
    if (index >= entries.size() || !co_await send_file(link, entries, index, verified, plain, broke)) co_return 0;
  }
  say("done");
  (void)co_await transport::close_connection(link.connection);
  co_return 0;
}

asio::awaitable<int> run(Engine& engine, std::uint16_t port, std::string scenario, fs::path source,
                         std::optional<identity::SessionId> session_id) {
  auto connector = build_peer_connector(engine);
  if (!connector) co_return 3;
  auto tcp = co_await transport::connect_tcp(co_await asio::this_coro::executor,
                                             transport::SocketAddress::v4({127, 0, 0, 1}, port),
                                             transport::Duration::from_secs(10), transport::ops::tcp_connect);
  if (!tcp) co_return 4;
  auto connection = co_await transport::connect_tls(std::move(tcp).value(), *connector);
  if (!connection) co_return 5;
  auto peer = co_await authenticate_as_client(engine, *connection, ExpectedPeer::any(), session_id, false);
  if (!peer) {
    say("auth_failed code=" + peer.error().code);
    co_return 6;
  }
  Link link{engine, *connection, *peer};

  // "wide_manifest:N:L" offers N one-byte files with L-byte paths (SOURCE unused) and ends the
  // process once the receiver has answered the manifest: a large legal manifest for memory
  // measurements.
  std::vector<Entry> entries;
  bool wide = false;
  if (scenario.starts_with("wide_manifest:")) {
    wide = true;
    const auto colon = scenario.find(':', 14);
    const std::size_t count = std::stoul(scenario.substr(14, colon - 14));
    const std::size_t length = std::stoul(scenario.substr(colon + 1));
    const Bytes one{0x2a};
    const Digest one_digest = blake3(one);
    for (std::size_t i = 0; i < count; ++i) {
      std::string path = "w" + std::to_string(1'000'000 + i);
      while (path.size() + 1 < length) {
        path += '/';
        path.append(std::min<std::size_t>(200, length - path.size()), 'p');
      }
      Entry entry;
      entry.item.relative_path = std::move(path);
      entry.item.file_id = core::manifest_file_id(i + 1);
      entry.item.size = 1;
      entry.item.content_hash = one_digest;
      entry.content = one;
      entries.push_back(std::move(entry));
    }
  } else {
    entries = scan(source);
  }
  if (scenario == "unsafe_path") entries.back().item.relative_path = "../escaped.txt";
  if (scenario == "case_collision") {
    Entry twin = entries.back();
    std::transform(twin.item.relative_path.begin(), twin.item.relative_path.end(), twin.item.relative_path.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    twin.item.file_id = core::manifest_file_id(entries.size() + 1);
    entries.push_back(std::move(twin));
  }
  if (scenario == "resume") co_return co_await resume(link, entries, session_id);
  std::vector<core::ManifestItem> items;
  std::uint64_t total = 0;
  for (const auto& entry : entries) {
    items.push_back(entry.item);
    total += entry.item.size;
  }
  const Digest digest = core::compute_manifest_digest(items);
  protocol::TransferOffer offer;
  offer.manifest_digest.assign(digest.begin(), digest.end());
  offer.file_count = entries.size();
  offer.total_size = total;
  if (scenario == "text") {
    offer.is_text = true;
    offer.text_preview = "hello preview";
    offer.send_type = 3;
  }
  const auto& first = entries.front().item.relative_path;
  offer.primary_file_name = first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1);
  if (!co_await link.send(offer, protocol::MessageType::transfer_offer)) co_return 7;
  if (scenario == "vanish") {
    say("vanished");
    std::_Exit(0);  // no TLS close, while the offer waits for the user
  }
  if (scenario == "withdraw") {
    protocol::ErrorDetail notice;
    notice.code = protocol::ErrorCode::cancelled;
    notice.message_key = "transfer.cancelled";
    if (!co_await link.send(notice, protocol::MessageType::error_detail)) co_return 0;
    auto echo = co_await read_envelope_within(*connection, peer->state, transport::Duration::from_secs(120));
    if (!echo) {
      say("closed code=" + echo.error().code);
    } else if (const auto* detail = std::get_if<protocol::ErrorDetail>(&echo->payload)) {
      say("error code=" + std::to_string(static_cast<int>(detail->code)) + " key=" + detail->message_key +
          " retryable=" + (detail->retryable ? "true" : "false"));
    } else {
      say("answer type=" + std::string(protocol::message_type_name(echo->message_type)));
    }
    co_return 0;
  }

  auto reply = co_await read_envelope_within(*connection, peer->state, transport::Duration::from_secs(120));
  if (!reply) {
    say("closed code=" + reply.error().code);
    co_return 0;
  }
  const auto* decision = std::get_if<protocol::TransferDecision>(&reply->payload);
  if (!decision) co_return 8;
  say("decision status=" + std::to_string(static_cast<int>(decision->status)) +
      " key=" + (decision->rejection ? decision->rejection->message_key : std::string("-")));
  if (decision->status != protocol::DecisionStatus::accepted) co_return 0;
  if (scenario == "vanish_accepted") {
    say("vanished");
    std::_Exit(0);  // no TLS close, before the manifest
  }

  // Payloads are named: GCC 12 destroys a temporary converted inside a co_await expression twice.
  protocol::ManifestBegin begin{offer.manifest_digest, entries.size()};
  if (!co_await link.send(begin, protocol::MessageType::manifest_begin)) co_return 9;
  for (const auto& entry : entries) {
    protocol::FileEntry file;
    file.file_id.assign(entry.item.file_id.begin(), entry.item.file_id.end());
    file.relative_path = entry.item.relative_path;
    file.size = entry.item.size;
    file.type = entry.item.is_directory ? protocol::EntryType::directory : protocol::EntryType::file;
    if (entry.item.content_hash) file.content_hash = Bytes(entry.item.content_hash->begin(), entry.item.content_hash->end());
    protocol::ManifestEntry message{file};
    if (!co_await link.send(message, protocol::MessageType::manifest_entry)) co_return 9;
  }
  protocol::ManifestEnd end{offer.manifest_digest, entries.size()};
  if (!co_await link.send(end, protocol::MessageType::manifest_end)) co_return 9;
  Bytes skipped;
  if (peer->receive_plan) {
    auto plan = co_await read_envelope_within(*connection, peer->state, transport::Duration::from_secs(120));
    if (!plan) {
      say("closed code=" + plan.error().code);
      co_return 0;
    }
    if (const auto* received = std::get_if<protocol::ReceivePlan>(&plan->payload)) {
      say("plan skipped=" + to_hex(received->skipped_entries));
      skipped = received->skipped_entries;
    } else if (const auto* detail = std::get_if<protocol::ErrorDetail>(&plan->payload)) {
      say("error code=" + std::to_string(static_cast<int>(detail->code)) + " key=" + detail->message_key +
          " retryable=" + (detail->retryable ? "true" : "false"));
      co_return 0;
    }
  }

  if (wide) {
    say("manifest answered");
    std::cout.flush();
    std::_Exit(0);
  }
  if (scenario == "cancel") {
    protocol::ErrorDetail notice;
    notice.code = protocol::ErrorCode::cancelled;
    notice.message_key = "transfer.cancelled";
    if (!co_await link.send(notice, protocol::MessageType::error_detail)) co_return 0;
    auto echo = co_await read_envelope(*connection, peer->state);
    if (const auto* detail = echo ? std::get_if<protocol::ErrorDetail>(&echo->payload) : nullptr) {
      say("error code=" + std::to_string(static_cast<int>(detail->code)) + " key=" + detail->message_key +
          " retryable=" + (detail->retryable ? "true" : "false"));
    }
    co_return 0;
  }
  if (scenario == "pipelined") {
    if (co_await send_pipelined(link, entries)) say("done");
    (void)co_await transport::close_connection(*connection);
    co_return 0;
  }
  if (scenario == "drop_group") {
    // Everything leaves in one burst with the connection's end, so the receiver has it all
    // buffered: its group is still open when the connection drops.
    if (!cork_connection_to(port)) co_return 7;
    (void)co_await send_pipelined(link, entries, true);
    co_return 0;
  }
  if (scenario == "chunks_first") {
    if (co_await send_chunks_then_commits(link, entries)) say("done");
    (void)co_await transport::close_connection(*connection);
    co_return 0;
  }
  bool broke = false;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    if (entries[index].item.is_directory) continue;
    if (index / 8 < skipped.size() && (skipped[index / 8] >> (index % 8)) & 1) continue;  // the receiver skips it
    if (!co_await send_file(link, entries, index, 0, scenario, broke)) co_return 0;
  }
  say("done");
  (void)co_await transport::close_connection(*connection);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<identity::SessionId> session_id;
  if (argc == 6) session_id = parse_hex_array<16>(argv[5]);
  if ((argc != 5 && argc != 6) || (argc == 6 && !session_id)) {
    std::cerr << "usage: pelvane-receive-scripted-sender DIR PORT SCENARIO SOURCE [SESSION_ID]\n";
    return 2;
  }
  EngineStartConfig config;
  config.data_dir = argv[1];
  config.display_name = "scripted sender";
  config.start_listener = false;
  auto engine = start_engine(config);
  if (!engine) {
    say("failed code=" + engine.error().code);
    return 1;
  }
  asio::io_context ctx;
  const int code = pelvane::test_support::run(
      ctx, run(**engine, static_cast<std::uint16_t>(std::stoi(argv[2])), argv[3], argv[4], session_id));
  std::cout.flush();
  std::_Exit(code);
}
