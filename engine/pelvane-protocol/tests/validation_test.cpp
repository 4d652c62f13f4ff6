// validate_envelope as a table: each rule's boundary passes, one step past it fails with the
// exact path and reason. make_text_preview as a table of texts.

#include <gtest/gtest.h>

#include <functional>

#include "pelvane/protocol/validation.hpp"
#include "test_messages.hpp"

namespace pelvane::protocol {
namespace {

using test::filled;
using test::id16;
using test::key32;

// One row of a rule table. The name appears in the failure trace, and the envelope is held by
// value, so no row can disturb another.
struct Case {
  std::string name;
  Envelope envelope;
  std::optional<ProtocolError> expected;  // none: passes
};

// Works on its own copy of a valid payload, applies one change and wraps the result with valid ids
// and the matching message type. Whatever the validator then reports comes from that change.
// Callers spell out `P`, as in `edit<Hello>`, because it cannot be deduced from a lambda passed
// for the `std::function` parameter.
template <class P>
Envelope edit(P payload, const std::function<void(P&)>& change) {
  change(payload);
  return test::wrap(std::move(payload));
}

Case pass(std::string name, Envelope envelope) { return {std::move(name), std::move(envelope), std::nullopt}; }
// For rules about a single field: path and reason are turned into the error that `run` compares in
// full.
Case refuse(std::string name, Envelope envelope, std::string_view path, std::string_view reason) {
  return {std::move(name), std::move(envelope), invalid_field(path, reason)};
}
// For errors that are not about a field path, such as an incompatible version, an unknown type, a
// missing payload or a type mismatch.
Case refuse(std::string name, Envelope envelope, ProtocolError error) {
  return {std::move(name), std::move(envelope), std::move(error)};
}

// Validates the rows in order. A row that fails an `EXPECT` lets the following rows run, while the
// `ASSERT` ends this function at once.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // The trace lasts for one pass of the loop, so a failure names the row it belongs to.
    SCOPED_TRACE(c.name);
    auto result = validate_envelope(c.envelope);
    if (!c.expected) {
      // The streamed text is evaluated only when the expectation fails, that is, when the result
      // does hold an error to print.
      EXPECT_TRUE(result.ok()) << result.error().to_string();
    } else {
      // Has to stop here on success, because there would be no error for the next line to compare.
      ASSERT_FALSE(result.ok());
      // Compares the whole error, so the right path with a different reason still fails, and so
      // does the right reason on another path.
      EXPECT_EQ(result.error(), *c.expected) << result.error().to_string();
    }
  }
}

// One byte per character, so `n` is both the byte count and the character count. That lets the
// same helper serve limits measured either way.
std::string chars(std::size_t n, char c = 'a') { return std::string(n, c); }
// The words are copies of one another, so tables that accept them also show that repeated
// capabilities are allowed. The default of 3 bytes keeps each word legal, which leaves the number
// of words as the one thing under test.
std::vector<std::string> words(std::size_t n, std::size_t bytes = 3) { return std::vector<std::string>(n, chars(bytes)); }

// These texts must match the validator's reasons letter for letter, since `run` compares errors
// for equality. Rewording a reason there means rewording it here.
constexpr std::string_view kLength = "has an invalid byte length";
constexpr std::string_view kEmpty = "must not be empty";
constexpr std::string_view kTooLong = "exceeds its byte-length limit";
constexpr std::string_view kUnspecified = "must be specified";
constexpr std::string_view kUnknownEnum = "contains an unknown enum value";
// Shared by three fields that obey the same limit: the range length of an error detail, the length
// of a chunk header and the length of a chunk acknowledgement.
constexpr std::string_view kChunk = "must be within 1..=MAX_CHUNK_LEN";

// Covers the checks on the envelope itself, and the order in which they are made where several
// could fire.
TEST(ProtocolValidation, EnvelopeRules) {
  Envelope hello = test::wrap(test::valid_hello());
  // `edit` changes a payload before wrapping; here the wrapper is what has to be altered, so the
  // change runs on a copy of the finished envelope.
  auto with = [&](const std::function<void(Envelope&)>& change) {
    Envelope e = hello;
    change(e);
    return e;
  };
  // The version is judged first: the second row also has an empty message id and no payload, yet
  // expects `IncompatibleVersion{2, 1}`. The type number is judged before it is matched with the
  // payload, so type 0 on a Hello is an unknown message and not a mismatch. 24 is one past the
  // last known type, the heartbeat at 23. In `MessageTypeMismatch{2, 1}` the declared type comes
  // first and the type of the actual payload second.
  run({
      pass("valid", hello),
      refuse("version 2, everything else wrong",
             with([](Envelope& e) { e.protocol_version = 2, e.message_id.clear(), e.payload = {}; }),
             ProtocolError{error::IncompatibleVersion{2, 1}}),
      refuse("version 0", with([](Envelope& e) { e.protocol_version = 0; }), ProtocolError{error::IncompatibleVersion{0, 1}}),
      refuse("message_id 15", with([](Envelope& e) { e.message_id.resize(15); }), "envelope.message_id", kLength),
      refuse("message_id 17", with([](Envelope& e) { e.message_id.resize(17); }), "envelope.message_id", kLength),
      refuse("session_id 15", with([](Envelope& e) { e.session_id.resize(15); }), "envelope.session_id", kLength),
      pass("in_reply_to 16", with([](Envelope& e) { e.in_reply_to = id16(); })),
      refuse("in_reply_to empty", with([](Envelope& e) { e.in_reply_to = Bytes{}; }), "envelope.in_reply_to", kLength),
      refuse("type 0 with a Hello", with([](Envelope& e) { e.message_type = MessageType::unspecified; }),
             ProtocolError{error::UnknownMessage{0}}),
      refuse("type 24", with([](Envelope& e) { e.message_type = static_cast<MessageType>(24); }),
             ProtocolError{error::UnknownMessage{24}}),
      refuse("negative type", with([](Envelope& e) { e.message_type = static_cast<MessageType>(-3); }),
             ProtocolError{error::UnknownMessage{-3}}),
      refuse("no payload", with([](Envelope& e) { e.payload = {}; }), ProtocolError{error::MissingPayload{}}),
      refuse("type 2 with a Hello", with([](Envelope& e) { e.message_type = MessageType::transfer_offer; }),
             ProtocolError{error::MessageTypeMismatch{2, 1}}),
  });
}

