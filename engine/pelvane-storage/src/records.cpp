/*
 * Converts the record enums to the words kept in the database and back. Each enum has one table of
 * names, and an enumerator's numeric value is its index there, so both directions read the same
 * table and can't drift apart. Unknown text parses to an empty optional, and a value beyond the
 * table gives an empty string.
 */
#include "pelvane/storage/records.hpp"

#include <array>

namespace pelvane::storage {

namespace {

// The order must match the enumerators of TransferState, and the same holds for the tables below.
// Moving or inserting a word changes the meaning of rows already stored. The stated size must
// match too, since missing words would become empty entries that match empty text.
constexpr std::array<std::string_view, 12> kTransferStates = {
    "draft",          "offering",         "awaiting_acceptance", "preparing",
    "transferring",   "paused",           "waiting_for_peer",    "verifying",
    "cancelling",     "completed",        "cancelled",           "failed"};
constexpr std::array<std::string_view, 8> kFileStates = {
    "pending",        "transferring",    "verifying", "completed",
    "source_changed", "checksum_failed", "skipped",   "failed"};
constexpr std::array<std::string_view, 3> kTrustStates = {"unknown", "verified", "blocked"};
constexpr std::array<std::string_view, 2> kDirections = {"send", "receive"};
constexpr std::array<std::string_view, 4> kPauseReasons = {
    "user_requested", "system_background_expired", "platform_service_stopped",
    "recovery_required"};
constexpr std::array<std::string_view, 2> kOrigins = {"added", "reverse"};

// Searches for an exact, case-sensitive match. For trust states, "blocked" is found at index 2 and
// becomes the enumerator with value 2.
template <class E, std::size_t N>
std::optional<E> parse(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

template <std::size_t N, class E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) {
  // A negative value would become a very large index here, so the one comparison below covers both
  // ends.
  auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view();
}

}  // namespace

std::string_view to_text(TransferState value) { return name_of(kTransferStates, value); }
std::string_view to_text(FileState value) { return name_of(kFileStates, value); }
std::string_view to_text(TrustState value) { return name_of(kTrustStates, value); }
std::string_view to_text(TransferDirection value) { return name_of(kDirections, value); }
std::string_view to_text(PauseReason value) { return name_of(kPauseReasons, value); }
std::string_view to_text(ManualDeviceOrigin value) { return name_of(kOrigins, value); }

std::optional<TransferState> parse_transfer_state(std::string_view text) {
  return parse<TransferState>(kTransferStates, text);
}
std::optional<FileState> parse_file_state(std::string_view text) {
  return parse<FileState>(kFileStates, text);
}
std::optional<TrustState> parse_trust_state(std::string_view text) {
  return parse<TrustState>(kTrustStates, text);
}
std::optional<TransferDirection> parse_transfer_direction(std::string_view text) {
  return parse<TransferDirection>(kDirections, text);
}
std::optional<PauseReason> parse_pause_reason(std::string_view text) {
  return parse<PauseReason>(kPauseReasons, text);
}
std::optional<ManualDeviceOrigin> parse_manual_device_origin(std::string_view text) {
  return parse<ManualDeviceOrigin>(kOrigins, text);
}

}  // namespace pelvane::storage
