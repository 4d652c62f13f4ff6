// The UI's side of the shared bridge codec against the engine's: every record the engine encodes
// reads as the UI reads answers and, written into an argument buffer, gives the same bytes back.

#include <pelvane/channels/messenger.hpp>
#include <pelvane/ui/bridge/argument_writer.hpp>
#include <pelvane/ui/bridge/record_mapping.hpp>
#include <pelvane/ui/bridge/records.hpp>
#include <pelvane/ui/models/outcome.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace eng = pelvane::ffi::bridge;
namespace records = pelvane::ui::bridge::records;
using pelvane::ui::bridge::ArgumentWriter;

// Checks that the UI and engine codecs agree byte for byte, and pins the UI's conversions around
// them. A record filled with distinct values goes from the engine's encoder through the UI's
// reading and an argument writer back to the engine's decoder, so a disagreement shows as unequal
// bytes or an unequal record. Damaged copies of a good encoding must fail with a named cause. The
// remaining tests cover buffer growth, the narrowing of records into UI models, and the codes and
// texts drawn from failures. The writer's memory comes from malloc here, and the tests free it
// themselves.
std::uint8_t* test_alloc(std::int32_t n) { return static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(n))); }
// The old size is ignored because realloc keeps track of it. The block may move, so the old
// pointer is dead after a successful call.
std::uint8_t* test_resize(std::uint8_t* p, std::int32_t, std::int32_t n) {
    return static_cast<std::uint8_t*>(std::realloc(p, static_cast<std::size_t>(n)));
}

// The UI's reading of an answer.
template <typename T>
std::optional<T> ui_decode(const std::uint8_t* data, std::size_t size, std::string* failure) {
    return records::decode<T, records::UiReading>(data, size, failure);
}

// Writes one value into a fresh buffer and returns a copy of its bytes. The check on failed() is
// an EXPECT because gtest's ASSERT macros can only be used in functions that return void.
template <typename T>
std::vector<std::uint8_t> ui_encode(const T& value) {
    ArgumentWriter w(test_alloc, test_resize);
    records::write_value(w, value);
    EXPECT_FALSE(w.failed());
    std::vector<std::uint8_t> out(w.data(), w.data() + w.size());
    // The bytes are already copied into `out`, so the malloc'ed buffer can go. Freeing it before
    // the copy would read released memory.
    std::free(w.data());
    return out;
}

// Fills every field with values that differ from field to field (and lists with two entries,
// optionals present), so a field read in the wrong place or order shows.
struct Filler {
    // One counter runs through a whole record, nested records and list entries included, so
    // neighbours get different numbers. A new Filler starts again at 1.
    std::uint64_t n = 1;
    // Odd counts give true, so two bools in a row differ.
    void fill(bool& v) { v = (n++ % 2) == 1; }
    void fill(std::uint8_t& v) { v = static_cast<std::uint8_t>(n++); }
    // Values from 1001 up need both bytes, so a field read as a single byte would not match.
    void fill(std::uint16_t& v) { v = static_cast<std::uint16_t>(1000 + n++); }
    void fill(std::int32_t& v) { v = -static_cast<std::int32_t>(n++); }
    // 70001 and up does not fit in 16 bits, which exposes a field carried too narrowly.
    void fill(std::uint32_t& v) { v = static_cast<std::uint32_t>(70000 + n++); }
    // The top bit is set, so the value lies above the signed 64-bit range and shows any signed
    // treatment on the way.
    void fill(std::uint64_t& v) { v = (std::uint64_t{1} << 63) + n++; }
    // The é takes two bytes in UTF-8: "text é 1" has 8 characters but 9 bytes, so a length counted
    // in characters would break the layout.
    void fill(std::string& v) { v = "text é " + std::to_string(n++); }
    template <eng::BridgeEnum E>
    void fill(E& v) {
        // The remainder keeps the position below the enumeration's count; with three values,
        // counter 5 gives position 2.
        v = static_cast<E>(static_cast<std::int32_t>(n++ % eng::EnumInfo<E>::count));
    }
    template <typename T>
    void fill(std::vector<T>& v) {
        // Two entries rather than one, so that the step from one element to the next is exercised
        // too.
        v.resize(2);
        for (auto& item : v) fill(item);
    }
    template <typename T>
    void fill(std::optional<T>& v) {
        fill(v.emplace());
    }
// The field's kind is ignored: overload resolution picks the filler from the member's real type.
// Calls come in the order of the record list, and so do the numbers.
#define PELVANE_FILL_FIELD(kind, name) fill(v.name);
#define PELVANE_FILL_RECORD(Name, fields) \
    void fill(eng::Name& v) { fields }
    // Generates one overload per record. The templates above can call these although they come
    // later, because member function bodies see the whole class.
    PELVANE_BRIDGE_RECORDS(PELVANE_FILL_RECORD, PELVANE_FILL_FIELD)
#undef PELVANE_FILL_RECORD
#undef PELVANE_FILL_FIELD
};