// An error detail can travel alone or inside a decision, a file result, an authentication decision
// or a relay registration reply. The reported path starts with `error.` in each of these places
// and does not name the message around it.
TEST(ProtocolValidation, ErrorDetailRulesEverywhere) {
  using E = ErrorDetail;
  // The base leaves both range fields unset. Rows that set just one of them get the reason about
  // supplying both, under the path `error.range`.
  E base = test::valid_error_detail();
  auto detail = [&](const std::function<void(E&)>& change) { return edit<E>(base, change); };
  // Zero and unknown codes have separate reasons: 0 must be specified, while 17 and -1 are
  // unknown, 16 being the last valid code. A range length runs from 1 to 16 MiB, both ends
  // included. The nested file result is `committed`, a status that needs no error, but a detail
  // that is present is still checked.
  run({
      pass("code 16", detail([](E& e) { e.code = ErrorCode::relay_peer_offline; })),
      refuse("code 17", detail([](E& e) { e.code = static_cast<ErrorCode>(17); }), "error.code", kUnknownEnum),
      refuse("code -1", detail([](E& e) { e.code = static_cast<ErrorCode>(-1); }), "error.code", kUnknownEnum),
      refuse("code 0", detail([](E& e) { e.code = ErrorCode::unspecified; }), "error.code", kUnspecified),
      refuse("key empty", detail([](E& e) { e.message_key.clear(); }), "error.message_key", kEmpty),
      pass("key 128", detail([](E& e) { e.message_key = chars(128); })),
      refuse("key 129", detail([](E& e) { e.message_key = chars(129); }), "error.message_key", kTooLong),
      refuse("related id 15", detail([](E& e) { e.related_message_id = filled(15, 1); }), "error.related_message_id", kLength),
      refuse("file id 17", detail([](E& e) { e.file_id = filled(17, 1); }), "error.file_id", kLength),
      pass("range 16 MiB", detail([](E& e) { e.range_offset = 0, e.range_length = kMaxChunkLen; })),
      refuse("range 16 MiB + 1", detail([](E& e) { e.range_offset = 0, e.range_length = kMaxChunkLen + 1; }),
             "error.range_length", kChunk),
      refuse("range length 0", detail([](E& e) { e.range_offset = 5, e.range_length = 0; }), "error.range_length", kChunk),
      refuse("offset alone", detail([](E& e) { e.range_offset = 5; }), "error.range",
             "offset and length must be supplied together"),
      refuse("length alone", detail([](E& e) { e.range_length = 5; }), "error.range",
             "offset and length must be supplied together"),
      refuse("nested in a decision",
             test::wrap(TransferDecision{DecisionStatus::rejected, WireConflictPolicy::ask, E{}}), "error.code", kUnspecified),
      refuse("nested in a file result",
             test::wrap(FileResult{id16(), FileResultStatus::committed, E{ErrorCode::cancelled, "", false, {}, {}, {}, {}}}),
             "error.message_key", kEmpty),
      refuse("nested in an auth decision",
             test::wrap(AuthDecision{AuthStatus::blocked, E{static_cast<ErrorCode>(99), "x", false, {}, {}, {}, {}}}), "error.code",
             kUnknownEnum),
      refuse("nested in a refused registration",
             test::wrap(RelayRegisterAck{false, E{ErrorCode::relay_busy, chars(129), false, {}, {}, {}, {}}, {}}), "error.message_key",
             kTooLong),
  });
}

// Covers the lengths, the version range and the two capability lists, which obey the same limits
// of 64 words and 64 bytes a word.
TEST(ProtocolValidation, HelloRules) {
  using H = Hello;
  // Builds a fresh valid Hello for each row, so no change leaks into the next one.
  auto hello = [](const std::function<void(H&)>& change) { return edit<H>(test::valid_hello(), change); };
  // The offered range must include version 1: 0..5 passes, while 2..5 and 0..0 fail on either side
  // of it. The error then carries the peer's maximum followed by our version, so 2..5 gives `{5,
  // 1}`. With both the device id and the name wrong, the device id is reported. The row with 64
  // required words passes although none of them is among the offered capabilities, so validation
  // does not compare the two lists.
  run({
      refuse("device id 31", hello([](H& h) { h.device_id.resize(31); }), "hello.device_id", kLength),
      refuse("device id and name both wrong", hello([](H& h) { h.device_id.clear(), h.display_name.clear(); }),
             "hello.device_id", kLength),
      refuse("name empty", hello([](H& h) { h.display_name.clear(); }), "hello.display_name", kEmpty),
      pass("name 128", hello([](H& h) { h.display_name = chars(128); })),
      refuse("name 129", hello([](H& h) { h.display_name = chars(129); }), "hello.display_name", kTooLong),
      refuse("nonce 33", hello([](H& h) { h.nonce.resize(33); }), "hello.nonce", kLength),
      pass("versions 0..5", hello([](H& h) { h.minimum_protocol_version = 0, h.maximum_protocol_version = 5; })),
      refuse("versions 2..5", hello([](H& h) { h.minimum_protocol_version = 2, h.maximum_protocol_version = 5; }),
             ProtocolError{error::IncompatibleVersion{5, 1}}),
      refuse("versions 0..0", hello([](H& h) { h.minimum_protocol_version = 0, h.maximum_protocol_version = 0; }),
             ProtocolError{error::IncompatibleVersion{0, 1}}),
      pass("64 words of 64 bytes", hello([](H& h) { h.capabilities = words(64, 64); })),
      refuse("65 words", hello([](H& h) { h.capabilities = words(65); }), "hello.capabilities", "contains too many entries"),
      refuse("word of 65 bytes", hello([](H& h) { h.capabilities = words(1, 65); }), "hello.capabilities",
             "contains an empty or oversized capability"),
      refuse("empty word", hello([](H& h) { h.capabilities = {"tls", ""}; }), "hello.capabilities",
             "contains an empty or oversized capability"),
      pass("64 required", hello([](H& h) { h.required_capabilities = words(64, 64); })),
      refuse("65 required", hello([](H& h) { h.required_capabilities = words(65); }), "hello.required_capabilities",
             "contains too many entries"),
      refuse("empty required", hello([](H& h) { h.required_capabilities = {""}; }), "hello.required_capabilities",
             "contains an empty or oversized capability"),
      pass("no listen port", hello([](H& h) { h.listen_port.reset(); })),
  });
}

