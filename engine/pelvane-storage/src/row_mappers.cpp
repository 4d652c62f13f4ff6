/*
 * Turns the current row of a stepped Statement into a typed record, or into an error naming the
 * first column whose value doesn't fit. The row mappers wrap the row in a RowReader, read columns
 * by position and look at failed() once before handing the record out. Refused columns yield
 * placeholder values meanwhile, so a record counts only after that check. The mappers do not step,
 * so the caller must already be on a row; single_integer steps its own statement.
 */
#include "row_mappers.hpp"

#include <cstring>

namespace pelvane::storage::detail {

namespace {

// Reads columns by position; remembers the first refused column and then answers
// defaults, so a mapper reads its whole row and checks failed() once.
class RowReader {
 public:
  // Keeps only a reference, so the Statement must outlive the reader and stay on the same row
  // while it reads.
  explicit RowReader(const Statement& row) : m_row(row) {}

  bool failed() const { return m_error.has_value(); }
  StorageError error() const { return *m_error; }

  // Demands the INTEGER storage class instead of letting SQLite convert, so a text '12' or a NULL
  // is refused rather than read as 12 or 0.
  std::int64_t i64(int index, std::string_view column) {
    if (!expect(index, SQLITE_INTEGER, column)) return 0;
    return m_row.column_int(index);
  }

  // SQLite integers are signed 64-bit, so the range here is 0 to 9223372036854775807. A stored -1
  // is refused instead of wrapping to a huge count.
  std::uint64_t u64(int index, std::string_view column) {
    std::int64_t value = i64(index, column);
    if (value < 0) {
      refuse(column);
      return 0;
    }
    return static_cast<std::uint64_t>(value);
  }

  bool flag(int index, std::string_view column) { return i64(index, column) != 0; }

  std::string text(int index, std::string_view column) {
    if (!expect(index, SQLITE_TEXT, column)) return {};
    auto value = m_row.column_text(index);
    if (!value) {
      refuse(column);
      return {};
    }
    return std::move(*value);
  }

  std::optional<std::string> optional_text(int index, std::string_view column) {
    if (is_null(index)) return std::nullopt;
    return text(index, column);
  }

  Bytes blob(int index, std::string_view column) {
    if (!expect(index, SQLITE_BLOB, column)) return {};
    return m_row.column_blob(index);
  }

  // Keeps NULL apart from a zero-length blob, a difference column_blob alone cannot show because
  // it returns empty Bytes for both.
  std::optional<Bytes> optional_blob(int index, std::string_view column) {
    if (is_null(index)) return std::nullopt;
    return blob(index, column);
  }

  // The blob must hold exactly N bytes: for N = 32, a blob of 31 or 33 is refused, not padded or
  // cut.
  template <std::size_t N>
  std::array<std::uint8_t, N> fixed(int index, std::string_view column) {
    std::array<std::uint8_t, N> out{};
    Bytes bytes = blob(index, column);
    if (failed()) return out;
    if (bytes.size() != N) {
      refuse(column);
      return out;
    }
    std::memcpy(out.data(), bytes.data(), N);
    return out;
  }

  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> optional_fixed(int index, std::string_view column) {
    if (is_null(index)) return std::nullopt;
    return fixed<N>(index, column);
  }

  // The caller names E because it cannot be deduced. The result of parse must test false for an
  // unknown name and otherwise dereference to an E.
  template <class E, class Parse>
  E enumeration(int index, std::string_view column, Parse parse) {
    std::string name = text(index, column);
    if (failed()) return E{};
    auto value = parse(name);
    if (!value) {
      refuse(column);
      return E{};
    }
    return *value;
  }

  // The first refusal wins, so the error names the earliest bad column in reading order. Mappers
  // may call this directly for limits a storage class cannot express, as with send_type.
  void refuse(std::string_view column) {
    if (!m_error) m_error = column_value_error(column);
  }

  bool is_null(int index) const { return m_row.column_type(index) == SQLITE_NULL; }

 private:
  // The type is asked before the value is read, because SQLite leaves column_type undefined after
  // a converting read. Once a column was refused, no further values are fetched.
  bool expect(int index, int type, std::string_view column) {
    if (failed()) return false;
    if (m_row.column_type(index) != type) {
      refuse(column);
      return false;
    }
    return true;
  }

