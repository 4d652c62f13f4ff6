// Transfer records and the private cache against a real engine: stored rows in its SQLite file,
// files in its data directory, tasks in the dashboard.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "pelvane/base/blake3.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/records_cache.hpp"
#include "pelvane/dashboard/transfers.hpp"
#include "pelvane/engine_testing/engine_support.hpp"
#include "pelvane/engine_testing/test_files.hpp"
#include "pelvane/session/persistence.hpp"

namespace pelvane::ffi {
namespace {

using engine_test::dashboard;

namespace fs = std::filesystem;
using bridge::TransferDirection;
using bridge::TransferTaskStatus;
using engine_test::count_log;
using engine_test::start_test_engine;
using test_support::write_file;

// Builds transfers whose database row, file on disk and dashboard task are set up separately, so
// that a test can make them disagree. store() writes the row and ties it to a label, received()
// adds a file in a private folder, and add_task() adds the dashboard entry. The functions under
// test take that label, find the row and decide from it which path may be handed out or deleted.
// Many cases swap a file or folder for a symbolic link, and the expected answer is then to refuse
// or to leave the target alone. The last tests check the UTF-8 and path helpers without an engine.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "image-bytes";

Digest digest_of(const std::string& bytes) {
  return blake3(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// One stored transfer, known to the dashboard under `label`.
struct Stored {
  std::string label;
  storage::TransferDirection direction = storage::TransferDirection::receive;
  storage::TransferState state = storage::TransferState::completed;
  bool is_text = false;
  bool is_clipboard = false;
  // Receives name their destination folder here. Sends leave it empty and carry an absolute path
  // in the source_locator of each file instead.
  std::optional<std::string> root;
  std::vector<storage::TransferFileRow> files;
  std::uint64_t total = 0;
};

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    test = start_test_engine(false);
    engine = test->engine.get();
    // Expected paths are compared as text, so links in the data directory's own path are resolved
    // once here.
    data = fs::canonical(engine->identity().data_dir);
    std::lock_guard guard(engine->storage.lock);
    // Each transfer that store() inserts names this peer, so its device row is written first.
    ASSERT_TRUE(engine->storage.repository->upsert_device({peer, "Peer", {}, storage::TrustState::verified, 1, "[]", "[]"}).ok());
  }

  // Size and digest come from the content passed in, not from the disk, so a test can let the row
  // and the file differ. The id uses one byte of the counter shared with store(), which keeps ids
  // distinct for up to 255 rows and transfers in a test.
  storage::TransferFileRow file_row(std::string relative, const std::string& content) {
    storage::TransferFileRow row;
    row.file_id[0] = static_cast<std::uint8_t>(++next_id);
    row.relative_path = std::move(relative);
    row.size = content.size();
    row.expected_hash = digest_of(content);
    row.state = storage::FileState::completed;
    return row;
  }

  void store(const Stored& stored) {
    storage::NewTransfer transfer;
    transfer.transfer_id[0] = static_cast<std::uint8_t>(++next_id);
    transfer.session_id = transfer.transfer_id;
    transfer.direction = stored.direction;
    transfer.peer_device_id = peer;
    transfer.peer_device_name = "Peer";
    transfer.state = stored.state;
    transfer.total_bytes = stored.total;
    transfer.destination_root = stored.root;
    transfer.is_text = stored.is_text;
    transfer.is_clipboard = stored.is_clipboard;
    {
      std::lock_guard guard(engine->storage.lock);
      auto inserted = engine->storage.repository->insert_transfer(transfer, stored.files);
      ASSERT_TRUE(inserted.ok()) << inserted.error().describe();
    }
    // Ties the label to the stored id. Without this step the functions under test could not find
    // the row by a name such as "incoming-1".
    remember_stored_transfer(*engine, transfer.transfer_id, stored.label);
  }

  // Touches the dashboard only. Tests that delete or clear records need this task and the row from
  // store() under the same label.
  void add_task(const std::string& label, TransferDirection direction, TransferTaskStatus status) {
    update_dashboard(dashboard, [&](DashboardState& state) {
      bridge::TransferTask task;
      task.transfer_id = label;
      task.direction = direction;
      task.status = status;
      add_transfer_task(state, task);
      return true;
    });
  }

  // A received text or clipboard file in its private folder, stored as completed.
  fs::path received(const std::string& label, const std::string& folder, const std::string& name,
                    const std::string& content, bool clipboard = false,
                    storage::TransferState state = storage::TransferState::completed) {
    fs::create_directories(data / folder);
    write_file(data / folder / name, content);
    // A received item is either text or clipboard content, so one flag sets both fields. The
    // private folder itself is the root, which leaves the bare file name as relative path.
    Stored stored{label, storage::TransferDirection::receive, state, !clipboard, clipboard,
                  (data / folder).string(), {file_row(name, content)}, content.size()};
    store(stored);
    return data / folder / name;
  }

  std::unique_ptr<engine_test::TestEngine> test;
  // Borrowed from test, which keeps the engine alive for as long as the fixture.
  Engine* engine = nullptr;
  fs::path data;
  storage::Id32 peer{1};
  int next_id = 0;
};

TEST_F(Records, TextPathChecksTheStoredFile) {
  const fs::path note = received("incoming-1", "received-text", "note.txt", "hello");
  EXPECT_EQ(*text_transfer_path(engine, "incoming-1"), note.string());

  // kPng has the eight-byte PNG signature but no real image data behind it, so the signature and
  // the matching digest are enough for acceptance.
  received("incoming-2", "received-clipboard", "shot.png", kPng, true);
  EXPECT_EQ(*text_transfer_path(engine, "incoming-2"), (data / "received-clipboard" / "shot.png").string());

  // A text whose last character is cut in the middle, stored with its own digest.
  received("incoming-3", "received-text", "cut.txt", "ab\xc3");
  // Clipboard content without the PNG signature.
  received("incoming-4", "received-clipboard", "fake.png", std::string(kPng.size(), 'x'), true);
  // Not finished yet.
  received("incoming-5", "received-text", "running.txt", "abc", false, storage::TransferState::transferring);

  // A sent text: its source locator, an absolute path.
  fs::create_directories(data / "outgoing-text");
  write_file(data / "outgoing-text" / "sent.txt", "sent");
  auto sent_row = file_row("sent.txt", "sent");
  // A sent text has no destination root, so the answer has to come from this locator.
  sent_row.source_locator = bytes_of((data / "outgoing-text" / "sent.txt").string());
  store({"outgoing-6", storage::TransferDirection::send, storage::TransferState::completed, true, false, std::nullopt,
         {sent_row}, 4});
  EXPECT_EQ(*text_transfer_path(engine, "outgoing-6"), (data / "outgoing-text" / "sent.txt").string());

  // Broken text, wrong signature, unfinished transfer and unknown label all give the same error,
  // so a caller cannot tell them apart.
  for (const char* id : {"incoming-3", "incoming-4", "incoming-5", "missing"}) {
    SCOPED_TRACE(id);
    auto answer = text_transfer_path(engine, id);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "text.preview_unavailable");
  }
  EXPECT_EQ(text_transfer_path(nullptr, "incoming-1").error(), "text.preview_unavailable");

