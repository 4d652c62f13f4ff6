/*
 * Builds the messages that the protocol tests work on, in two kinds. The fixed builders return the
 * same valid values on each call, and `valid_envelopes` wraps one of each payload type, reusing
 * ids and digests so that related messages agree. `random_envelope` instead puts a `Random` around
 * the caller's generator and fills the fields from its draws, without regard for validity. The
 * generator is the state that carries over from one call to the next, so the order of draws
 * decides what comes out.
 */
#include "test_messages.hpp"

namespace pelvane::protocol::test {

// The parentheses matter: `Bytes(16, 4)` is sixteen bytes of value 4, while braces would give the
// two bytes 16 and 4.
Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }
Bytes id16(std::uint8_t value) { return filled(16, value); }
Bytes key32(std::uint8_t value) { return filled(32, value); }

Hello valid_hello() {
  Hello hello;
  hello.device_id = key32(1);
  hello.display_name = "Desk";
  hello.capabilities = {"tls", "blake3", "files-v1", "resume-v1", "receive-plan-v1", "platform-linux"};
  hello.nonce = key32(2);
  // The range 1..1 must contain version 1, or validation refuses the Hello as incompatible.
  hello.minimum_protocol_version = 1;
  hello.maximum_protocol_version = 1;
  hello.required_capabilities = {"tls"};
  hello.listen_port = 40123;
  return hello;
}

// The digest and the count of 3 come back in the manifest begin and end messages and in the
// receive plan of `valid_envelopes`, so change them together.
TransferOffer valid_offer() {
  TransferOffer offer;
  offer.manifest_digest = key32(3);
  offer.file_count = 3;
  offer.total_size = 12345;
  offer.primary_file_name = "report.pdf";
  offer.send_type = 1;
  return offer;
}

ErrorDetail valid_error_detail() {
  ErrorDetail detail;
  detail.code = ErrorCode::receive_failure;
  detail.message_key = "file.disk_full";
  return detail;
}

// The id `id16(4)` and the size 12345 are repeated by the file commit, and the id by the chunk and
// result messages.
FileEntry valid_file_entry() {
  FileEntry entry;
  entry.file_id = id16(4);
  entry.relative_path = "docs/report.pdf";
  entry.size = 12345;
  entry.modified_time_ms = 1'700'000'000'000;
  entry.type = EntryType::file;
  return entry;
}

// Position i holds message type i + 1, so a new payload type has to go in at its own place, not
// just anywhere in the list.
std::vector<Envelope> valid_envelopes() {
  std::vector<Envelope> out;
  out.push_back(wrap(valid_hello()));
  out.push_back(wrap(valid_offer()));
  out.push_back(wrap(TransferDecision{DecisionStatus::accepted, WireConflictPolicy::rename, std::nullopt}));
  out.push_back(wrap(ManifestBegin{key32(3), 3}));
  out.push_back(wrap(ManifestEntry{valid_file_entry()}));
  out.push_back(wrap(ManifestEnd{key32(3), 3}));
  out.push_back(wrap(ChunkHeader{id16(4), 0, 4096, key32(5)}));
  out.push_back(wrap(ChunkAck{id16(4), 0, 4096, 1}));
  out.push_back(wrap(FileCommit{id16(4), 12345, key32(6)}));
  out.push_back(wrap(FileResult{id16(4), FileResultStatus::committed, std::nullopt}));
  out.push_back(wrap(valid_error_detail()));
  out.push_back(wrap(AuthChallenge{key32(7), key32(8), key32(9), key32(10), filled(64, 11)}));
  out.push_back(wrap(AuthDecision{AuthStatus::accepted, std::nullopt}));
  out.push_back(wrap(ResumeQuery{id16(12), key32(3), key32(1), key32(13), {ResumeFile{id16(4), 10, 5, key32(6)}}}));
  out.push_back(wrap(ResumeMap{id16(12), key32(3), {ResumeFileMap{id16(4), 100, {VerifiedRange{0, 10, 1}}}}}));
  // Bits count from the lowest one up, so 0x02 marks the second of the three entries. One byte is
  // the exact length for 3 entries, and a bit at position 3 or above would be refused.
  out.push_back(wrap(ReceivePlan{key32(3), 3, Bytes{0x02}}));
  out.push_back(wrap(RelayRegister{std::nullopt, "Desk", "linux", {"tls", "relay-v1"}}));
  out.push_back(wrap(RelayRegisterAck{true, std::nullopt, {RelayPeerInfo{key32(14), "Laptop", "linux", {"tls"}}}}));
  out.push_back(wrap(RelayPeerSync{{RelayPeerInfo{key32(14), "Laptop", "linux", {"tls"}}}}));
  out.push_back(wrap(RelayTunnelRequest{key32(14)}));
  out.push_back(wrap(RelayTunnelReady{key32(15), key32(14), 30000, "t1"}));
  out.push_back(wrap(RelayTunnelOffer{key32(16), key32(1), 30000, "t1"}));
  out.push_back(wrap(RelayHeartbeat{1'700'000'000'000}));
  return out;
}

