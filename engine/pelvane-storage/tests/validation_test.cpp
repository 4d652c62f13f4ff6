/*
 * Pins down how validate_new_transfer accepts or refuses a transfer, down to the exact message,
 * and how record texts map to enum values. The first test is table-driven: each row mutates a
 * fresh, valid two-file transfer, and the loop compares the outcome with the row's text. Rows that
 * break two rules at once fix the order of the checks. The second test covers the parse functions
 * and to_text directly.
 */
#include "test_support.hpp"

namespace pelvane::storage::test {
namespace {

TEST(ValidateNewTransfer, RulesInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, so a row's lambda must not capture anything; values it needs are
    // built inside its body.
    void (*change)(NewTransfer&, std::vector<TransferFileRow>&);
    const char* text;  // nullptr: passes
  };
  const Case cases[] = {
      {"plain transfer", [](NewTransfer&, std::vector<TransferFileRow>&) {}, nullptr},
      {"text of 1 MiB",
       [](NewTransfer& t, std::vector<TransferFileRow>& f) {
         t.is_text = true;
         t.total_bytes = 1048576;
         // Replaces both default files, since a text transfer may hold just one. 1048576 is 1024 *
         // 1024 and still passes, so the limit is inclusive; the next row adds one byte and fails.
         f = {file_row(1, "t.txt", 1048576)};
       },
       nullptr},
      {"text over 1 MiB",
       [](NewTransfer& t, std::vector<TransferFileRow>& f) {
         t.is_text = true;
         t.total_bytes = 1048577;
         f = {file_row(1, "t.txt", 1048577)};
       },
       "text transfer must be one file of at most 1 MiB"},
      {"text of two files",
       [](NewTransfer& t, std::vector<TransferFileRow>& f) {
         t.is_text = true;
         t.total_bytes = 2;
         // The sizes add up to total_bytes (1 + 1 = 2), which leaves the file count as the broken
         // rule.
         f = {file_row(1, "a", 1), file_row(2, "b", 1)};
       },
       "text transfer must be one file of at most 1 MiB"},
      {"text size differs",
       [](NewTransfer& t, std::vector<TransferFileRow>& f) {
         t.is_text = true;
         t.total_bytes = 5;
         // One small file, but 4 bytes against a total of 5: the two must agree.
         f = {file_row(1, "a", 4)};
       },
       "text transfer must be one file of at most 1 MiB"},
      {"send_type 5", [](NewTransfer& t, std::vector<TransferFileRow>&) { t.send_type = 5; },
       "send_type is out of range"},
      {"preview of 20 emoji",
       [](NewTransfer& t, std::vector<TransferFileRow>& f) {
         t.is_text = true;
         t.total_bytes = 5;
         f = {file_row(1, "a", 5)};
         std::string emoji;
         // Each emoji takes 4 bytes in UTF-8, so this preview is 80 bytes long and passes, while
         // 21 ASCII bytes fail below. The limit of 20 therefore counts characters, not bytes.
         for (int i = 0; i < 20; ++i) emoji += "\xF0\x9F\x98\x80";
         t.text_preview = emoji;
       },
       nullptr},
      {"preview of 21 characters",
       [](NewTransfer& t, std::vector<TransferFileRow>& f) {
         t.is_text = true;
         t.total_bytes = 5;
         f = {file_row(1, "a", 5)};
         t.text_preview = std::string(21, 'p');
       },
       "text preview must be a short single-line text summary"},
      {"empty preview",
       [](NewTransfer& t, std::vector<TransferFileRow>& f) {
         t.is_text = true;
         t.total_bytes = 5;
         f = {file_row(1, "a", 5)};
         // Setting an empty preview is refused, although text rows that leave the field untouched
         // pass.
         t.text_preview = "";
       },
       "text preview must be a short single-line text summary"},
      {"preview with a tab",
       [](NewTransfer& t, std::vector<TransferFileRow>& f) {
         t.is_text = true;
         t.total_bytes = 5;
         f = {file_row(1, "a", 5)};
         t.text_preview = "a\tb";
       },
       "text preview must be a short single-line text summary"},
      {"preview with U+0085",
       [](NewTransfer& t, std::vector<TransferFileRow>& f) {
         t.is_text = true;
         t.total_bytes = 5;
         f = {file_row(1, "a", 5)};
         // C2 85 is the UTF-8 form of a control character above ASCII; a check for single bytes
         // below 0x20 would let it through.
         t.text_preview = "a\xC2\x85";
       },
       "text preview must be a short single-line text summary"},
      {"preview on a file transfer",
       [](NewTransfer& t, std::vector<TransferFileRow>&) { t.text_preview = "hi"; },
       "text preview must be a short single-line text summary"},
      {"total beyond int64",
       [](NewTransfer& t, std::vector<TransferFileRow>&) { t.total_bytes = 1ull << 63; },
       "total bytes exceed SQLite integer range"},
      {"peer name with NUL",
       [](NewTransfer& t, std::vector<TransferFileRow>&) {
         // The explicit length keeps all three bytes; without it the string would end at the NUL
         // and hold just "a".
         t.peer_device_name = std::string("a\0b", 3);
       },
       "peer device name exceeds size limit"},
      {"peer name 1025 bytes",
       [](NewTransfer& t, std::vector<TransferFileRow>&) {
         t.peer_device_name = std::string(1025, 'n');
       },
       "peer device name exceeds size limit"},
      {"destination root too long",
       [](NewTransfer& t, std::vector<TransferFileRow>&) {
         t.destination_root = std::string(16385, 'd');
       },
       "destination root exceeds size limit"},
      {"100001 files, the first one broken",
       [](NewTransfer&, std::vector<TransferFileRow>& f) {
         // Every entry has an empty path, yet the count message is expected: the count is checked
         // before any file is looked at.
         f.assign(100001, file_row(1, "", 1));
       },
       "file count exceeds manifest limit"},
      {"no files", [](NewTransfer&, std::vector<TransferFileRow>& f) { f.clear(); }, nullptr},
      {"path of 4096 bytes",
       [](NewTransfer&, std::vector<TransferFileRow>& f) { f[0].relative_path.assign(4096, 'p'); },
       nullptr},
      {"path of 4097 bytes",
       [](NewTransfer&, std::vector<TransferFileRow>& f) { f[0].relative_path.assign(4097, 'p'); },
       "relative path is empty or too long"},
      {"first broken file decides",
       [](NewTransfer&, std::vector<TransferFileRow>& f) {
         // File 0 breaks the temporary path rule and file 1 the relative path rule. Expecting the
         // former shows that files are checked one after another, not one rule across all files.
         f[0].temp_path = std::string(16385, 't');
         f[1].relative_path.clear();
       },
       "temporary path exceeds size limit"},
      {"file size beyond int64",
       [](NewTransfer&, std::vector<TransferFileRow>& f) { f[1].size = 1ull << 63; },
       "file size exceeds SQLite integer range"},
      {"locator too long",
       [](NewTransfer&, std::vector<TransferFileRow>& f) { f[1].source_locator = Bytes(65537); },
       "source locator exceeds size limit"},
  };
  for (const auto& c : cases) {
    // All rows share the assertions below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    // Rebuilt for each row so that no change leaks into the next; rows that index f[1] rely on the
    // two files.
    NewTransfer t = new_transfer(1, 2);
    std::vector<TransferFileRow> files = {file_row(1, "a", 10), file_row(2, "b", 20)};
    c.change(t, files);
    auto result = validate_new_transfer(t, files);
    if (c.text == nullptr) {
      EXPECT_TRUE(result.ok()) << result.error().describe();
    } else {
      // Must be ASSERT: it leaves the test before error() is read from a successful result, which
      // also skips the remaining rows.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code(), codes::invalid_input);
      EXPECT_EQ(result.error().message, c.text);
    }
  }
}

TEST(RecordTexts, ParseIsExact) {
  EXPECT_EQ(parse_transfer_state("waiting_for_peer"), TransferState::waiting_for_peer);
  // Parsing neither folds case nor trims: a capital letter or a trailing space gives nullopt.
  EXPECT_EQ(parse_transfer_state("Paused"), std::nullopt);
  EXPECT_EQ(parse_transfer_state("paused "), std::nullopt);
  EXPECT_EQ(parse_file_state("checksum_failed"), FileState::checksum_failed);
  EXPECT_EQ(parse_pause_reason("recovery_required"), PauseReason::recovery_required);
  EXPECT_EQ(parse_manual_device_origin("reverse"), ManualDeviceOrigin::reverse);
  EXPECT_EQ(parse_transfer_direction("receive"), TransferDirection::receive);
  EXPECT_EQ(to_text(TransferState::failed), "failed");
  // Fixes the number as well as the name, so an enumerator inserted earlier that shifts the values
  // fails here.
  EXPECT_EQ(static_cast<int>(TransferState::failed), 11);
}

}  // namespace
}  // namespace pelvane::storage::test