  // Edited after the transfer (same size), then swapped for a link to an identical file.
  write_file(note, "HELLO");
  EXPECT_FALSE(text_transfer_path(engine, "incoming-1").ok());
  write_file(data / "elsewhere.txt", "hello");
  fs::remove(note);
  // The link leads to "hello", whose size and digest fit the row, so the refusal is due to the
  // link itself.
  fs::create_symlink(data / "elsewhere.txt", note);
  EXPECT_FALSE(text_transfer_path(engine, "incoming-1").ok());
}

TEST_F(Records, TextOfExactlyTheLimit) {
  // Two bytes short of the limit. Adding the two-byte "\xc3\xa9" gives a whole text of exactly the
  // limit, while adding "a\xc3" gives the same length with a character cut at the end. The check
  // therefore has to look at the very last byte and must not excuse a cut there as the effect of
  // the limit.
  std::string text(kTextPreviewBytes - 2, 'a');
  received("incoming-1", "received-text", "clean.txt", text + "\xc3\xa9");
  EXPECT_TRUE(text_transfer_path(engine, "incoming-1").ok());
  received("incoming-2", "received-text", "cut.txt", text + "a\xc3");
  EXPECT_FALSE(text_transfer_path(engine, "incoming-2").ok());
}

TEST_F(Records, RevealPath) {
  const fs::path root = data / "Downloads";
  fs::create_directories(root / "album");
  write_file(root / "album" / "a.jpg", "a");
  write_file(root / "single.txt", "s");
  store({"incoming-1", storage::TransferDirection::receive, storage::TransferState::completed, false, false,
         root.string(), {file_row("album/a.jpg", "a")}, 1});
  store({"incoming-2", storage::TransferDirection::receive, storage::TransferState::completed, false, false,
         root.string(), {file_row("single.txt", "s")}, 1});
  // Its file exists and equals that of incoming-2, so only the failed state explains why nothing
  // is revealed.
  store({"incoming-3", storage::TransferDirection::receive, storage::TransferState::failed, false, false,
         root.string(), {file_row("single.txt", "s")}, 1});
  const fs::path source = data / "source";
  fs::create_directories(source / "trip" / "day1");
  write_file(source / "trip" / "day1" / "b.jpg", "b");
  auto sent = file_row("trip/day1/b.jpg", "b");
  // Taking the relative path trip/day1/b.jpg off this locator leaves the source folder, and its
  // first part, trip, is then the entry to reveal.
  sent.source_locator = bytes_of((source / "trip" / "day1" / "b.jpg").string());
  store({"outgoing-4", storage::TransferDirection::send, storage::TransferState::completed, false, false,
         std::nullopt, {sent}, 1});

  // A transfer inside a folder reveals the top folder below the root, not the file. A single file
  // reveals itself.
  EXPECT_EQ(*transfer_reveal_path(engine, "incoming-1"), (root / "album").string());
  EXPECT_EQ(*transfer_reveal_path(engine, "incoming-2"), (root / "single.txt").string());
  EXPECT_EQ(*transfer_reveal_path(engine, "outgoing-4"), (source / "trip").string());
  EXPECT_EQ(transfer_reveal_path(engine, "incoming-3").error(), "record.reveal_unavailable");
  EXPECT_EQ(transfer_reveal_path(engine, "nothing").error(), "record.reveal_unavailable");

  // The received folder now leads elsewhere.
  fs::remove_all(root / "album");
  // The link target lies outside the destination root, so the stored relative path no longer leads
  // to a place within it.
  fs::create_directory_symlink(source, root / "album");
  EXPECT_FALSE(transfer_reveal_path(engine, "incoming-1").ok());
}

TEST_F(Records, DeleteAndClearRecords) {
  const fs::path note = received("incoming-1", "received-text", "note.txt", "hello");
  add_task("incoming-1", TransferDirection::receive, TransferTaskStatus::completed);
  received("incoming-2", "received-text", "live.txt", "live", false, storage::TransferState::transferring);
  add_task("incoming-2", TransferDirection::receive, TransferTaskStatus::transferring);
  store({"incoming-3", storage::TransferDirection::receive, storage::TransferState::failed, false, false,
         (data / "Downloads").string(), {file_row("x.bin", "x")}, 1});
  add_task("incoming-3", TransferDirection::receive, TransferTaskStatus::failed);
  fs::create_directories(data / "Downloads");
  // The unfinished data of x.bin sits beside its target under a leading dot and the suffix .part,
  // the name that clearing has to work out from the stored row.
  write_file(data / "Downloads" / ".x.bin.part", "partial");
  store({"outgoing-4", storage::TransferDirection::send, storage::TransferState::completed, false, false,
         std::nullopt, {file_row("y.bin", "y")}, 1});
  add_task("outgoing-4", TransferDirection::send, TransferTaskStatus::completed);
  // A failed receive whose folder now leads outside its destination: its part file stays.
  fs::create_directories(data / "outside");
  write_file(data / "outside" / ".z.bin.part", "partial");
  fs::create_directory_symlink(data / "outside", data / "Downloads" / "moved");
  // The part file of moved/z.bin would be Downloads/moved/.z.bin.part, which the link turns into
  // outside/.z.bin.part.
  store({"incoming-5", storage::TransferDirection::receive, storage::TransferState::failed, false, false,
         (data / "Downloads").string(), {file_row("moved/z.bin", "z")}, 1});
  add_task("incoming-5", TransferDirection::receive, TransferTaskStatus::failed);

  // Still transferring: refused, nothing changes.
  const auto before = dashboard_snapshot(dashboard);
  auto refused = delete_transfer_record(dashboard, engine, "incoming-2");
  EXPECT_EQ(refused.error_code, bridge::DashboardErrorCode::transferNotControllable);
  EXPECT_EQ(refused.snapshot.transfers.size(), before.transfers.size());
  for (const char* id : {"", "missing"}) {
    EXPECT_EQ(delete_transfer_record(dashboard, engine, id).error_code,
              bridge::DashboardErrorCode::transferNotControllable);
  }
  // Without an engine even a finished record is refused, and incoming-1 stays for the real
  // deletion below.
  EXPECT_EQ(delete_transfer_record(dashboard, nullptr, "incoming-1").error_code,
            bridge::DashboardErrorCode::transferNotControllable);

  auto deleted = delete_transfer_record(dashboard, engine, "incoming-1");
  EXPECT_EQ(deleted.error_code, std::nullopt);
  EXPECT_GT(deleted.snapshot.revision, before.revision);
  // Deleting the record takes the received text with it, since that file lives in the engine's
  // private folder, and the label no longer resolves either.
  EXPECT_FALSE(fs::exists(note));
  EXPECT_FALSE(find_stored_transfer_id(*engine, "incoming-1").has_value());

  // Clearing the receive history keeps the send record and the unfinished receive.
  auto cleared = clear_transfer_records(dashboard, engine, TransferDirection::receive);
  EXPECT_EQ(cleared.error_code, std::nullopt);
  std::vector<std::string> left;
  for (const auto& task : cleared.snapshot.transfers) left.push_back(task.transfer_id);
  // The task added later is listed first, so outgoing-4 stands before incoming-2.
  EXPECT_EQ(left, (std::vector<std::string>{"outgoing-4", "incoming-2"}));
  EXPECT_FALSE(fs::exists(data / "Downloads" / ".x.bin.part"));
  EXPECT_TRUE(fs::exists(data / "outside" / ".z.bin.part"));
  EXPECT_TRUE(fs::exists(data / "received-text" / "live.txt"));
  std::lock_guard guard(engine->storage.lock);
  auto remaining = engine->storage.repository->list_transfers(10);
  ASSERT_TRUE(remaining.ok());
  // The database has to agree with the dashboard: the send and the running receive are the two
  // rows left.
  EXPECT_EQ(remaining->size(), 2u);
}

TEST_F(Records, ClearCacheKeepsWhatIsNeeded) {
  received("incoming-1", "received-text", "old.txt", "12345");                  // finished: goes
  received("incoming-2", "received-text", "needed.txt", "needed", false,
           storage::TransferState::transferring);                                  // unfinished: stays
  write_file(data / "received-text" / "stray.txt", "stray!!");                   // nobody's: goes
  fs::create_directory(data / "received-text" / "folder");                       // folder: stays
  write_file(data / "outside.txt", "outside");
  fs::create_symlink(data / "outside.txt", data / "received-text" / "link.txt");  // link: stays
  fs::create_directories(data / "outgoing-text");
  // The folder decides about files that no transfer names: here they are kept, while the stray one
  // in received-text is deleted.
  write_file(data / "outgoing-text" / "staged.txt", "staged");                   // not listed: stays
  write_file(data / "outgoing-text" / "done.txt", "done");                       // finished send: goes
  auto sent = file_row("done.txt", "done");
  sent.source_locator = bytes_of((data / "outgoing-text" / "done.txt").string());
  store({"outgoing-3", storage::TransferDirection::send, storage::TransferState::completed, true, false, std::nullopt,
         {sent}, 4});
  // A private folder replaced by a link to a folder elsewhere is never entered.
  fs::create_directories(data / "victim");
  write_file(data / "victim" / "keep.txt", "keep");
  // Were the link followed, keep.txt would look like a stray file in received-clipboard and be
  // deleted.
  fs::create_directory_symlink(data / "victim", data / "received-clipboard");

  auto freed = clear_private_cache(engine);
  ASSERT_TRUE(freed.ok());
  // The contents "12345", "stray!!" and "done" have 5, 7 and 4 bytes, which gives the 16 bytes and
  // three files in the log line.
  EXPECT_EQ(*freed, 5u + 7u + 4u);
  EXPECT_EQ(count_log(*engine, "CACHE clear freed_bytes=16 removed_files=3"), 1u);
  for (const char* gone : {"received-text/old.txt", "received-text/stray.txt", "outgoing-text/done.txt"}) {
    // symlink_status looks at the entry itself, so a link whose target is gone would still count
    // as present. The same holds for the kept entries below, where link.txt has to survive as a
    // link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / gone))) << gone;
  }
  for (const char* kept : {"received-text/needed.txt", "received-text/folder", "received-text/link.txt",
                           "outside.txt", "outgoing-text/staged.txt", "victim/keep.txt"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(data / kept))) << kept;
  }
  EXPECT_EQ(clear_private_cache(nullptr).error(), "cache.clear_unavailable");
}