TEST(BridgeCodecPair, EveryRecordCrossesBothWays) {
    // Counts the records the macro expands to, so that a list that shrank or expanded to nothing
    // cannot pass unnoticed.
    int crossed = 0;
#define PELVANE_PAIR_FIELD(kind, name)
#define PELVANE_PAIR_RECORD(Name, fields)                                                        \
    {                                                                                            \
        SCOPED_TRACE(#Name);                                                                     \
        ++crossed;                                                                               \
        eng::Name original{};                                                                    \
        Filler().fill(original);                                                                 \
        const auto engine_bytes = eng::encode(original);                                         \
        std::string failure;                                                                     \
        auto ui = ui_decode<records::Name>(engine_bytes.data(), engine_bytes.size(), &failure); \
        ASSERT_TRUE(ui.has_value()) << failure;                                                  \
        const auto ui_bytes = ui_encode(*ui);                                                    \
        EXPECT_EQ(ui_bytes, engine_bytes);                                                       \
        auto back = eng::decode<eng::Name>(ui_bytes, &failure);                                  \
        ASSERT_TRUE(back.has_value()) << failure;                                                \
        EXPECT_TRUE(*back == original);                                                          \
    }
    // Each record gets its own block in this one function, so a failed ASSERT ends the test there
    // and later records are not tried.
    PELVANE_BRIDGE_RECORDS(PELVANE_PAIR_RECORD, PELVANE_PAIR_FIELD)
#undef PELVANE_PAIR_RECORD
#undef PELVANE_PAIR_FIELD
    EXPECT_GE(crossed, 25);
    // Both sides carry their own copy of this constant, and the two must stay equal.
    EXPECT_EQ(records::kContentHash, eng::kContentHash);
}

TEST(BridgeCodecPair, MalformedAnswersFail) {
    eng::DashboardSnapshot snapshot{};
    // The damaged inputs start from a valid, fully filled encoding, so each case fails for its own
    // damage alone.
    Filler().fill(snapshot);
    const auto bytes = eng::encode(snapshot);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* failure;
    };
    // One byte short and one byte too many: the decoder has to consume the input exactly.
    std::vector<std::uint8_t> truncated(bytes.begin(), bytes.end() - 1);
    std::vector<std::uint8_t> trailing = bytes;
    trailing.push_back(0);
    // The discovery status follows the 8-byte revision.
    std::vector<std::uint8_t> unknown_status = bytes;
    // The first position past the known ones, as the expected message below says. It is copied
    // over the four status bytes at offset 8.
    const std::int32_t position = 4;
    std::memcpy(unknown_status.data() + 8, &position, 4);
    std::vector<std::uint8_t> negative_count = bytes;
    const std::int32_t negative = -1;
    // Offset 12 is 8 bytes of revision plus 4 of status, where the next field's length begins. The
    // decoder must refuse -1 before using it as a size.
    std::memcpy(negative_count.data() + 12, &negative, 4);
    const Case cases[] = {
        {"truncated", truncated, "runs past the end"},
        {"trailing byte", trailing, "bytes left"},
        {"unknown enumeration position", unknown_status, "unknown DiscoveryStatus position 4"},
        {"negative count", negative_count, "negative length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string failure;
        EXPECT_FALSE(ui_decode<records::DashboardSnapshot>(c.bytes.data(), c.bytes.size(), &failure));
        // Matches only a part of the message, so its wording may change around the named cause.
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
    }
    // A length of 2, lowest byte first, then 0xc3 0x28. 0xc3 opens a two-byte sequence, but 0x28
    // is not a continuation byte, so the length is right and the text is not.
    const std::uint8_t bad_utf8[] = {2, 0, 0, 0, 0xc3, 0x28};
    std::string failure;
    EXPECT_FALSE(ui_decode<std::string>(bad_utf8, sizeof bad_utf8, &failure));
    EXPECT_NE(failure.find("UTF-8"), std::string::npos);
}

struct Tracked {
    // Static because the allocation functions are static too and have no object to record into. It
    // holds the requested sizes in call order.
    static inline std::vector<std::int32_t> sizes;
    static std::uint8_t* alloc(std::int32_t n) {
        sizes.push_back(n);
        return test_alloc(n);
    }
    static std::uint8_t* resize(std::uint8_t* p, std::int32_t old_size, std::int32_t n) {
        sizes.push_back(n);
        return test_resize(p, old_size, n);
    }
};

TEST(BridgeCodecPair, ArgumentsGrowFromEightBytes) {
    ArgumentWriter w(Tracked::alloc, Tracked::resize);
    // Four length bytes plus 5 characters make 9. The second string's length then ends at 13,
    // still within 16; its 100 characters need 113, past the doubled 32, so exactly 113 is
    // requested.
    records::write_value(w, std::string(5, 'x'));    // 9 bytes: 8 -> 16
    records::write_value(w, std::string(100, 'y'));  // 113 bytes: 16 -> 113 (more than double)
    EXPECT_EQ(Tracked::sizes, (std::vector<std::int32_t>{8, 16, 113}));
    EXPECT_EQ(w.size(), 113);
    std::free(w.data());
}

TEST(RecordMapping, NarrowsAndKeepsOptionals) {
    records::DashboardSnapshot s{};
    // The model's revision is signed, so the largest unsigned value must stop at the signed
    // maximum instead of wrapping to -1.
    s.revision = std::numeric_limits<std::uint64_t>::max();
    records::TransferTask t{};
    t.transfer_id = "outgoing-1";
    t.total_bytes = 10;
    // More transferred than the total: 20 of 10 must come out as progress 1.0, not 2.0.
    t.transferred_bytes = 20;
    t.status = records::TransferTaskStatus::completed;
    t.error_code = "recovery.source_locator_missing";
    s.transfers.push_back(t);
    // push_back stored a copy, so `t` can be changed into the second task without touching the
    // first.
    t.transfer_id = "outgoing-2";
    // A total of 0 leaves nothing to divide by, so the model reports no progress rather than 0,
    // and progressValue() is null.
    t.total_bytes = 0;
    t.transferred_bytes = 0;
    t.status = records::TransferTaskStatus::transferring;
    t.error_code = "clipboard.peer_unsupported";
    s.transfers.push_back(t);
    const auto m = pelvane::ui::bridge::mapSnapshot(s);
    EXPECT_EQ(m.revision, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(m.transfers[0].progress(), 1.0);
    // Both error codes rule out a retry, but only the missing source locator asks for the source
    // to be chosen again.
    EXPECT_TRUE(m.transfers[0].requiresSourceReselection());
    EXPECT_TRUE(m.transfers[0].isNonRetryable());
    EXPECT_FALSE(m.transfers[1].progress());
    EXPECT_FALSE(m.transfers[1].requiresSourceReselection());
    EXPECT_TRUE(m.transfers[1].isNonRetryable());
    EXPECT_FALSE(m.transfers[0].textPreview);
    EXPECT_FALSE(m.transfers[0].progressValue().isNull());
    EXPECT_TRUE(m.transfers[1].progressValue().isNull());
}

TEST(SafeDiagnosticCode, FirstRuleThatApplies) {
    using pelvane::ui::Failure;
    struct Case {
        const char* name;
        Failure failure;
        const char* code;
    };
    // A start-up step's code passes through unchanged, and a missing handler has a fixed code. In
    // a host code, every character outside the permitted set becomes one underscore: "/é!" gives
    // three, so é counts once. Engine text is searched for a code inside it; "relay.broken" has
    // the shape of one but not a recognised area, so it falls back to startup.unexpected.
    const Case cases[] = {
        {"start-up step", Failure::startupStep("dashboard.x"), "dashboard.x"},
        {"missing handler", Failure{Failure::Kind::hostMissing, "m", {}, {}}, "native.missing_plugin"},
        {"host code made safe", Failure{Failure::Kind::host, "m", "bad code/é!", {}}, "native.bad_code___"},
        {"engine text", Failure{Failure::Kind::engine, "failed: dashboard.invalid_configuration (support)", {}, {}},
         "dashboard.invalid_configuration"},
        {"state error", Failure::stateError("receive_directory_unavailable"), "startup.unexpected"},
        {"other area word", Failure{Failure::Kind::engine, "relay.broken", {}, {}}, "startup.unexpected"},
    };
    for (const auto& c : cases) EXPECT_EQ(pelvane::ui::safeDiagnosticCode(c.failure), c.code) << c.name;
}

// A failure's text form is what its source said, in this system's words.
TEST(FailureText, KeepsTheSourcesOwnWords) {
    using pelvane::ui::Failure;
    using Response = pelvane::channels::MethodResponse;
    struct Case {
        const char* name;
        Failure failure;
        const char* text;
    };
    // Bridge, engine and stream messages come through word for word; only start-up and host
    // failures get a prefix. A default-constructed response counts as having no handler, so
    // hostFailure gives it the "no host handler" text.
    const Case cases[] = {
        {"bridge not bound", Failure{Failure::Kind::notInitialized, "the bridge has not been initialised", {}, {}},
         "the bridge has not been initialised"},
        {"engine error text", Failure{Failure::Kind::engine, "dashboard.not_initialized", {}, {}},
         "dashboard.not_initialized"},
        {"reply port closed", Failure{Failure::Kind::streamClosed, "stream closed", {}, {}}, "stream closed"},
        {"start-up step", Failure::startupStep("storage.locked"), "engine start-up failed: storage.locked"},
        {"host error", pelvane::ui::hostFailure(Response{Response::Kind::error, {}, "denied", "no access", {}}),
         "host error denied: no access"},
        {"no host handler", pelvane::ui::hostFailure(Response{}),
         "no host handler: No implementation found for the method"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.failure.describe().toStdString(), c.text) << c.name;
}

}  // namespace