namespace {

// Keeps a reference to the caller's generator, not a copy. Draws therefore advance the caller's
// sequence, and the generator must outlive this object.
class Random {
 public:
  explicit Random(std::mt19937_64& rng) : m_rng(rng) {}

  bool coin() { return (m_rng() & 1) != 0; }
  // Mostly small numbers, sometimes zero, sometimes the full range.
  std::uint64_t u64() {
    switch (m_rng() % 4) {
      case 0: return 0;
      case 1: return m_rng() % 200;
      // Shifting by 0 to 63 spreads the values over all magnitudes, which plain full-range draws
      // would hardly do. The remainder keeps the shift below 64, where it would be undefined.
      case 2: return m_rng() >> (m_rng() % 64);
      default: return m_rng();
    }
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()) * (coin() ? -1 : 1); }
  template <class E>
  E enumeration() {
    switch (m_rng() % 4) {
      case 0: return static_cast<E>(0);
      // The remainder 0..4 is made signed before the minus, so the result runs from -1 to -5; a
      // remainder of 4 gives -4 - 1 = -5.
      case 1: return static_cast<E>(-static_cast<std::int32_t>(m_rng() % 5) - 1);  // negative
      case 2: return static_cast<E>(static_cast<std::int32_t>(m_rng()));
      default: return static_cast<E>(m_rng() % 20);
    }
  }
  Bytes bytes() {
    // 16, 32 and 64 are the lengths the validator wants for ids, for keys and digests, and for
    // signatures; 0, 1 and 200 fit none of these. The `% 6` below must follow the number of
    // entries.
    static constexpr std::size_t kSizes[] = {0, 1, 16, 32, 64, 200};
    Bytes out(kSizes[m_rng() % 6]);
    for (auto& b : out) b = static_cast<std::uint8_t>(m_rng());
    return out;
  }
  std::string text() {
    static constexpr const char* kTexts[] = {"", "a", "Desk", "gr\xc3\xbc\xc3\x9f", "\xe2\x80\xae", "\xf0\x9f\x98\x80x",
                                             "x y\tz\n"};
    std::string out = kTexts[m_rng() % 7];
    // Up to 299 extra letters carry the text past the 128-byte and 255-byte name limits in some
    // draws.
    if (coin()) out += std::string(m_rng() % 300, 'q');
    return out;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out(m_rng() % 4);
    for (auto& t : out) t = text();
    return out;
  }
  // `T` has to be named by the caller, since it appears only in the return type. When the coin
  // says absent, `make` is not called and uses up no draws.
  template <class T, class F>
  std::optional<T> maybe(F make) {
    if (coin()) return std::nullopt;
    return make();
  }
  template <class T, class F>
  std::vector<T> list(F make) {
    std::vector<T> out(m_rng() % 4);
    for (auto& item : out) item = make();
    return out;
  }

 private:
  std::mt19937_64& m_rng;
};

// Offset and length, the last two fields, are drawn independently, so about half of the details
// carry one without the other, which validation refuses.
ErrorDetail random_error(Random& r) {
  return ErrorDetail{r.enumeration<ErrorCode>(), r.text(), r.coin(),
                     r.maybe<Bytes>([&] { return r.bytes(); }), r.maybe<Bytes>([&] { return r.bytes(); }),
                     r.maybe<std::uint64_t>([&] { return r.u64(); }), r.maybe<std::uint32_t>([&] { return r.u32(); })};
}

RelayPeerInfo random_peer(Random& r) { return RelayPeerInfo{r.bytes(), r.text(), r.text(), r.texts()}; }

