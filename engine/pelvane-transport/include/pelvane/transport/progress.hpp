#pragma once
// Progress bookkeeping of the payload hooks: which slice reports publish. The publications
// themselves (dashboard and transfer details) belong to the sessions; these records only
// decide when they are due. Owned by the session task; no lock.

#include <cstdint>
#include <optional>

namespace pelvane::transport {

inline constexpr std::int64_t kProgressPublishIntervalMs = 125;
inline constexpr std::int64_t kDetailsPublishIntervalMs = 250;

// A resumed send: target, acknowledged and sent byte counts, last publication time.
struct ResumeProgressRecord {
  std::uint64_t target = 0;
  std::uint64_t acknowledged = 0;
  std::uint64_t sent = 0;
  std::optional<std::int64_t> last_publish_ms;

  // Accounts one written slice. True when (acknowledged, sent) is due for publication now;
  // the publication time is then updated.
  bool on_slice(std::uint64_t slice, std::int64_t now_ms);
};

// A receive: the count it started from and the received count.
struct ReceiveProgressRecord {
  std::uint64_t start = 0;
  std::uint64_t received = 0;
  std::optional<std::int64_t> last_publish_ms;
  std::optional<std::int64_t> last_details_ms;

  struct Due {
    bool publish = false;   // mark the transfer transferring with (start, received)
    bool details = false;   // recompute and publish the transfer details
  };
  // Accounts one read slice; details are considered only while details_watched.
  Due on_slice(std::uint64_t slice, std::int64_t now_ms, bool details_watched);
};

}  // namespace pelvane::transport