  const Statement& m_row;
  std::optional<StorageError> m_error;
};

}  // namespace

// The positions must follow STORAGE_TRANSFER_COLUMNS: a column inserted there shifts the later
// indexes here. The names passed along serve only the error.
StorageResult<TransferRow> map_transfer_row(const Statement& row) {
  RowReader r(row);
  TransferRow t;
  t.transfer_id = r.fixed<16>(0, "transfer_id");
  t.session_id = r.fixed<16>(1, "session_id");
  t.direction = r.enumeration<TransferDirection>(2, "direction", parse_transfer_direction);
  t.peer_device_id = r.fixed<32>(3, "peer_device_id");
  t.peer_device_name = r.text(4, "peer_device_name");
  t.state = r.enumeration<TransferState>(5, "state", parse_transfer_state);
  t.manifest_hash = r.fixed<32>(6, "manifest_hash");
  t.total_bytes = r.u64(7, "total_bytes");
  t.verified_bytes = r.u64(8, "verified_bytes");
  t.destination_root = r.optional_text(9, "destination_root");
  t.error_code = r.optional_text(10, "error_code");
  t.created_at = r.i64(11, "created_at");
  t.updated_at = r.i64(12, "updated_at");
  t.elapsed_millis = r.u64(13, "elapsed_millis");
  if (!r.is_null(14)) {
    t.pause_reason = r.enumeration<PauseReason>(14, "pause_reason", parse_pause_reason);
  }
  t.is_text = r.flag(15, "is_text");
  t.text_preview = r.optional_text(16, "text_preview");
  t.is_clipboard = r.flag(17, "is_clipboard");
  if (!r.is_null(18)) {
    // Compared unsigned, so a negative value fails too.
    auto send_type = static_cast<std::uint64_t>(r.i64(18, "send_type"));
    // 0 to 4 pass and 5 is refused; -1 becomes 18446744073709551615 and is refused too. The
    // narrowing below may cut a refused value, but the failed() check then drops the record.
    if (send_type > 4) r.refuse("send_type");
    t.send_type = static_cast<std::uint8_t>(send_type);
  }
  if (!r.is_null(19)) t.moved_bytes = r.u64(19, "moved_bytes");
  t.skipped_count = r.u64(20, "skipped_count");
  if (r.failed()) return fail(r.error());
  return t;
}

StorageResult<TransferFileRow> map_transfer_file_row(const Statement& row) {
  RowReader r(row);
  TransferFileRow f;
  f.file_id = r.fixed<16>(0, "file_id");
  f.relative_path = r.text(1, "relative_path");
  f.source_locator = r.optional_blob(2, "source_locator");
  f.temp_path = r.optional_text(3, "temp_path");
  f.size = r.u64(4, "size");
  f.mtime_ms = r.i64(5, "mtime_ms");
  f.expected_hash = r.optional_fixed<32>(6, "expected_hash");
  f.actual_hash = r.optional_fixed<32>(7, "actual_hash");
  f.state = r.enumeration<FileState>(8, "state", parse_file_state);
  f.replace_existing = r.flag(9, "replace_existing");
  if (r.failed()) return fail(r.error());
  return f;
}

// Has its own column order, so its query cannot be swapped with that of map_transfer_file_row:
// position 1 is the integer size here but the relative_path text there.
StorageResult<ResumeFileRow> map_resume_file_row(const Statement& row) {
  RowReader r(row);
  ResumeFileRow f;
  f.file_id = r.fixed<16>(0, "file_id");
  f.size = r.u64(1, "size");
  f.mtime_ms = r.i64(2, "mtime_ms");
  f.expected_hash = r.optional_fixed<32>(3, "expected_hash");
  f.relative_path = r.text(4, "relative_path");
  f.replace_existing = r.flag(5, "replace_existing");
  f.state = r.enumeration<FileState>(6, "state", parse_file_state);
  f.temp_path = r.optional_text(7, "temp_path");
  if (r.failed()) return fail(r.error());
  return f;
}

StorageResult<VerifiedRange> map_verified_range_row(const Statement& row) {
  RowReader r(row);
  VerifiedRange v;
  v.start_offset = r.u64(0, "start_offset");
  v.end_offset = r.u64(1, "end_offset");
  v.checkpoint_generation = r.u64(2, "checkpoint_generation");
  if (r.failed()) return fail(r.error());
  return v;
}

StorageResult<ManualDeviceRow> map_manual_device_row(const Statement& row) {
  RowReader r(row);
  ManualDeviceRow d;
  d.device_id = r.fixed<32>(0, "device_id");
  // Blank lines are kept, so an empty addresses text yields a list with one empty string rather
  // than an empty list.
  d.addresses = split_lines(r.text(1, "addresses"), false);
  d.display_name = r.text(2, "display_name");
  d.platform = r.text(3, "platform");
  d.origin = r.enumeration<ManualDeviceOrigin>(4, "origin", parse_manual_device_origin);
  d.last_connected_at = r.i64(5, "last_connected_at");
  if (r.failed()) return fail(r.error());
  return d;
}

StorageResult<DeviceRow> map_device_row(const Statement& row) {
  RowReader r(row);
  DeviceRow d;
  d.device_id = r.fixed<32>(0, "device_id");
  d.display_name = r.text(1, "display_name");
  d.public_key = r.fixed<32>(2, "public_key");
  d.trust_state = r.enumeration<TrustState>(3, "trust_state", parse_trust_state);
  d.last_seen_at = r.i64(4, "last_seen_at");
  d.last_addresses = r.text(5, "last_addresses");
  d.capabilities = r.text(6, "capabilities");
  if (r.failed()) return fail(r.error());
  return d;
}

StorageResult<SavedRelayRow> map_saved_relay_row(const Statement& row) {
  RowReader r(row);
  SavedRelayRow s;
  s.relay_device_id = r.fixed<32>(0, "relay_device_id");
  s.display_name = r.text(1, "display_name");
  // Blank lines are dropped here, so an empty text gives an empty list.
  s.addresses = split_lines(r.text(2, "addresses"), true);
  s.last_connected_at = r.i64(3, "last_connected_at");
  if (r.failed()) return fail(r.error());
  return s;
}

StorageResult<RelayClientRow> map_relay_client_row(const Statement& row) {
  RowReader r(row);
  RelayClientRow c;
  c.device_id = r.fixed<32>(0, "device_id");
  c.display_name = r.text(1, "display_name");
  c.platform = r.text(2, "platform");
  c.authorized_at = r.i64(3, "authorized_at");
  c.last_seen_at = r.i64(4, "last_seen_at");
  if (r.failed()) return fail(r.error());
  return c;
}

StorageResult<AutoReceiveRuleRow> map_auto_receive_rule_row(const Statement& row) {
  RowReader r(row);
  AutoReceiveRuleRow a;
  a.device_id = r.fixed<32>(0, "device_id");
  a.display_name = r.text(1, "display_name");
  a.enabled = r.flag(2, "enabled");
  a.max_total_bytes = r.u64(3, "max_total_bytes");
  a.max_entry_count = r.u64(4, "max_entry_count");
  a.created_at = r.i64(5, "created_at");
  a.updated_at = r.i64(6, "updated_at");
  if (r.failed()) return fail(r.error());
  return a;
}

StorageResult<Id32> map_device_id_row(const Statement& row) {
  RowReader r(row);
  Id32 id = r.fixed<32>(0, "device_id");
  if (r.failed()) return fail(r.error());
  return id;
}

// A NULL locator is refused here, while map_transfer_file_row reads it as none.
StorageResult<Bytes> map_source_locator_row(const Statement& row) {
  RowReader r(row);
  Bytes locator = r.blob(0, "source_locator");
  if (r.failed()) return fail(r.error());
  return locator;
}

// The length is compared before copying, since memcpy takes 16 bytes whatever the view holds.
StorageResult<Id16> id16_from_blob(ByteView blob, std::string_view column) {
  if (blob.size() != 16) return fail(column_value_error(column));
  Id16 id{};
  std::memcpy(id.data(), blob.data(), id.size());
  return id;
}

StorageResult<Id32> bytes32_from_blob(ByteView blob, std::string_view column) {
  if (blob.size() != 32) return fail(column_value_error(column));
  Id32 id{};
  std::memcpy(id.data(), blob.data(), id.size());
  return id;
}

StorageResult<std::int64_t> single_integer(Statement& stmt) {
  STORAGE_TRY_ASSIGN(has_row, stmt.step());
  if (!has_row || stmt.column_type(0) != SQLITE_INTEGER) {
    return fail(value_error("query yielded no integer", Phase::operation));
  }
  std::int64_t value = stmt.column_int(0);
  // The value is already copied out. Left on its row, the statement would stay active and hold its
  // read snapshot.
  stmt.reset();
  return value;
}

// Yields the piece after the last '\n' as well: "a\n\nb\n" gives "a", "", "b", "" when skip_empty
// is false, and "a", "b" when it is true.
std::vector<std::string> split_lines(std::string_view text, bool skip_empty) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!(skip_empty && piece.empty())) out.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// split_lines(text, false) restores the list if it is not empty and no item contains '\n'. An
// empty list and a list of one empty string both give empty text.
std::string join_lines(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back('\n');
    out += items[i];
  }
  return out;
}

}  // namespace pelvane::storage::detail