// The alternative returned matches `type`, however wild its fields are. Each message is built with
// a braced list, whose elements are evaluated left to right, so fields draw in the order written.
Payload random_payload(Random& r, MessageType type) {
  auto opt_error = [&] { return r.maybe<ErrorDetail>([&] { return random_error(r); }); };
  switch (type) {
    case MessageType::hello:
      return Hello{r.bytes(), r.text(), r.texts(), r.bytes(), r.u32(), r.u32(), r.texts(),
                   r.maybe<std::uint32_t>([&] { return r.u32(); })};
    case MessageType::transfer_offer:
      return TransferOffer{r.bytes(), r.u64(), r.u64(), r.text(), r.coin(),
                           r.maybe<std::string>([&] { return r.text(); }), r.coin(),
                           r.maybe<std::uint32_t>([&] { return r.u32(); })};
    case MessageType::transfer_decision:
      return TransferDecision{r.enumeration<DecisionStatus>(), r.enumeration<WireConflictPolicy>(), opt_error()};
    case MessageType::manifest_begin: return ManifestBegin{r.bytes(), r.u64()};
    case MessageType::manifest_entry:
      return ManifestEntry{r.maybe<FileEntry>([&] {
        return FileEntry{r.bytes(), r.text(), r.u64(), r.i64(), r.enumeration<EntryType>(), r.u32(),
                         r.maybe<Bytes>([&] { return r.bytes(); })};
      })};
    case MessageType::manifest_end: return ManifestEnd{r.bytes(), r.u64()};
    case MessageType::chunk_header: return ChunkHeader{r.bytes(), r.u64(), r.u32(), r.bytes()};
    case MessageType::chunk_ack: return ChunkAck{r.bytes(), r.u64(), r.u32(), r.u64()};
    case MessageType::file_commit: return FileCommit{r.bytes(), r.u64(), r.bytes()};
    case MessageType::file_result: return FileResult{r.bytes(), r.enumeration<FileResultStatus>(), opt_error()};
    case MessageType::error_detail: return random_error(r);
    case MessageType::auth_challenge: return AuthChallenge{r.bytes(), r.bytes(), r.bytes(), r.bytes(), r.bytes()};
    case MessageType::auth_decision: return AuthDecision{r.enumeration<AuthStatus>(), opt_error()};
    case MessageType::resume_query:
      return ResumeQuery{r.bytes(), r.bytes(), r.bytes(), r.bytes(), r.list<ResumeFile>([&] {
                           return ResumeFile{r.bytes(), r.u64(), r.i64(), r.maybe<Bytes>([&] { return r.bytes(); })};
                         })};
    case MessageType::resume_map:
      return ResumeMap{r.bytes(), r.bytes(), r.list<ResumeFileMap>([&] {
                         return ResumeFileMap{r.bytes(), r.u64(), r.list<VerifiedRange>([&] {
                                                return VerifiedRange{r.u64(), r.u64(), r.u64()};
                                              })};
                       })};
    case MessageType::receive_plan: return ReceivePlan{r.bytes(), r.u64(), r.bytes()};
    case MessageType::relay_register:
      return RelayRegister{r.maybe<std::string>([&] { return r.text(); }), r.text(), r.text(), r.texts()};
    case MessageType::relay_register_ack:
      return RelayRegisterAck{r.coin(), opt_error(), r.list<RelayPeerInfo>([&] { return random_peer(r); })};
    case MessageType::relay_peer_sync: return RelayPeerSync{r.list<RelayPeerInfo>([&] { return random_peer(r); })};
    case MessageType::relay_tunnel_request: return RelayTunnelRequest{r.bytes()};
    case MessageType::relay_tunnel_ready: return RelayTunnelReady{r.bytes(), r.bytes(), r.u32(), r.text()};
    case MessageType::relay_tunnel_offer: return RelayTunnelOffer{r.bytes(), r.bytes(), r.u32(), r.text()};
    case MessageType::relay_heartbeat: return RelayHeartbeat{r.i64()};
    // A type without a payload, such as `unspecified` or an unknown number, gets the empty
    // alternative.
    default: return std::monostate{};
  }
}

}  // namespace

Envelope random_envelope(std::mt19937_64& rng, MessageType type) {
  Random r(rng);
  Envelope envelope;
  envelope.protocol_version = r.u32();
  envelope.message_id = r.bytes();
  envelope.session_id = r.bytes();
  // The payload below follows `type` in either case, so about half of the envelopes get an
  // independently drawn type that may disagree with their payload.
  envelope.message_type = r.coin() ? type : r.enumeration<MessageType>();
  envelope.in_reply_to = r.maybe<Bytes>([&] { return r.bytes(); });
  envelope.payload = random_payload(r, type);
  return envelope;
}

}  // namespace pelvane::protocol::test
