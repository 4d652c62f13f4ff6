/*
 * Dials several candidate addresses of a peer and returns the first connection found to have
 * finished both TCP and TLS. Candidates start in groups of neighbours with the same address scope;
 * the next group starts when an attempt fails or the stagger time runs out. Attempts are child
 * tasks that wake one loop through a shared waker, and the loop handles each result once. Failures
 * collect in a summary that becomes the single error of a lost race, and exits that may leave
 * attempts running stop them first.
 */
#include "pelvane/session/race.hpp"

#include <algorithm>

#include <asio/this_coro.hpp>

#include "pelvane/context/child_tasks.hpp"
#include "pelvane/context/codes.hpp"
#include "pelvane/transport/codes.hpp"

namespace pelvane::ffi {

// Takes its arguments by value, since the task may run on after the caller's statement has ended.
// The index travels with the result.
asio::awaitable<std::pair<std::size_t, transport::TransportResult<transport::SecureConnection>>>
try_connection_candidate(std::size_t index, ConnectionCandidate candidate, transport::ClientConnector connector) {
  auto tcp = co_await transport::connect_tcp(co_await asio::this_coro::executor, candidate,
                                             connector.connect_timeout, transport::ops::tcp_connect);
  if (!tcp) co_return std::pair{index, transport::TransportResult<transport::SecureConnection>(fail(tcp.error()))};
  // A cancel can arrive just as TCP connects; checking here keeps a stopped attempt from starting
  // a TLS handshake.
  if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
    co_return std::pair{index, transport::TransportResult<transport::SecureConnection>(
                                   fail(transport::TransportError::closed()))};
  }
  co_return std::pair{index, co_await transport::connect_tls(std::move(tcp).value(), connector)};
}

namespace {

using DialAttempt = detail::TaskState<std::pair<std::size_t, transport::TransportResult<transport::SecureConnection>>>;

// What the race learns from its failed attempts.
class FailureSummary {
 public:
  // Slots are addressed by candidate index, so the report follows candidate order and not the
  // order of failure.
  explicit FailureSummary(std::size_t raced) : m_causes(raced), m_details(raced), m_raced(raced) {}

  void add(std::size_t index, const ConnectionCandidate& candidate, const transport::TransportError& error) {
    using Kind = transport::TransportErrorKind;
    if (error.kind == Kind::TlsHandshake) m_tls_seen = true;
    if (error.kind == Kind::Io && error.io.kind == IoErrorKind::ConnectionRefused) m_refused_seen = true;
    // Only timeouts of the TCP connect count; one in a later step means the address did answer.
    if (error.kind == Kind::Timeout && error.operation == transport::ops::tcp_connect) ++m_connect_timeouts;
    const std::string position = std::to_string(index + 1);
    m_causes[index] = "c" + position + "=" + transport::transport_failure_reason(error);
    m_details[index] = "Candidate " + position + " (" + (candidate.is_v4() ? "IPv4" : "IPv6") +
                       "): " + transport::format_transport_error(error);
  }

  ConnectFailure build() const {
    ConnectFailure out;
    // One TLS failure outweighs all other causes, because it shows that a candidate was reached.
    out.failure = m_tls_seen ? engine_failure("tls_handshake", transport::codes::tls_handshake)
                             : engine_failure("connection", codes::peer_unreachable);
    std::string details;
    std::string causes;
    for (std::size_t i = 0; i < m_raced; ++i) {
      if (!m_details[i].empty()) details += "\n" + m_details[i];
      if (!m_causes[i].empty()) causes += (causes.empty() ? "" : ",") + m_causes[i];
    }
    out.failure.message = details.empty() ? "No connection candidates were available for this peer."
                                          : "All " + std::to_string(m_raced) + " connection candidate(s) failed." +
                                                details;
    out.causes = causes.empty() ? "none" : causes;
    // Without the check for zero, an empty race would compare 0 with 0 and count as timed out.
    out.all_timed_out = m_raced > 0 && m_connect_timeouts == m_raced;
    // With three candidates, one refusal and two timeouts give true, and so do three connect
    // timeouts; a TLS failure among them gives false.
    out.route_refused = !m_tls_seen && (m_refused_seen || out.all_timed_out);
    return out;
  }

 private:
  std::vector<std::string> m_causes;
  std::vector<std::string> m_details;
  std::size_t m_raced;
  bool m_tls_seen = false;
  bool m_refused_seen = false;
  std::size_t m_connect_timeouts = 0;
};

}  // namespace

asio::awaitable<Result<transport::SecureConnection, ConnectFailure>> race_connection_candidates(
    transport::ClientConnector connector, std::vector<ConnectionCandidate> candidates) {
  // Cuts from the end, so the order of the list decides which candidates are tried at all.
  if (candidates.size() > kMaxRacedCandidates) candidates.resize(kMaxRacedCandidates);
  const std::size_t raced = candidates.size();
  FailureSummary summary(raced);
  if (raced == 0) co_return fail(summary.build());

  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<detail::Waker>(executor);
  std::vector<std::shared_ptr<DialAttempt>> attempts;
  std::vector<bool> handled;
  std::optional<transport::SteadyTime> group_deadline;
  auto stop_all = [&] {
    for (auto& attempt : attempts) detail::stop_task(*attempt);
  };
  // Needs at least one unstarted candidate, as the first attempt is spawned without a check. Only
  // neighbours are grouped: scopes A, A, B, A start as {0, 1}, {2}, {3}.
  auto start_group = [&] {
    const auto scope = classify_address_scope(candidates[attempts.size()]);
    do {
      const std::size_t index = attempts.size();
      attempts.push_back(detail::spawn_task(executor, try_connection_candidate(index, candidates[index], connector),
                                            waker));
      handled.push_back(false);
    } while (attempts.size() < raced && classify_address_scope(candidates[attempts.size()]) == scope);
    // Each group restarts the stagger, also when a failure brought it forward.
    group_deadline = transport::deadline_after(transport::Duration::from_millis(kGroupStagger.count()));
  };

  start_group();
  for (;;) {
    // A finished attempt is handled before a group whose turn has come.
    std::optional<std::size_t> finished;
    // If several attempts have ended by the same wake-up, the lowest index is handled first.
    for (std::size_t i = 0; i < attempts.size() && !finished; ++i) {
      if (attempts[i]->ended && !handled[i]) finished = i;
    }
    if (finished) {
      handled[*finished] = true;
      auto& outcome = attempts[*finished]->outcome;
      if (outcome && outcome->second) {
        auto connection = std::move(outcome->second).value();
        stop_all();
        co_return std::move(connection);
      }
      // An attempt that ended abnormally leaves no trace but still frees its turn.
      if (outcome) summary.add(*finished, candidates[*finished], outcome->second.error());
      // A failure starts the next group at once, even while others of the current group are still
      // dialling.
      if (attempts.size() < raced) start_group();
      continue;
    }
    const bool all_started = attempts.size() == raced;
    if (all_started && std::find(handled.begin(), handled.end(), false) == handled.end()) {
      co_return fail(summary.build());
    }
    if (!all_started && group_deadline && std::chrono::steady_clock::now() >= *group_deadline) {
      start_group();
      continue;
    }
    // Once all attempts are started there is no deadline left, so only a finished attempt or a
    // cancel ends the wait.
    auto wake = co_await waker->wait(all_started ? std::nullopt : group_deadline);
    if (wake == detail::Waker::Wake::cancelled || detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
      stop_all();
      co_return fail(summary.build());
    }
  }
}

}  // namespace pelvane::ffi
