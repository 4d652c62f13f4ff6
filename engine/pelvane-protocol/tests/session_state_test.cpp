// The protocol state table, driven by sequences of envelopes.

#include <gtest/gtest.h>

#include "pelvane/protocol/capabilities.hpp"
#include "pelvane/protocol/session_state.hpp"
#include "test_messages.hpp"

namespace pelvane::protocol {
namespace {

using test::key32;
using test::wrap;

Envelope hello() { return wrap(test::valid_hello()); }
// The digest defaults to 3 here and in begin, end and plan, so messages of one transfer agree
// unless a test passes another digest on purpose.
Envelope offer(std::uint64_t files, std::uint8_t digest = 3) {
  TransferOffer o = test::valid_offer();
  o.file_count = files;
  o.manifest_digest = key32(digest);
  return wrap(o);
}
// A rejection carries an error detail and any other status carries none, so the envelope passes
// validation and the state table decides the outcome.
Envelope decision(DecisionStatus status) {
  std::optional<ErrorDetail> why;
  if (status == DecisionStatus::rejected) why = test::valid_error_detail();
  return wrap(TransferDecision{status, WireConflictPolicy::ask, why});
}
Envelope begin(std::uint64_t n, std::uint8_t digest = 3) { return wrap(ManifestBegin{key32(digest), n}); }
Envelope entry() { return wrap(ManifestEntry{test::valid_file_entry()}); }
Envelope end(std::uint64_t n, std::uint8_t digest = 3) { return wrap(ManifestEnd{key32(digest), n}); }
// The bitmap holds one bit per entry, rounded up to whole bytes: 2 entries need (2 + 7) / 8 = 1
// byte and 9 entries need 2. All bits are zero.
Envelope plan(std::uint64_t n, std::uint8_t digest = 3) { return wrap(ReceivePlan{key32(digest), n, Bytes((n + 7) / 8, 0)}); }
Envelope chunk() { return wrap(ChunkHeader{test::id16(4), 0, 10, key32(5)}); }
Envelope error_detail() { return wrap(test::valid_error_detail()); }
// Relies on valid_envelopes() listing one envelope per type in numeric order starting at 1, so
// type 1 is found at index 0. A changed order there would hand out the wrong message.
Envelope by_type(MessageType type) { return test::valid_envelopes()[static_cast<std::size_t>(type) - 1]; }
// As with a decision, the refused form brings an error detail and the accepted form has none.
Envelope register_ack(bool accepted) {
  if (accepted) return wrap(RelayRegisterAck{true, std::nullopt, {}});
  return wrap(RelayRegisterAck{false, test::valid_error_detail(), {}});
}

// One envelope to feed in and what must follow. The stage is checked after refused envelopes too,
// so a refusal that moved the session would be noticed.
struct Step {
  Envelope envelope;
  std::optional<ProtocolError> failure;  // none: accepted
  SessionStage stage_after;
};

Step ok(Envelope e, SessionStage after) { return {std::move(e), std::nullopt, after}; }
// The last argument is the stage the session is already in, since a refused envelope must not
// change it.
Step bad(Envelope e, ProtocolError failure, SessionStage stays) { return {std::move(e), std::move(failure), stays}; }
// The stage is passed as text because the error stores the name of the stage. Callers give a
// literal or the result of stage_name().
ProtocolError invalid_state(MessageType type, std::string_view stage) {
  return ProtocolError{error::InvalidState{static_cast<std::int32_t>(type), stage}};
}
const ProtocolError kMismatch{error::ManifestMismatch{}};

// The steps build on each other within one scenario, so each expectation depends on all envelopes
// before it.
struct Scenario {
  const char* name;
  // Copied straight into the session state before the first step. The hello messages in the steps
  // are not used to work it out.
  bool expects_receive_plan;
  std::vector<Step> steps;
};

using S = SessionStage;

// Walks complete conversations, including refused envelopes in the middle, to show that the
// session can go on afterwards. A wrong manifest start, for example, is followed by the right one,
// which must be accepted.
TEST(ProtocolSessionState, Scenarios) {
  // Entry counting shows in two scenarios. After an offer of 3, a fourth entry is refused but
  // still counted, so end(3) fails against 4. When end(3) comes after 2 entries, that refusal
  // leaves the count at 2, so one more entry makes the same end succeed. After a rejected offer,
  // offer(1, 7) replaces the expected count and digest, so begin(3) no longer matches but begin(1,
  // 7) does.
  const std::vector<Scenario> scenarios = {
      {"offer first", false, {bad(offer(3), invalid_state(MessageType::transfer_offer, "awaiting_hello"), S::awaiting_hello)}},
      {"authentication exchange",
       false,
       {ok(hello(), S::ready), ok(hello(), S::ready), ok(by_type(MessageType::auth_challenge), S::ready),
        ok(by_type(MessageType::auth_challenge), S::ready), ok(by_type(MessageType::auth_decision), S::ready),
        ok(by_type(MessageType::auth_decision), S::ready)}},
      {"error detail anywhere",
       false,
       {ok(error_detail(), S::awaiting_hello), ok(hello(), S::ready), ok(offer(3), S::awaiting_decision),
        ok(decision(DecisionStatus::accepted), S::awaiting_manifest), ok(error_detail(), S::awaiting_manifest)}},
      {"whole transfer without plan",
       false,
       {ok(hello(), S::ready), ok(offer(3), S::awaiting_decision), ok(decision(DecisionStatus::accepted), S::awaiting_manifest),
        ok(begin(3), S::receiving_manifest), ok(entry(), S::receiving_manifest), ok(entry(), S::receiving_manifest),
        ok(entry(), S::receiving_manifest), ok(end(3), S::transferring), ok(chunk(), S::transferring),
        ok(by_type(MessageType::chunk_ack), S::transferring), ok(by_type(MessageType::file_commit), S::transferring),
        ok(by_type(MessageType::file_result), S::transferring),
        bad(offer(3), invalid_state(MessageType::transfer_offer, "transferring"), S::transferring)}},
      {"whole transfer with plan",
       true,
       {ok(hello(), S::ready), ok(offer(2), S::awaiting_decision), ok(decision(DecisionStatus::accepted), S::awaiting_manifest),
        ok(begin(2), S::receiving_manifest), ok(entry(), S::receiving_manifest), ok(entry(), S::receiving_manifest),
        ok(end(2), S::awaiting_receive_plan),
        bad(chunk(), invalid_state(MessageType::chunk_header, "awaiting_receive_plan"), S::awaiting_receive_plan),
        bad(plan(2, 9), kMismatch, S::awaiting_receive_plan), bad(plan(3), kMismatch, S::awaiting_receive_plan),
        ok(plan(2), S::transferring)}},
      {"begin count differs",
       false,
       {ok(hello(), S::ready), ok(offer(3), S::awaiting_decision), ok(decision(DecisionStatus::accepted), S::awaiting_manifest),
        bad(begin(2), kMismatch, S::awaiting_manifest), bad(begin(3, 9), kMismatch, S::awaiting_manifest),
        ok(begin(3), S::receiving_manifest)}},
      {"one entry too many",
       false,
       {ok(hello(), S::ready), ok(offer(3), S::awaiting_decision), ok(decision(DecisionStatus::accepted), S::awaiting_manifest),
        ok(begin(3), S::receiving_manifest), ok(entry(), S::receiving_manifest), ok(entry(), S::receiving_manifest),
        ok(entry(), S::receiving_manifest), bad(entry(), kMismatch, S::receiving_manifest),
        // The extra entry was counted, so the end no longer matches either.
        bad(end(3), kMismatch, S::receiving_manifest)}},
      {"end digest or count differs",
       false,
       {ok(hello(), S::ready), ok(offer(3), S::awaiting_decision), ok(decision(DecisionStatus::accepted), S::awaiting_manifest),
        ok(begin(3), S::receiving_manifest), ok(entry(), S::receiving_manifest), ok(entry(), S::receiving_manifest),
        bad(end(3), kMismatch, S::receiving_manifest), ok(entry(), S::receiving_manifest),
        bad(end(3, 9), kMismatch, S::receiving_manifest),
        bad(chunk(), invalid_state(MessageType::chunk_header, "receiving_manifest"), S::receiving_manifest),
        ok(end(3), S::transferring)}},
      {"refused offer, then another",
       false,
       {ok(hello(), S::ready), ok(offer(3), S::awaiting_decision), ok(decision(DecisionStatus::rejected), S::ready),
        ok(offer(1, 7), S::awaiting_decision), ok(decision(DecisionStatus::accepted), S::awaiting_manifest),
        bad(begin(3), kMismatch, S::awaiting_manifest), ok(begin(1, 7), S::receiving_manifest)}},
      {"resume",
       false,
       {ok(hello(), S::ready), ok(by_type(MessageType::resume_query), S::awaiting_resume_map),
        bad(chunk(), invalid_state(MessageType::chunk_header, "awaiting_resume_map"), S::awaiting_resume_map),
        ok(by_type(MessageType::resume_map), S::transferring), ok(chunk(), S::transferring)}},
      {"relay registration refused, then accepted",
       false,
       {ok(hello(), S::ready),
        bad(by_type(MessageType::relay_heartbeat), invalid_state(MessageType::relay_heartbeat, "ready"), S::ready),
        ok(by_type(MessageType::relay_register), S::relay_registering),
        bad(by_type(MessageType::relay_heartbeat), invalid_state(MessageType::relay_heartbeat, "relay_registering"),
            S::relay_registering),
        ok(register_ack(false), S::ready), ok(by_type(MessageType::relay_register), S::relay_registering),
        ok(register_ack(true), S::relay_active), ok(by_type(MessageType::relay_peer_sync), S::relay_active),
        ok(by_type(MessageType::relay_tunnel_request), S::relay_active),
        ok(by_type(MessageType::relay_tunnel_ready), S::relay_active),
        ok(by_type(MessageType::relay_tunnel_offer), S::relay_active),
        ok(by_type(MessageType::relay_heartbeat), S::relay_active), ok(by_type(MessageType::relay_register), S::relay_active),
        ok(error_detail(), S::relay_active),
        bad(offer(1), invalid_state(MessageType::transfer_offer, "relay_active"), S::relay_active)}},
      {"invalid envelope reports validation, not state",
       false,
       {bad(wrap(ManifestBegin{key32(), 100'001}), invalid_field("manifest_begin.entry_count", "exceeds the manifest entry limit"),
            S::awaiting_hello),
        ok(hello(), S::ready)}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    // A new state for each scenario keeps counts, digests and stages from leaking into the next
    // one.
    SessionState state;
    // Decides where a matching manifest end leads: to awaiting_receive_plan when set, otherwise
    // straight to transferring.
    state.expects_receive_plan = scenario.expects_receive_plan;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i << " " << message_type_name(step.envelope.message_type));
      auto result = advance_session_state(state, step.envelope);
      if (step.failure) {
        // Fatal on purpose: error() needs a failed result, and the remaining steps would start
        // from a state the scenario does not describe.
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), *step.failure) << result.error().to_string();
      } else {
        ASSERT_TRUE(result.ok()) << result.error().to_string();
      }
      // Comparing names instead of enumeration values makes a failure print readable stages.
      EXPECT_EQ(stage_name(state.stage), stage_name(step.stage_after));
    }
  }
}

// Covers the pairs that must be refused. Ten stages times 22 types, leaving out error details,
// make 220 pairs; 24 are listed as accepted, so 196 refusals are checked.
TEST(ProtocolSessionState, EveryStageRefusesWhatItDoesNotList) {
  // allowed[stage] = the payload types accepted there (ErrorDetail everywhere).
  const std::vector<std::pair<SessionStage, std::vector<MessageType>>> table = {
      {S::awaiting_hello, {MessageType::hello}},
      {S::ready,
       {MessageType::hello, MessageType::auth_challenge, MessageType::auth_decision, MessageType::transfer_offer,
        MessageType::resume_query, MessageType::relay_register}},
      {S::awaiting_resume_map, {MessageType::resume_map}},
      {S::awaiting_decision, {MessageType::transfer_decision}},
      {S::awaiting_manifest, {MessageType::manifest_begin}},
      {S::receiving_manifest, {MessageType::manifest_entry, MessageType::manifest_end}},
      {S::awaiting_receive_plan, {MessageType::receive_plan}},
      {S::transferring, {MessageType::chunk_header, MessageType::chunk_ack, MessageType::file_commit, MessageType::file_result}},
      {S::relay_registering, {MessageType::relay_register_ack}},
      {S::relay_active,
       {MessageType::relay_register, MessageType::relay_peer_sync, MessageType::relay_tunnel_request,
        MessageType::relay_tunnel_ready, MessageType::relay_tunnel_offer, MessageType::relay_heartbeat}},
  };
  for (const auto& [stage, allowed] : table) {
    for (int t = 1; t <= 23; ++t) {
      auto type = static_cast<MessageType>(t);
      // Error details are accepted in each stage, so they would fail the refusal check below.
      if (type == MessageType::error_detail) continue;
      bool listed = std::find(allowed.begin(), allowed.end(), type) != allowed.end();
      if (listed) continue;  // the scenarios cover the transitions themselves
      SCOPED_TRACE(testing::Message() << stage_name(stage) << " + " << message_type_name(type));
      SessionState state;
      // Sets the stage directly instead of reaching it through messages. This is enough because a
      // refused type should be turned away by the stage alone.
      state.stage = stage;
      // Taken after the stage is set, so the comparison at the end covers the whole state and not
      // just its stage.
      SessionState before = state;
      auto result = advance_session_state(state, by_type(type));
      ASSERT_FALSE(result.ok());
      // by_type() supplies valid envelopes, so the refusal must name the type and the stage and
      // cannot be a validation error.
      EXPECT_EQ(result.error(), invalid_state(type, stage_name(stage)));
      // A refusal here must leave nothing behind. This differs from a surplus manifest entry,
      // which has an accepted type and is counted although it is refused.
      EXPECT_EQ(state, before);
    }
  }
}

TEST(ProtocolSessionState, ReceivePlanCapabilitySetsTheFlag) {
  SessionState state;
  Hello peer = test::valid_hello();
  peer.capabilities = {"tls", "clipboard-v1"};
  // The form that takes the state also stores its answer there, while the one-argument form used
  // further down just reports it.
  EXPECT_FALSE(has_receive_plan_capability(peer, state));
  // The flag was false to begin with, so this shows that a hello without the capability does not
  // turn it on.
  EXPECT_FALSE(state.expects_receive_plan);
  EXPECT_TRUE(has_clipboard_capability(peer));
  EXPECT_FALSE(has_relay_capability(peer));
  // The capitalised name must not match, while the relay name beside it must, so one unknown entry
  // does not hide a known one.
  peer.capabilities = {"Receive-Plan-v1", "relay-v1"};  // case matters
  EXPECT_FALSE(has_receive_plan_capability(peer));
  EXPECT_TRUE(has_relay_capability(peer));
  peer.capabilities = {"receive-plan-v1"};
  EXPECT_TRUE(has_receive_plan_capability(peer, state));
  // The stored flag is what later makes the session wait for a receive plan after the manifest
  // end, so it has to follow the returned answer.
  EXPECT_TRUE(state.expects_receive_plan);
}

}  // namespace
}  // namespace pelvane::protocol
