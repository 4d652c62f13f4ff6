// Frames an unauthenticated peer can send: decode_frame stores only what validation can
// reach, yet answers exactly as an unbounded decode followed by validation; ids that collide
// under an unkeyed hash cost nothing special; what encode_frame writes decodes back to its
// input, and text a peer could not decode is never written.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string_view>
#include <unordered_set>

#include "colliding_ids.hpp"
#include "pelvane/protocol/codec.hpp"
#include "pelvane/protocol/frame.hpp"
#include "pelvane/protocol/keyed_hash.hpp"
#include "pelvane/protocol/session_state.hpp"
#include "pelvane/protocol/validation.hpp"
#include "test_messages.hpp"

namespace pelvane::protocol {
namespace {

using test::filled;
using test::id16;
using test::key32;

// Puts a four-byte big-endian length in front of an already encoded body, so tests can hand
// decode_frame bytes that encode_frame would refuse to produce. It does not check the size; the
// caller compares the body with kMaxFrameLength.
Bytes frame_of_body(const Bytes& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  Bytes frame(kFramePrefixLength + body.size());
  // The shifts run 24, 16, 8, 0, so the most significant byte comes first: a body of 300 bytes
  // gets the prefix 00 00 01 2c.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), frame.begin() + kFramePrefixLength);
  return frame;
}

// Encodes through append_envelope rather than encode_frame, because encode_frame refuses envelopes
// that fail validation and most bodies here must break a rule.
Bytes body_of(const Envelope& envelope) {
  Bytes body;
  append_envelope(envelope, body);
  return body;
}

// What decode_frame answered before it bounded its storage.
Result<Envelope, ProtocolError> unbounded(const Bytes& body) {
  auto decoded = decode_envelope(body);
  // The codec's own error is wrapped in DecodeFailed so that it has the same type as a validation
  // error and can be compared directly with what decode_frame returns.
  if (!decoded) return fail(ProtocolError{error::DecodeFailed{decoded.error()}});
  if (auto valid = validate_envelope(*decoded); !valid) return fail(valid.error());
  return std::move(decoded).value();
}

// Overwrites the first eight bytes of a fixed id with n, lowest byte first, so different numbers
// give different ids: 258 starts with 02 01 and then six zero bytes.
Bytes numbered_id(std::uint64_t n) {
  Bytes id = id16(0x5a);
  for (int i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

ResumeQuery query_header() { return ResumeQuery{id16(12), key32(3), key32(1), key32(13), {}}; }

// Ids run from first to first + count - 1. Two lists stay free of duplicates as long as those
// spans do not overlap: valid_files(40) uses 0 to 39 and valid_files(40, 40) uses 40 to 79.
std::vector<ResumeFile> valid_files(std::size_t count, std::uint64_t first = 0) {
  std::vector<ResumeFile> files;
  for (std::size_t i = 0; i < count; ++i) files.push_back(ResumeFile{numbered_id(first + i), 0, 0, std::nullopt});
  return files;
}

// The change runs after the files are in place, so it can damage a header field or append further
// files to the list.
Envelope query(std::vector<ResumeFile> files, const std::function<void(ResumeQuery&)>& change = {}) {
  ResumeQuery q = query_header();
  q.files = std::move(files);
  // The default argument is an empty std::function, and calling one throws, so it has to be tested
  // first.
  if (change) change(q);
  return test::wrap(std::move(q));
}

// A body holding two payload records: `first` and then `second`, each encoded alone.
Bytes two_payload_records(const Envelope& first, const Envelope& second) {
  // Both envelopes carry the same fields 1..5 (message_type of the second); the second's
  // payload record follows that header.
  Envelope header = second;
  // With no payload the encoding ends after the header fields, so its length tells where the
  // payload record of `second` begins.
  header.payload = std::monostate{};
  std::size_t header_length = body_of(header).size();
  Bytes a = body_of(first), b = body_of(second);
  // Keeps all of `first`, header included, and adds the payload record of `second` without its
  // header. The decoder therefore meets two payload records under one header.
  a.insert(a.end(), b.begin() + static_cast<std::ptrdiff_t>(header_length), b.end());
  return a;
}

// Each body goes through both decode_frame and unbounded(), and the two must agree on success, on
// the value and on the exact error. A storage limit that changed which fault is reported first
// would show up here.
TEST(ProtocolHostileFrames, BoundedDecodeAnswersAsUnboundedDecode) {
  // An empty file costs two bytes on the wire, a tag and a zero length, so half a million of them
  // fit in about 1 MB while asking the decoder for far more memory.
  const std::vector<ResumeFile> empty_files(500'000);
  // Builds `good` valid files, then the bad one, then `after` empty ones. with_bad(40'000,
  // ResumeFile{}, 60'000) gives 40,000 + 1 + 60,000 = 100,001 files, with the first fault at index
  // 40,000.
  auto with_bad = [](std::size_t good, ResumeFile bad, std::size_t after) {
    auto files = valid_files(good);
    files.push_back(std::move(bad));
    files.insert(files.end(), after, ResumeFile{});
    return files;
  };
  auto map_with = [](std::vector<ResumeFileMap> files) { return test::wrap(ResumeMap{id16(12), key32(3), std::move(files)}); };
  ResumeFileMap many_ranges{numbered_id(1), 1'000'000, {}};
  // The ranges are [0, 1), [3, 4) and so on up to [14997, 14998). They ascend, leave gaps and stay
  // inside the file size of 1,000,000, so their number is what stands out.
  for (std::uint64_t i = 0; i < 5000; ++i) many_ranges.verified_ranges.push_back({i * 3, i * 3 + 1, 1});
  RelayPeerSync crowd;
  crowd.peers.resize(20'000);
  Hello chatty = test::valid_hello();
  chatty.capabilities.assign(100'000, "");

  struct Case {
    const char* name;
    Bytes body;
  };
  // Several cases sit on either side of 100,000 files. The merged pair of 20,000 and 80,001
  // reaches 100,001 only when both records are added up, so a count restarted for each record
  // would answer differently.
  std::vector<Case> cases = {
      {"500,000 empty files", body_of(query(empty_files))},
      {"500,000 empty files after a bad session id",
       body_of(query(empty_files, [](ResumeQuery& q) { q.transfer_session_id.resize(15); }))},
      {"100,000 empty files", body_of(query(std::vector<ResumeFile>(100'000)))},
      {"40,000 valid files among 100,001", body_of(query(with_bad(40'000, ResumeFile{}, 60'000)))},
      {"bad id after 10 valid files, then 90,000 empty", body_of(query(with_bad(10, ResumeFile{Bytes(15, 1), 0, 0, std::nullopt}, 90'000)))},
      {"bad hash after 10 valid files",
       body_of(query(with_bad(10, ResumeFile{numbered_id(99), 0, 0, filled(31, 1)}, 10)))},
      {"duplicate before a bad file", body_of(query(with_bad(10, ResumeFile{numbered_id(3), 0, 0, std::nullopt}, 0), [](ResumeQuery& q) {
         // The list now holds two faults: id 3 appears a second time after ids 0 to 9, and then
         // comes a file with a three-byte id. Both decoders must pick the same one to report.
         q.files.push_back(ResumeFile{Bytes(3, 1), 0, 0, std::nullopt});
       }))},
      {"files over two merged records past the limit",
       two_payload_records(query(valid_files(20'000)), query(std::vector<ResumeFile>(80'001)))},
      {"two merged records within the limit",
       two_payload_records(query(valid_files(40)), query(valid_files(40, 40)))},
      {"query replaced by a hello", two_payload_records(query(empty_files), test::wrap(test::valid_hello()))},
      {"hello replaced by a valid query", two_payload_records(test::wrap(test::valid_hello()), query(valid_files(5)))},
      {"map of 100,001 empty files", body_of(map_with(std::vector<ResumeFileMap>(100'001)))},
      {"map file with 5000 ranges", body_of(map_with({ResumeFileMap{numbered_id(0), 10, {}}, many_ranges}))},
      {"map files after one with 5000 ranges",
       body_of(map_with({many_ranges, many_ranges, ResumeFileMap{numbered_id(2), 10, {}}}))},
      {"20,000 empty relay peers", body_of(test::wrap(crowd))},
      {"100,000 empty capabilities", body_of(test::wrap(chatty))},
  };
  // A malformed record far behind the first bad file: decoding still fails there, with
  // the same trace and offset.
  {
    auto files = with_bad(2, ResumeFile{Bytes(3, 1), 0, 0, std::nullopt}, 1000);
    files.push_back(ResumeFile{Bytes(1, 0x55), 0, 0, std::nullopt});  // its record ends the body: 2a 03 0a 01 55
    Bytes body = body_of(query(std::move(files)));
    // The key 0x0a is field 1 with wire type 2, and 0x0f is field 1 with wire type 7, which
    // protobuf does not define. The index works because the last file's record closes the body,
    // leaving its key three bytes from the end.
    body[body.size() - 3] = 0x0f;  // file_id's key becomes wire type 7
    cases.push_back({"malformed record after the first bad file", std::move(body)});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A body over the frame limit could be answered on its length alone, and the comparison would
    // then say nothing about the contents.
    ASSERT_LE(c.body.size(), kMaxFrameLength);
    auto expected = unbounded(c.body);
    auto got = decode_frame(frame_of_body(c.body));
    // The message is evaluated only when the two outcomes differ. Then exactly one side holds an
    // error, and the condition picks that side.
    ASSERT_EQ(got.ok(), expected.ok()) << (got.ok() ? expected.error().to_string() : got.error().to_string());
    if (got.ok()) {
      EXPECT_EQ(*got, *expected);
    } else {
      EXPECT_EQ(got.error(), expected.error()) << got.error().to_string() << " vs " << expected.error().to_string();
    }
  }
}

TEST(ProtocolHostileFrames, IdsCollidingUnderTheUnkeyedHashSpreadAndStillValidate) {
  auto ids = test::colliding_ids(52'000);
  std::unordered_set<std::size_t> unkeyed, keyed;
  for (const auto& id : ids) {
    unkeyed.insert(std::hash<std::string_view>{}(as_text(id)));
    keyed.insert(PeerBytesHash{}(ByteView(id)));
  }
  EXPECT_EQ(unkeyed.size(), 1u);
  // Needs a distinct keyed hash for each id. If the hash spreads like random 64-bit values, 52,000
  // ids collide by chance with a probability of about 7 in 10^11, so this does not make the test
  // flaky.
  EXPECT_EQ(keyed.size(), ids.size());

  ResumeQuery q = query_header();
  for (const auto& id : ids) q.files.push_back(ResumeFile{id, 0, 0, std::nullopt});
  auto frame = encode_frame(test::wrap(q));
  ASSERT_TRUE(frame.ok()) << frame.error().to_string();
  EXPECT_TRUE(decode_frame(*frame).ok());
  // Repeats an id from the middle of the list with another size and time, so the duplicate must be
  // found by the identifier alone, even among thousands of ids chosen to collide.
  q.files.push_back(ResumeFile{ids[17], 1, 1, std::nullopt});
  EXPECT_EQ(validate_envelope(test::wrap(q)).error(),
            invalid_field("resume_query.files", "contains duplicate file identifiers"));
}

TEST(ProtocolHostileFrames, EncodeDecodeRoundTripOfRandomEnvelopes) {
  // The fixed seed makes each run draw the same engine sequence, so a failing round can be
  // reproduced.
  std::mt19937_64 rng(20261216);
  std::size_t encoded = 0;
  for (int round = 0; round < 400; ++round) {
    for (std::int32_t type = 1; type <= 23; ++type) {
      Envelope envelope = test::random_envelope(rng, static_cast<MessageType>(type));
      // A sound header, so that the payload's own rules decide.
      envelope.protocol_version = kProtocolVersion;
      envelope.message_id = id16(1);
      envelope.session_id = id16(2);
      envelope.message_type = static_cast<MessageType>(type);
      // Whether a reply id is present stays random; just its value is replaced by a well-formed
      // one, so both forms reach the encoder.
      if (envelope.in_reply_to) envelope.in_reply_to = id16(3);
      auto frame = encode_frame(envelope);
      if (!frame) {
        // Refused before anything was written: exactly what the peer's validation says.
        auto valid = validate_envelope(envelope);
        // A refusal by encode_frame is accepted only if validate_envelope refuses the same
        // envelope with an equal error.
        ASSERT_FALSE(valid.ok());
        EXPECT_EQ(frame.error(), valid.error());
        continue;
      }
      ++encoded;
      auto decoded = decode_frame(*frame);
      ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
      ASSERT_EQ(*decoded, envelope);
    }
  }
  // Guards against a hollow pass. If nearly all of the 400 * 23 = 9,200 envelopes were refused,
  // the loop would succeed without testing a round trip.
  EXPECT_GT(encoded, 100u);
}

TEST(ProtocolHostileFrames, TextThatIsNotUtf8IsNeverWritten) {
  // The byte 0xff occurs nowhere in valid UTF-8, so the string is wrong although it starts with
  // plain ASCII.
  const std::string bad = "ok\xff";
  constexpr std::string_view kUtf8 = "must be valid UTF-8";
  // Starts from a valid message and lets the caller damage one field, so the path in the reported
  // error can be tied to that field. The two helpers below work the same way.
  auto hello = [&](const std::function<void(Hello&)>& change) {
    Hello h = test::valid_hello();
    change(h);
    return test::wrap(h);
  };
  auto reg = [&](const std::function<void(RelayRegister&)>& change) {
    RelayRegister r{std::nullopt, "Desk", "linux", {"tls"}};
    change(r);
    return test::wrap(r);
  };
  auto peer = [&](const std::function<void(RelayPeerInfo&)>& change) {
    RelayPeerInfo p{key32(1), "Desk", "linux", {"tls"}};
    change(p);
    return test::wrap(RelayPeerSync{{p}});
  };
  ErrorDetail detail = test::valid_error_detail();
  detail.message_key = bad;
  FileEntry entry = test::valid_file_entry();
  // 0xc3 announces a two-byte character, but the string ends there, which covers a truncated
  // sequence as opposed to an impossible byte.
  entry.relative_path = "docs/\xc3";
  struct Case {
    const char* name;
    Envelope envelope;
    std::string_view path;
  };
  // The bytes ed a0 80 have the right shape but encode the surrogate U+D800, which UTF-8 forbids.
  // An error detail nested in a file result is reported under the same path as a top-level one.
  const Case cases[] = {
      {"hello display name", hello([&](Hello& h) { h.display_name = bad; }), "hello.display_name"},
      {"hello capability", hello([&](Hello& h) { h.capabilities.push_back(bad); }), "hello.capabilities"},
      {"hello required capability", hello([&](Hello& h) { h.required_capabilities = {"\xed\xa0\x80"}; }),
       "hello.required_capabilities"},
      {"error message key", test::wrap(detail), "error.message_key"},
      {"nested error message key", test::wrap(FileResult{id16(4), FileResultStatus::failed, detail}), "error.message_key"},
      {"manifest path", test::wrap(ManifestEntry{entry}), "file_entry.relative_path"},
      {"join code", reg([&](RelayRegister& r) { r.join_code = bad; }), "relay_register.join_code"},
      {"register display name", reg([&](RelayRegister& r) { r.display_name = bad; }), "relay_register.display_name"},
      {"register platform", reg([&](RelayRegister& r) { r.platform = bad; }), "relay_register.platform"},
      {"register capability", reg([&](RelayRegister& r) { r.capabilities = {bad}; }), "relay_register.capabilities"},
      {"peer display name", peer([&](RelayPeerInfo& p) { p.display_name = bad; }), "relay_peer_info.display_name"},
      {"peer platform", peer([&](RelayPeerInfo& p) { p.platform = bad; }), "relay_peer_info.platform"},
      {"peer capability", peer([&](RelayPeerInfo& p) { p.capabilities = {bad}; }), "relay_peer_info.capabilities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = encode_frame(c.envelope);
    ASSERT_FALSE(frame.ok());
    EXPECT_EQ(frame.error(), invalid_field(c.path, kUtf8));
    SessionState state;
    // Several of these messages, such as a manifest entry, are not accepted in the ready stage.
    // Getting the UTF-8 error for them too shows that validation comes before the state check.
    state.stage = SessionStage::ready;
    EXPECT_EQ(advance_session_state(state, c.envelope).error(), invalid_field(c.path, kUtf8));
  }
}

TEST(ProtocolHostileFrames, OnlyTheDecodedEnvelopeItselfSkipsTheSecondValidation) {
  Bytes frame = *encode_frame(test::wrap(test::valid_hello()));
  auto decoded = decode_frame(frame);
  ASSERT_TRUE(decoded.ok());
  Envelope copy = *decoded;
  // A hello is accepted in the starting stage, so an error can come only from validation. The copy
  // must therefore not pass as already validated.
  copy.message_id.resize(15);
  SessionState state;
  EXPECT_EQ(advance_session_state(state, copy).error(), invalid_field("envelope.message_id", "has an invalid byte length"));
  EXPECT_EQ(state.stage, SessionStage::awaiting_hello);
  Envelope moved = std::move(decoded).value();
  EXPECT_TRUE(advance_session_state(state, moved).ok());
  EXPECT_EQ(state.stage, SessionStage::ready);
  // The mark is spent: the same envelope, now broken, is validated again.
  moved.session_id.clear();
  EXPECT_EQ(advance_session_state(state, moved).error(), invalid_field("envelope.session_id", "has an invalid byte length"));
}

}  // namespace
}  // namespace pelvane::protocol