TEST_F(Records, ClearCacheWithoutFolders) {
  // None of the private folders has been created by this test. Clearing still succeeds with zero
  // bytes and logs its line, so an absent folder is no error.
  auto freed = clear_private_cache(engine);
  ASSERT_TRUE(freed.ok());
  EXPECT_EQ(*freed, 0u);
  EXPECT_EQ(count_log(*engine, "CACHE clear freed_bytes=0 removed_files=0"), 1u);
}

TEST(RecordPieces, Utf8StreamAcrossChunks) {
  // valid says that no wrong byte has been seen, complete that no character is left unfinished.
  // The second is compared only when the first holds.
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool valid;
    bool complete;
  };
  // The chunk borders fall inside characters on purpose: f0 9f | 98 | 80 is one character in three
  // pieces. Rejected are c0 af, an overlong slash, ed a0 80, which encodes the surrogate U+D800,
  // and f4 90 80 80, which would be U+110000.
  const Case cases[] = {
      {"ascii", {"ab", "c"}, true, true},
      {"split two-byte", {"a\xc3", "\xa9"}, true, true},
      {"split four-byte", {"\xf0\x9f", "\x98", "\x80"}, true, true},
      {"cut at the end", {"a\xe2\x82"}, true, false},
      {"overlong", {"\xc0\xaf"}, false, false},
      {"surrogate", {"\xed\xa0", "\x80"}, false, false},
      {"stray continuation", {"\x80"}, false, false},
      {"above U+10FFFF", {"\xf4\x90\x80\x80"}, false, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // One checker per case, because it carries an unfinished character from one chunk to the next.
    Utf8StreamCheck check;
    bool valid = true;
    for (const auto& chunk : row.chunks) {
      // Once a chunk is refused, the && keeps later chunks from being fed, so it does not matter
      // at which chunk the error shows.
      valid = valid && check.feed(ByteView(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    }
    EXPECT_EQ(valid, row.valid);
    if (valid) {
      // The bytes e2 82 begin a three-byte character, so they are valid so far but not complete.
      EXPECT_EQ(check.complete(), row.complete);
    }
  }
}

TEST(RecordPieces, TopLevelEntryAndContainment) {
  // Removing a/b/c.txt from the end of the path leaves /r, and the first part of the relative path
  // then gives /r/a.
  EXPECT_EQ(top_level_entry("/r/a/b/c.txt", "a/b/c.txt"), fs::path("/r/a"));
  EXPECT_EQ(top_level_entry("/r/c.txt", "c.txt"), fs::path("/r/c.txt"));
  // The path has fewer parts than the relative path, so no root can be left over and the answer is
  // empty.
  EXPECT_FALSE(top_level_entry("/c.txt", "a/b/c.txt").has_value());
  EXPECT_TRUE(path_within("/r", "/r/a"));
  EXPECT_TRUE(path_within("/r/", "/r/a"));
  // /rx/a begins with the characters of /r but lies in another folder, so the comparison has to go
  // by whole path parts. A trailing slash on the root, as above, makes no difference.
  EXPECT_FALSE(path_within("/r", "/rx/a"));
  EXPECT_FALSE(path_within("/r/a", "/r"));
}

}  // namespace
}  // namespace pelvane::ffi