// An offer takes one of several shapes, and the flags for text and clipboard decide which limits
// apply. The helpers below give a valid starting point for plain files, for text and for a
// clipboard image.
TEST(ProtocolValidation, TransferOfferRules) {
  using O = TransferOffer;
  auto offer = [](const std::function<void(O&)>& change) { return edit<O>(test::valid_offer(), change); };
  // Starts from the plain offer and turns it into a valid text offer: one file, a small size and
  // send type 3.
  auto text = [&](const std::function<void(O&)>& change) {
    return offer([&](O& o) {
      // The shape is set before the row's change runs, so a row can override any of these fields,
      // including the flags.
      o.is_text = true, o.file_count = 1, o.total_size = 10, o.send_type = 3, o.primary_file_name = "note.txt";
      change(o);
    });
  };
  // The clipboard counterpart: one non-empty file, send type 4 and a name ending in `.png`.
  // `is_text` keeps the plain offer's value, so the image rules apply.
  auto image = [&](const std::function<void(O&)>& change) {
    return offer([&](O& o) {
      o.is_clipboard = true, o.file_count = 1, o.total_size = 1000, o.send_type = 4, o.primary_file_name = "clip.png";
      change(o);
    });
  };
  constexpr std::string_view kName = "transfer_offer.primary_file_name";
  // One reason covers separators, the names `.` and `..`, control characters and direction marks.
  // Empty and overlong names have reasons of their own.
  constexpr std::string_view kSafe = "must be a safe file name";
  constexpr std::string_view kPreview = "must be a short single-line text summary";
  // The same text answers an empty file, a file above 1 MiB and a count other than one.
  constexpr std::string_view kText = "text must contain one file of at most 1 MiB";
  constexpr std::string_view kSendType = "send_type disagrees with is_text/is_clipboard flags";
  // Limits are inclusive: 2^44 bytes in total, 1,048,576 for text and 33,554,432 for a clipboard
  // image each pass, and one byte more fails. The clipboard flag decides the send type even for
  // text: text on the clipboard takes 4 and is refused with 3. An absent send type passes, but 0
  // on text is a present value that disagrees. Type 9 passes on plain files, so unknown numbers
  // are tolerated there. The `.png` ending ignores case but needs its dot.
  run({
      refuse("digest 31", offer([](O& o) { o.manifest_digest.resize(31); }), "transfer_offer.manifest_digest", kLength),
      pass("100,000 files", offer([](O& o) { o.file_count = 100'000; })),
      refuse("100,001 files", offer([](O& o) { o.file_count = 100'001; }), "transfer_offer.file_count",
             "exceeds the manifest entry limit"),
      refuse("no files", offer([](O& o) { o.file_count = 0; }), "transfer_offer.file_count", "must not be zero"),
      pass("2^44 bytes", offer([](O& o) { o.total_size = 17'592'186'044'416; })),
      refuse("2^44 + 1 bytes", offer([](O& o) { o.total_size = 17'592'186'044'417; }), "transfer_offer.total_size",
             "exceeds the transfer payload limit"),
      pass("text of 1 MiB", text([](O& o) { o.total_size = 1'048'576; })),
      refuse("text of 1 MiB + 1", text([](O& o) { o.total_size = 1'048'577; }), "transfer_offer.is_text", kText),
      refuse("text of 0 bytes", text([](O& o) { o.total_size = 0; }), "transfer_offer.is_text", kText),
      refuse("text of two files", text([](O& o) { o.file_count = 2; }), "transfer_offer.is_text", kText),
      pass("preview of 20 characters", text([](O& o) { o.text_preview = chars(20); })),
      pass("preview of 20 wide characters", text([](O& o) {
             // The character here takes two bytes, so the preview is 20 characters but 40 bytes
             // long. It passes because the limit counts characters; a byte limit of 20 would
             // refuse it.
             std::string p;
             for (int i = 0; i < 20; ++i) p += "\xc3\xa9";
             o.text_preview = p;
           })),
      refuse("preview of 21 characters", text([](O& o) { o.text_preview = chars(21); }), "transfer_offer.text_preview", kPreview),
      refuse("empty preview", text([](O& o) { o.text_preview = ""; }), "transfer_offer.text_preview", kPreview),
      refuse("preview with U+200F", text([](O& o) { o.text_preview = "ab\xe2\x80\x8f"; }), "transfer_offer.text_preview",
             kPreview),
      refuse("preview with a line feed", text([](O& o) { o.text_preview = "a\nb"; }), "transfer_offer.text_preview", kPreview),
      refuse("preview on a file offer", offer([](O& o) { o.text_preview = "hello"; }), "transfer_offer.text_preview", kPreview),
      refuse("name empty", offer([](O& o) { o.primary_file_name.clear(); }), kName, kEmpty),
      pass("name 255 bytes", offer([](O& o) { o.primary_file_name = chars(255); })),
      refuse("name 256 bytes", offer([](O& o) { o.primary_file_name = chars(256); }), kName, kTooLong),
      refuse("name with a slash", offer([](O& o) { o.primary_file_name = "a/b"; }), kName, kSafe),
      refuse("name with a backslash", offer([](O& o) { o.primary_file_name = "a\\b"; }), kName, kSafe),
      refuse("name .", offer([](O& o) { o.primary_file_name = "."; }), kName, kSafe),
      refuse("name ..", offer([](O& o) { o.primary_file_name = ".."; }), kName, kSafe),
      refuse("name with U+202E", offer([](O& o) { o.primary_file_name = "a\xe2\x80\xae" "fdp.exe"; }), kName, kSafe),
      refuse("name with U+0085", offer([](O& o) { o.primary_file_name = "a\xc2\x85"; }), kName, kSafe),
      refuse("name with a tab", offer([](O& o) { o.primary_file_name = "a\tb"; }), kName, kSafe),
      pass("name ...", offer([](O& o) { o.primary_file_name = "..."; })),
      pass("clipboard image of 32 MiB named .PNG",
           image([](O& o) { o.total_size = 33'554'432, o.primary_file_name = "Clip.PNG"; })),
      refuse("clipboard image of 32 MiB + 1", image([](O& o) { o.total_size = 33'554'433; }), "transfer_offer.is_clipboard",
             "clipboard image exceeds 32 MiB limit"),
      refuse("clipboard image named .jpg", image([](O& o) { o.primary_file_name = "clip.jpg"; }), kName,
             "clipboard image file name must end with .png"),
      refuse("clipboard image named png", image([](O& o) { o.primary_file_name = "png"; }), kName,
             "clipboard image file name must end with .png"),
      refuse("clipboard of two files", image([](O& o) { o.file_count = 2; }), "transfer_offer.is_clipboard",
             "clipboard offer must contain one non-empty file"),
      refuse("clipboard of 0 bytes", image([](O& o) { o.total_size = 0; }), "transfer_offer.is_clipboard",
             "clipboard offer must contain one non-empty file"),
      pass("text clipboard skips the image rules",
           text([](O& o) { o.is_clipboard = true, o.send_type = 4, o.primary_file_name = "clip.txt"; })),
      pass("send_type 3 on text", text([](O&) {})),
      pass("send_type 9", offer([](O& o) { o.send_type = 9; })),
      pass("no send_type", image([](O& o) { o.send_type.reset(); })),
      refuse("send_type 0 on text", text([](O& o) { o.send_type = 0; }), "transfer_offer.send_type", kSendType),
      refuse("send_type 2 on clipboard", image([](O& o) { o.send_type = 2; }), "transfer_offer.send_type", kSendType),
      refuse("send_type 3 on files", offer([](O& o) { o.send_type = 3; }), "transfer_offer.send_type", kSendType),
      refuse("send_type 3 on text clipboard", text([](O& o) { o.is_clipboard = true; }), "transfer_offer.send_type",
             kSendType),
      refuse("send_type 4 on text", text([](O& o) { o.send_type = 4; }), "transfer_offer.send_type", kSendType),
  });
}

// Walks through the messages of a transfer after the offer: the decision, the manifest, the chunks
// and the result for each file.
TEST(ProtocolValidation, DecisionManifestChunkAndFileRules) {
  using D = TransferDecision;
  using R = FileResult;
  // Valid without a rejection because the offer is accepted. Changing just the status to
  // `rejected` is enough to break it.
  D accepted{DecisionStatus::accepted, WireConflictPolicy::ask, std::nullopt};
  auto decision = [&](const std::function<void(D&)>& change) { return edit<D>(accepted, change); };
  // `committed` needs no error, so rows that switch to `failed` or `rejected` show the missing
  // error as the cause.
  R committed{id16(), FileResultStatus::committed, std::nullopt};
  auto result = [&](const std::function<void(R&)>& change) { return edit<R>(committed, change); };
  // A file entry is not a payload by itself, so `edit` cannot wrap it. This changes the entry
  // first and then places it in a `ManifestEntry`, whose entry is optional; a separate row leaves
  // it out.
  auto entry = [](const std::function<void(FileEntry&)>& change) {
    FileEntry e = test::valid_file_entry();
    change(e);
    return test::wrap(ManifestEntry{e});
  };
  // For the enumerations, 0 is reported as unspecified, while negative numbers and numbers past
  // the last value are reported as unknown. A reason is compulsory for a rejected offer and for a
  // failed or rejected file, and it may also accompany success: the accepted and committed rows
  // with an error pass. The manifest limit of 100,000 entries is checked on the begin and the end
  // message alike. A content hash may be absent, but one that is present must have 32 bytes.
  run({
      refuse("status 0", decision([](D& d) { d.status = DecisionStatus::unspecified; }), "transfer_decision.status",
             kUnspecified),
      refuse("status 3", decision([](D& d) { d.status = static_cast<DecisionStatus>(3); }), "transfer_decision.status",
             kUnknownEnum),
      refuse("policy 0", decision([](D& d) { d.conflict_policy = WireConflictPolicy::unspecified; }),
             "transfer_decision.conflict_policy", kUnspecified),
      pass("policy 4", decision([](D& d) { d.conflict_policy = WireConflictPolicy::skip; })),
      refuse("policy 5", decision([](D& d) { d.conflict_policy = static_cast<WireConflictPolicy>(5); }),
             "transfer_decision.conflict_policy", kUnknownEnum),
      refuse("rejected without reason", decision([](D& d) { d.status = DecisionStatus::rejected; }),
             "transfer_decision.rejection", "is required for a rejected offer"),
      pass("rejected with reason",
           decision([](D& d) { d.status = DecisionStatus::rejected, d.rejection = test::valid_error_detail(); })),
      pass("accepted with reason", decision([](D& d) { d.rejection = test::valid_error_detail(); })),
      refuse("begin digest 33", test::wrap(ManifestBegin{filled(33, 1), 1}), "manifest_begin.manifest_digest", kLength),
      pass("begin 100,000", test::wrap(ManifestBegin{key32(), 100'000})),
      refuse("begin 100,001", test::wrap(ManifestBegin{key32(), 100'001}), "manifest_begin.entry_count",
             "exceeds the manifest entry limit"),
      refuse("end digest 0", test::wrap(ManifestEnd{Bytes{}, 1}), "manifest_end.manifest_digest", kLength),
      refuse("end 100,001", test::wrap(ManifestEnd{key32(), 100'001}), "manifest_end.entry_count",
             "exceeds the manifest entry limit"),
      refuse("entry missing", test::wrap(ManifestEntry{}), "manifest_entry.entry", "is required"),
      refuse("entry id 15", entry([](FileEntry& e) { e.file_id.resize(15); }), "file_entry.file_id", kLength),
      refuse("entry path empty", entry([](FileEntry& e) { e.relative_path.clear(); }), "file_entry.relative_path", kEmpty),
      pass("entry path 4096", entry([](FileEntry& e) { e.relative_path = chars(4096); })),
      refuse("entry path 4097", entry([](FileEntry& e) { e.relative_path = chars(4097); }), "file_entry.relative_path",
             kTooLong),
      refuse("entry type 0", entry([](FileEntry& e) { e.type = EntryType::unspecified; }), "file_entry.type", kUnspecified),
      pass("entry type 2", entry([](FileEntry& e) { e.type = EntryType::directory; })),
      refuse("entry type 3", entry([](FileEntry& e) { e.type = static_cast<EntryType>(3); }), "file_entry.type", kUnknownEnum),
      refuse("entry type -1", entry([](FileEntry& e) { e.type = static_cast<EntryType>(-1); }), "file_entry.type",
             kUnknownEnum),
      refuse("entry hash 31", entry([](FileEntry& e) { e.content_hash = filled(31, 1); }), "file_entry.content_hash", kLength),
      pass("entry hash 32", entry([](FileEntry& e) { e.content_hash = key32(); })),
      refuse("chunk id 17", test::wrap(ChunkHeader{filled(17, 1), 0, 1, key32()}), "chunk_header.file_id", kLength),
      refuse("chunk length 0", test::wrap(ChunkHeader{id16(), 0, 0, key32()}), "chunk_header.length", kChunk),
      pass("chunk length 16 MiB", test::wrap(ChunkHeader{id16(), 0, kMaxChunkLen, key32()})),
      refuse("chunk length 16 MiB + 1", test::wrap(ChunkHeader{id16(), 0, kMaxChunkLen + 1, key32()}),
             "chunk_header.length", kChunk),
      refuse("chunk digest 31", test::wrap(ChunkHeader{id16(), 0, 1, filled(31, 1)}), "chunk_header.chunk_digest", kLength),
      refuse("ack id 0", test::wrap(ChunkAck{Bytes{}, 0, 1, 1}), "chunk_ack.file_id", kLength),
      pass("ack length 16 MiB", test::wrap(ChunkAck{id16(), 0, kMaxChunkLen, 1})),
      refuse("ack length 16 MiB + 1", test::wrap(ChunkAck{id16(), 0, kMaxChunkLen + 1, 1}), "chunk_ack.length", kChunk),
      refuse("ack length 0", test::wrap(ChunkAck{id16(), 0, 0, 1}), "chunk_ack.length", kChunk),
      refuse("commit id 15", test::wrap(FileCommit{filled(15, 1), 1, key32()}), "file_commit.file_id", kLength),
      refuse("commit digest 33", test::wrap(FileCommit{id16(), 1, filled(33, 1)}), "file_commit.final_digest", kLength),
      refuse("result id 15", result([](R& r) { r.file_id.resize(15); }), "file_result.file_id", kLength),
      refuse("result status 0", result([](R& r) { r.status = FileResultStatus::unspecified; }), "file_result.status",
             kUnspecified),
      refuse("result status 5", result([](R& r) { r.status = static_cast<FileResultStatus>(5); }), "file_result.status",
             kUnknownEnum),
      refuse("result status -2", result([](R& r) { r.status = static_cast<FileResultStatus>(-2); }), "file_result.status",
             kUnknownEnum),
      refuse("result failed without error", result([](R& r) { r.status = FileResultStatus::failed; }), "file_result.error",
             "is required for a failed file result"),
      refuse("result rejected without error", result([](R& r) { r.status = FileResultStatus::rejected; }),
             "file_result.error", "is required for a failed file result"),
      pass("result verified without error", result([](R& r) { r.status = FileResultStatus::verified; })),
      pass("result committed with error", result([](R& r) { r.error = test::valid_error_detail(); })),
  });
}

// Checks the five fixed lengths of a challenge, and that a refusal states its reason.
TEST(ProtocolValidation, AuthenticationRules) {
  // Four 32-byte fields and a 64-byte signature. Each row resizes one of them by a byte or clears
  // it, leaving the other four valid.
  AuthChallenge good{key32(1), key32(2), key32(3), key32(4), filled(64, 5)};
  auto challenge = [&](const std::function<void(AuthChallenge&)>& change) { return edit<AuthChallenge>(good, change); };
  // `rejected` and `blocked` both need a rejection detail and share one reason text when it is
  // missing. Status 4 is the first unknown value.
  run({
      pass("valid challenge", test::wrap(good)),
      refuse("public key 31", challenge([](AuthChallenge& c) { c.device_public_key.resize(31); }),
             "auth_challenge.device_public_key", kLength),
      refuse("certificate digest 33", challenge([](AuthChallenge& c) { c.tls_certificate_digest.resize(33); }),
             "auth_challenge.tls_certificate_digest", kLength),
      refuse("local nonce 0", challenge([](AuthChallenge& c) { c.local_nonce.clear(); }), "auth_challenge.local_nonce",
             kLength),
      refuse("peer nonce 31", challenge([](AuthChallenge& c) { c.peer_nonce.resize(31); }), "auth_challenge.peer_nonce",
             kLength),
      refuse("signature 63", challenge([](AuthChallenge& c) { c.signature.resize(63); }), "auth_challenge.signature",
             kLength),
      refuse("rejected without reason", test::wrap(AuthDecision{AuthStatus::rejected, std::nullopt}),
             "auth_decision.rejection", "is required for a rejected or blocked peer"),
      refuse("blocked without reason", test::wrap(AuthDecision{AuthStatus::blocked, std::nullopt}),
             "auth_decision.rejection", "is required for a rejected or blocked peer"),
      pass("blocked with reason", test::wrap(AuthDecision{AuthStatus::blocked, test::valid_error_detail()})),
      refuse("status 0", test::wrap(AuthDecision{AuthStatus::unspecified, std::nullopt}), "auth_decision.status",
             kUnspecified),
      refuse("status 4", test::wrap(AuthDecision{static_cast<AuthStatus>(4), std::nullopt}), "auth_decision.status",
             kUnknownEnum),
  });
}

// Covers the messages that agree on what is already present: queries and maps over files, the
// verified ranges within a file, and the bitmap of entries to skip.
TEST(ProtocolValidation, ResumeAndPlanRules) {
  ResumeQuery query{id16(12), key32(3), key32(1), key32(13), {}};
  // Builds a query with `count` files whose ids are all different. That is needed for the large
  // rows, where a repeated id would be refused as a duplicate and hide the limit being tested.
  auto with_files = [&](std::size_t count) {
    ResumeQuery q = query;
    q.files.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      Bytes id = id16(0);
      // Writes the index into the first four bytes of the id, lowest byte first: i = 258 gives 02
      // 01 00 00. Two bytes would run out at 65,536 ids, short of the 100,000 wanted here.
      for (int b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
      q.files.push_back(ResumeFile{id, 1, 1, std::nullopt});
    }
    return q;
  };
  // Two files are the least that let a row damage the second one or give it the id of the first.
  auto q = [&](const std::function<void(ResumeQuery&)>& change) { return edit<ResumeQuery>(with_files(2), change); };
  // One file of size 100 without verified ranges; the range rows below are all measured against
  // that size.
  ResumeMap map{id16(12), key32(3), {ResumeFileMap{id16(1), 100, {}}}};
  // Swaps in a list of ranges and leaves the rest of the map valid, so the verdict depends on the
  // ranges alone.
  auto ranges = [&](std::vector<VerifiedRange> list) {
    ResumeMap m = map;
    m.files[0].verified_ranges = std::move(list);
    return test::wrap(m);
  };
  auto m = [&](const std::function<void(ResumeMap&)>& change) { return edit<ResumeMap>(map, change); };
  constexpr std::string_view kRanges = "resume_file_map.verified_ranges";
  // A range includes its start and excludes its end: {0, 100} fits size 100, {5, 5} is empty, and
  // {0, 10} followed by {10, 20} touches and is refused. The map of 100,001 files repeats one id,
  // yet the limit is reported, so the count is checked before duplicates. Nine plan entries need
  // two bytes, where 01 in the second marks the ninth entry and 02 would mark a tenth. 100,001
  // entries need (100,001 + 7) / 8 = 12,501 bytes, so that row is wrong in its count alone.
  run({
      refuse("query session 15", q([](ResumeQuery& r) { r.transfer_session_id.resize(15); }),
             "resume_query.transfer_session_id", kLength),
      refuse("query digest 31", q([](ResumeQuery& r) { r.manifest_digest.resize(31); }), "resume_query.manifest_digest",
             kLength),
      refuse("query sender 31", q([](ResumeQuery& r) { r.sender_device_id.resize(31); }), "resume_query.sender_device_id",
             kLength),
      refuse("query receiver 33", q([](ResumeQuery& r) { r.receiver_device_id.resize(33); }),
             "resume_query.receiver_device_id", kLength),
      pass("query of 100,000 files", test::wrap(with_files(100'000))),
      refuse("query of 100,001 files", test::wrap(with_files(100'001)), "resume_query.files",
             "exceeds the manifest entry limit"),
      refuse("query file id 15", q([](ResumeQuery& r) { r.files[1].file_id = filled(15, 7); }), "resume_file.file_id", kLength),
      refuse("query hash 31", q([](ResumeQuery& r) { r.files[0].content_hash = filled(31, 1); }),
             "resume_file.content_hash", kLength),
      refuse("query duplicate", q([](ResumeQuery& r) { r.files[1].file_id = r.files[0].file_id; }), "resume_query.files",
             "contains duplicate file identifiers"),
      refuse("map session 17", m([](ResumeMap& r) { r.transfer_session_id.resize(17); }), "resume_map.transfer_session_id",
             kLength),
      refuse("map digest 0", m([](ResumeMap& r) { r.manifest_digest.clear(); }), "resume_map.manifest_digest", kLength),
      refuse("map of 100,001 files", m([](ResumeMap& r) { r.files.assign(100'001, r.files[0]); }), "resume_map.files",
             "exceeds the manifest entry limit"),
      refuse("map file id 15", m([](ResumeMap& r) { r.files[0].file_id = filled(15, 7); }), "resume_file_map.file_id", kLength),
      pass("4096 ranges", m([](ResumeMap& r) {
             // The size of 100 would make most of these ranges run out of bounds, so it is raised
             // first.
             r.files[0].size = 100'000;
             // Ranges of one byte with gaps of two between them are sorted and not adjacent. The
             // last one, for i = 4095, is 12285..12286 and lies well inside the file.
             for (std::uint64_t i = 0; i < 4096; ++i) r.files[0].verified_ranges.push_back({i * 3, i * 3 + 1, 1});
           })),
      refuse("4097 ranges", m([](ResumeMap& r) {
               r.files[0].size = 100'000;
               // One range more than allowed. It ends at 12289, still within the size, so the
               // number of ranges is the only rule broken.
               for (std::uint64_t i = 0; i < 4097; ++i) r.files[0].verified_ranges.push_back({i * 3, i * 3 + 1, 1});
             }),
             kRanges, "contains too many ranges"),
      pass("gap of one byte", ranges({{0, 10, 1}, {11, 20, 2}})),
      pass("range ending at size", ranges({{0, 100, 1}})),
      refuse("adjacent ranges", ranges({{0, 10, 1}, {10, 20, 1}}), kRanges, "ranges must be sorted, disjoint, and non-adjacent"),
      refuse("descending ranges", ranges({{30, 40, 1}, {0, 10, 1}}), kRanges, "ranges must be sorted, disjoint, and non-adjacent"),
      refuse("empty range", ranges({{5, 5, 1}}), kRanges, "contains an empty or out-of-bounds range"),
      refuse("range past size", ranges({{0, 101, 1}}), kRanges, "contains an empty or out-of-bounds range"),
      refuse("map duplicate", m([](ResumeMap& r) { r.files.push_back(r.files[0]); }), "resume_map.files",
             "contains duplicate file identifiers"),
      pass("plan of 9 entries, 01 01", test::wrap(ReceivePlan{key32(), 9, Bytes{0x01, 0x01}})),
      refuse("plan of 9 entries, 01 02", test::wrap(ReceivePlan{key32(), 9, Bytes{0x01, 0x02}}),
             "receive_plan.skipped_entries", "sets bits beyond entry_count"),
      pass("plan of 8 entries, ff", test::wrap(ReceivePlan{key32(), 8, Bytes{0xff}})),
      pass("plan of 0 entries", test::wrap(ReceivePlan{key32(), 0, Bytes{}})),
      refuse("plan of 9 entries, one byte", test::wrap(ReceivePlan{key32(), 9, Bytes{0x01}}),
             "receive_plan.skipped_entries", "length does not match entry_count"),
      refuse("plan of 8 entries, two bytes", test::wrap(ReceivePlan{key32(), 8, Bytes{0, 0}}),
             "receive_plan.skipped_entries", "length does not match entry_count"),
      refuse("plan digest 31", test::wrap(ReceivePlan{filled(31, 1), 0, Bytes{}}), "receive_plan.manifest_digest", kLength),
      refuse("plan of 100,001 entries", test::wrap(ReceivePlan{key32(), 100'001, Bytes(12'501, 0)}),
             "receive_plan.entry_count", "exceeds the manifest entry limit"),
  });
}

// Covers registration with the relay, the lists of peers it sends and the messages that set up a
// tunnel.
TEST(ProtocolValidation, RelayRules) {
  // The join code is optional and left out here. A code that is present must not be empty, so `""`
  // is refused where an absent code passes.
  RelayRegister reg{std::nullopt, "Desk", "linux", {"tls"}};
  auto r = [&](const std::function<void(RelayRegister&)>& change) { return edit<RelayRegister>(reg, change); };
  RelayPeerInfo peer{key32(1), "Laptop", "linux", {"tls"}};
  // Makes `count` valid peers that differ only in the first byte of the device id.
  auto peers = [&](std::size_t count) {
    std::vector<RelayPeerInfo> list(count, peer);
    // Without this the copies would be duplicates and be refused for that. One byte tells up to
    // 256 peers apart, enough for the 33 used here.
    for (std::size_t i = 0; i < count; ++i) list[i].device_id[0] = static_cast<std::uint8_t>(i);
    return list;
  };
  // Sends the valid peer together with a changed copy. A change that does nothing therefore yields
  // two equal ids, which is how the duplicate row works.
  auto sync_with = [&](const std::function<void(RelayPeerInfo&)>& change) {
    RelayPeerInfo p = peer;
    change(p);
    return test::wrap(RelayPeerSync{{peer, p}});
  };
  RelayTunnelOffer offer{key32(1), key32(2), 30'000, "t1"};
  // Token and peer id have 32 bytes, the expiry is half its limit and the tunnel id is
  // alphanumeric, so each row breaks one rule.
  auto tunnel = [&](const std::function<void(RelayTunnelOffer&)>& change) { return edit<RelayTunnelOffer>(offer, change); };
  // An empty platform is allowed, unlike an empty name, so this reason speaks of the length limit
  // and NUL alone.
  constexpr std::string_view kPlatform = "exceeds platform length limit or contains NUL";
  constexpr std::string_view kExpiry = "must be within 1..=MAX_RELAY_TUNNEL_EXPIRY_MS";
  // The reply to a registration has two exclusive forms: accepted without an error, or refused
  // with an error and no peers. Peer rows with a bad name or platform also repeat a device id, yet
  // the field is reported, so a peer's fields are checked before duplicates. The platform with a
  // NUL is built with an explicit length of 5, since a plain literal would end at the NUL. Expiry
  // runs from 1 to 60,000 inclusive, and a negative heartbeat time passes.
  run({
      refuse("join code empty", r([](RelayRegister& m) { m.join_code = ""; }), "relay_register.join_code", kEmpty),
      pass("join code 64", r([](RelayRegister& m) { m.join_code = chars(64); })),
      refuse("join code 65", r([](RelayRegister& m) { m.join_code = chars(65); }), "relay_register.join_code", kTooLong),
      refuse("register name empty", r([](RelayRegister& m) { m.display_name.clear(); }), "relay_register.display_name",
             kEmpty),
      refuse("register name 129", r([](RelayRegister& m) { m.display_name = chars(129); }), "relay_register.display_name",
             kTooLong),
      pass("platform empty", r([](RelayRegister& m) { m.platform.clear(); })),
      pass("platform 64", r([](RelayRegister& m) { m.platform = chars(64); })),
      refuse("platform 65", r([](RelayRegister& m) { m.platform = chars(65); }), "relay_register.platform", kPlatform),
      refuse("platform with NUL", r([](RelayRegister& m) { m.platform = std::string("li\0ux", 5); }),
             "relay_register.platform", kPlatform),
      refuse("register 65 words", r([](RelayRegister& m) { m.capabilities = words(65); }), "relay_register.capabilities",
             "contains too many entries"),
      refuse("register word 65", r([](RelayRegister& m) { m.capabilities = words(1, 65); }), "relay_register.capabilities",
             "contains an empty or oversized capability"),
      pass("ack with 32 peers", test::wrap(RelayRegisterAck{true, std::nullopt, peers(32)})),
      refuse("ack with 33 peers", test::wrap(RelayRegisterAck{true, std::nullopt, peers(33)}), "relay_register_ack.peers",
             "exceeds the maximum relay peer count"),
      refuse("accepted with error", test::wrap(RelayRegisterAck{true, test::valid_error_detail(), {}}),
             "relay_register_ack.error", "must be absent when registration is accepted"),
      refuse("accepted, duplicate peer", test::wrap(RelayRegisterAck{true, std::nullopt, {peer, peer}}),
             "relay_register_ack.peers", "contains duplicate device identifiers"),
      refuse("refused without error", test::wrap(RelayRegisterAck{false, std::nullopt, {}}), "relay_register_ack.error",
             "is required when registration is rejected"),
      refuse("refused with a peer", test::wrap(RelayRegisterAck{false, test::valid_error_detail(), {peer}}),
             "relay_register_ack.peers", "must be empty when registration is rejected"),
      pass("refused with error", test::wrap(RelayRegisterAck{false, test::valid_error_detail(), {}})),
      pass("sync with 32 peers", test::wrap(RelayPeerSync{peers(32)})),
      refuse("sync with 33 peers", test::wrap(RelayPeerSync{peers(33)}), "relay_peer_sync.peers",
             "exceeds the maximum relay peer count"),
      refuse("sync duplicate", sync_with([](RelayPeerInfo&) {}), "relay_peer_sync.peers",
             "contains duplicate device identifiers"),
      refuse("peer id 31", sync_with([](RelayPeerInfo& p) { p.device_id.resize(31); }), "relay_peer_info.device_id", kLength),
      refuse("peer name empty", sync_with([](RelayPeerInfo& p) { p.display_name.clear(); }), "relay_peer_info.display_name",
             kEmpty),
      refuse("peer name 129", sync_with([](RelayPeerInfo& p) { p.display_name = chars(129); }),
             "relay_peer_info.display_name", kTooLong),
      refuse("peer platform NUL", sync_with([](RelayPeerInfo& p) { p.platform = std::string(1, '\0'); }),
             "relay_peer_info.platform", kPlatform),
      refuse("peer 65 words", sync_with([](RelayPeerInfo& p) { p.capabilities = words(65); }),
             "relay_peer_info.capabilities", "contains too many entries"),
      refuse("peer empty word", sync_with([](RelayPeerInfo& p) { p.capabilities = {""}; }), "relay_peer_info.capabilities",
             "contains an empty or oversized capability"),
      refuse("tunnel request 31", test::wrap(RelayTunnelRequest{filled(31, 1)}), "relay_tunnel_request.target_device_id",
             kLength),
      refuse("token 31", tunnel([](RelayTunnelOffer& t) { t.token.resize(31); }), "relay_tunnel_offer.token", kLength),
      refuse("peer device 0", tunnel([](RelayTunnelOffer& t) { t.peer_device_id.clear(); }),
             "relay_tunnel_offer.peer_device_id", kLength),
      refuse("expiry 0", tunnel([](RelayTunnelOffer& t) { t.expires_in_ms = 0; }), "relay_tunnel_offer.expires_in_ms",
             kExpiry),
      pass("expiry 60,000", tunnel([](RelayTunnelOffer& t) { t.expires_in_ms = 60'000; })),
      refuse("expiry 60,001", tunnel([](RelayTunnelOffer& t) { t.expires_in_ms = 60'001; }),
             "relay_tunnel_offer.expires_in_ms", kExpiry),
      refuse("tunnel id empty", tunnel([](RelayTunnelOffer& t) { t.tunnel_id.clear(); }), "relay_tunnel_offer.tunnel_id",
             kEmpty),
      pass("tunnel id of 16 letters", tunnel([](RelayTunnelOffer& t) { t.tunnel_id = "abcdefghABCDEF09"; })),
      refuse("tunnel id of 17 letters", tunnel([](RelayTunnelOffer& t) { t.tunnel_id = chars(17); }),
             "relay_tunnel_offer.tunnel_id", kTooLong),
      refuse("tunnel id with underscore", tunnel([](RelayTunnelOffer& t) { t.tunnel_id = "t_1"; }),
             "relay_tunnel_offer.tunnel_id", "must be ASCII alphanumeric"),
      refuse("ready token 33", test::wrap(RelayTunnelReady{filled(33, 1), key32(), 1, "a"}), "relay_tunnel_ready.token",
             kLength),
      refuse("ready tunnel id with blank", test::wrap(RelayTunnelReady{key32(), key32(), 1, "a b"}),
             "relay_tunnel_ready.tunnel_id", "must be ASCII alphanumeric"),
      pass("heartbeat at any time", test::wrap(RelayHeartbeat{-5})),
  });
}

// Checks the exact preview of each text, then checks that the validator accepts what the preview
// function produced, so that the two cannot drift apart unnoticed.
TEST(ProtocolTextPreview, Table) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> preview;
  };
  // In the first row the leading blanks go, the two tabs become one blank, and the text ends at
  // the line feed. With 19 letters, a blank and `ab`, the blank would be character 20 and nothing
  // of the word would fit, so both go. Removing the control character leaves two blanks, which
  // merge into one. Literals such as `"\x8f" "b"` are split because a hex escape would otherwise
  // swallow the following letter as another digit.
  const Row rows[] = {
      {"collapses white space, stops at a line break", "  hello\t\tworld \nsecond line", "hello world"},
      {"skips leading line breaks", "\n\nabc", "abc"},
      {"cuts at 20 characters", chars(25), chars(20)},
      {"drops a word with its blank past 20", chars(19) + " ab", chars(19)},
      {"exactly 20 with a blank", chars(9) + " " + chars(10), chars(9) + " " + chars(10)},
      {"bidirectional override alone", "\xe2\x80\xae", std::nullopt},
      {"white space alone", " \t\xc2\xa0\xe3\x80\x80", std::nullopt},
      {"empty", "", std::nullopt},
      {"drops control characters and keeps the blank", "a \x01 b", "a b"},
      {"drops marks between words", "a\xe2\x80\x8f" "b", "ab"},
      {"ends at U+2028", "ab\xe2\x80\xa8" "cd", "ab"},
      {"ends at NEL", "ab\xc2\x85" "cd", "ab"},
      {"multi-byte characters", "gr\xc3\xbc\xc3\x9f" "e", "gr\xc3\xbc\xc3\x9f" "e"},
      {"trailing blanks vanish", "ab   ", "ab"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto preview = make_text_preview(row.text);
    // Compares optionals, so a text with nothing to show must give no preview at all; an empty
    // string would not match.
    EXPECT_EQ(preview, row.preview);
    if (preview) {
      // A preview always passes the offer's preview rule.
      TransferOffer offer{test::key32(), 1, 5, "note.txt", true, *preview, false, 3};
      // One file of 5 bytes with send type 3 is a valid text offer, which leaves the preview as
      // the part under test.
      EXPECT_TRUE(validate_envelope(test::wrap(offer)).ok());
    }
  }
  std::string twenty_wide;
  // 22 characters are two more than the preview keeps, so the cut has to happen within this text.
  for (int i = 0; i < 22; ++i) twenty_wide += "\xe2\x82\xac";  // euro signs, 3 bytes each
  // 20 characters of 3 bytes make 60 bytes. A cut by bytes would give 20 and split a character,
  // since 20 is not a multiple of 3.
  EXPECT_EQ(make_text_preview(twenty_wide)->size(), 60u);
}

}  // namespace
}  // namespace pelvane::protocol
