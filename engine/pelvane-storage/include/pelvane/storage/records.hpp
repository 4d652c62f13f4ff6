#pragma once
// Stored enumerations and the row records that repository operations write and read.
// Ids are fixed-size arrays: transfer, session and file ids 16 bytes; device ids, public
// keys and BLAKE3 digests 32 bytes. Times are milliseconds since the Unix epoch.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/base/bytes.hpp"

namespace pelvane::storage {

using Id16 = std::array<std::uint8_t, 16>;
using Id32 = std::array<std::uint8_t, 32>;

// Numbered as stored in the CHECK lists (draft 0 .. failed 11).
enum class TransferState : std::uint8_t {
  draft,
  offering,
  awaiting_acceptance,
  preparing,
  transferring,
  paused,
  waiting_for_peer,
  verifying,
  cancelling,
  completed,
  cancelled,
  failed,
};
inline constexpr int kTransferStateCount = 12;

enum class FileState : std::uint8_t {
  pending,
  transferring,
  verifying,
  completed,
  source_changed,
  checksum_failed,
  skipped,
  failed,
};

enum class TrustState : std::uint8_t { unknown, verified, blocked };
enum class TransferDirection : std::uint8_t { send, receive };
enum class PauseReason : std::uint8_t {
  user_requested,
  system_background_expired,
  platform_service_stopped,
  recovery_required,
};
enum class ManualDeviceOrigin : std::uint8_t { added, reverse };

// The user's command to control_transfer_transition.
enum class TransferTransition : std::uint8_t { pause = 0, resume = 1, cancel = 2, retry = 3 };

std::string_view to_text(TransferState value);
std::string_view to_text(FileState value);
std::string_view to_text(TrustState value);
std::string_view to_text(TransferDirection value);
std::string_view to_text(PauseReason value);
std::string_view to_text(ManualDeviceOrigin value);

// Exact, case-sensitive, whole-text comparison; nullopt when the text names no value.
std::optional<TransferState> parse_transfer_state(std::string_view text);
std::optional<FileState> parse_file_state(std::string_view text);
std::optional<TrustState> parse_trust_state(std::string_view text);
std::optional<TransferDirection> parse_transfer_direction(std::string_view text);
std::optional<PauseReason> parse_pause_reason(std::string_view text);
std::optional<ManualDeviceOrigin> parse_manual_device_origin(std::string_view text);

// What insert_transfer binds; verified_bytes 0, no error code, no pause reason,
// elapsed 0 and updated_at = created_at are fixed by the insert.
struct NewTransfer {
  Id16 transfer_id{};
  Id16 session_id{};
  TransferDirection direction = TransferDirection::send;
  Id32 peer_device_id{};
  std::string peer_device_name;
  TransferState state = TransferState::draft;
  Digest manifest_hash{};
  std::uint64_t total_bytes = 0;
  std::optional<std::string> destination_root;
  std::int64_t created_at = 0;
  bool is_text = false;
  std::optional<std::string> text_preview;
  bool is_clipboard = false;
  std::optional<std::uint8_t> send_type;  // SendContentType 0..4
};

// One `transfers` row (21 columns, in column order).
struct TransferRow {
  Id16 transfer_id{};
  Id16 session_id{};
  TransferDirection direction = TransferDirection::send;
  Id32 peer_device_id{};
  std::string peer_device_name;
  TransferState state = TransferState::draft;
  Digest manifest_hash{};
  std::uint64_t total_bytes = 0;
  std::uint64_t verified_bytes = 0;
  std::optional<std::string> destination_root;
  std::optional<std::string> error_code;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::uint64_t elapsed_millis = 0;
  std::optional<PauseReason> pause_reason;
  bool is_text = false;
  std::optional<std::string> text_preview;
  bool is_clipboard = false;
  std::optional<std::uint8_t> send_type;
  std::optional<std::uint64_t> moved_bytes;  // crossed the network within elapsed_millis
  std::uint64_t skipped_count = 0;           // files the receiver already had
};

// One `transfer_files` row as listed for a transfer (without the final fingerprint).
struct TransferFileRow {
  Id16 file_id{};
  std::string relative_path;
  std::optional<Bytes> source_locator;
  std::optional<std::string> temp_path;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<Digest> expected_hash;
  std::optional<Digest> actual_hash;
  FileState state = FileState::pending;
  bool replace_existing = false;
};

// A transfer's files as its record shows them: the number of top-level names (the part of a
// relative path before its first "/") and the top-level name of its first file by file id
// (empty without files).
struct TransferFilesSummary {
  std::uint64_t top_level_count = 0;
  std::string first_top_level_name;
};

// The part of a file row that the resume look-up compares.
struct ResumeFileRow {
  Id16 file_id{};
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  std::optional<Digest> expected_hash;
  std::string relative_path;
  bool replace_existing = false;
  FileState state = FileState::pending;
  std::optional<std::string> temp_path;
};

// Bytes [start_offset, end_offset) of a file, verified by checkpoint `checkpoint_generation`.
struct VerifiedRange {
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::uint64_t checkpoint_generation = 0;
  friend bool operator==(const VerifiedRange&, const VerifiedRange&) = default;
};

// A range given to commit_checkpoint: bytes [start_offset, end_offset).
struct ByteRange {
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
};

// One file of a peer's resume request (the values of the wire's ResumeFile).
struct ResumeFile {
  Id16 file_id{};
  std::uint64_t size = 0;
  std::int64_t modified_time_ms = 0;
  std::optional<Digest> content_hash;
};

struct StoredResumeFile {
  std::string relative_path;
  std::vector<VerifiedRange> verified_ranges;  // ascending by start
  Id16 file_id{};
  std::uint64_t size = 0;
  std::optional<Digest> expected_hash;
  bool replace_existing = false;
  FileState state = FileState::pending;
  std::optional<std::string> temp_path;  // the part file recorded for it, the only one a resume may reopen
};

// Answer of load_transfer_by_session; files are in the order of the request.
struct StoredResume {
  Id16 transfer_id{};
  Digest manifest_hash{};
  std::vector<StoredResumeFile> files;
};

// What identifies a finished received file on disk.
struct FileFingerprint {
  std::optional<Bytes> final_file_key;  // 1..64 bytes, opaque
  std::uint64_t size = 0;
  std::int64_t final_mtime_ns = 0;
};

// A received file's completion as complete_received_file stores it in one transaction.
struct ReceivedCompletion {
  Digest actual_hash{};
  std::optional<FileFingerprint> fingerprint;
  std::vector<ByteRange> last_ranges;  // not yet checkpointed; may be empty
  std::uint64_t generation = 0;        // of last_ranges
  std::int64_t now = 0;
};

// A running session's progress; the first two values are given together, an absent one of the
// others keeps what is stored.
struct TransferProgress {
  std::uint64_t verified_bytes = 0;
  std::uint64_t elapsed_millis = 0;
  std::optional<std::uint64_t> moved_bytes;
  std::optional<std::uint64_t> skipped_count;
};

struct DeviceRow {
  Id32 device_id{};
  std::string display_name;
  Id32 public_key{};  // Ed25519 public key
  TrustState trust_state = TrustState::unknown;
  std::int64_t last_seen_at = 0;
  std::string last_addresses;
  std::string capabilities;
};

struct ManualDeviceRow {
  Id32 device_id{};
  std::vector<std::string> addresses;  // stored joined by line feeds
  std::string display_name;
  std::string platform;
  ManualDeviceOrigin origin = ManualDeviceOrigin::added;
  std::int64_t last_connected_at = 0;
};

struct SavedRelayRow {
  Id32 relay_device_id{};
  std::string display_name;
  std::vector<std::string> addresses;  // stored joined by line feeds
  std::int64_t last_connected_at = 0;
};

struct RelayServerConfigRow {
  bool enabled = false;
  std::optional<std::uint16_t> fixed_port;  // 1..65535 when present
  std::string join_code;
  std::int64_t updated_at = 0;
};

struct RelayClientRow {
  Id32 device_id{};
  std::string display_name;
  std::string platform;
  std::int64_t authorized_at = 0;
  std::int64_t last_seen_at = 0;
};

struct AutoReceiveRuleRow {
  Id32 device_id{};
  std::string display_name;  // the device's
  bool enabled = false;
  std::uint64_t max_total_bytes = 0;
  std::uint64_t max_entry_count = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

}  // namespace pelvane::storage
