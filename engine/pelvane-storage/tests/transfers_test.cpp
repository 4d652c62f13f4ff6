/*
 * Exercises the repository's transfer operations against a database: inserting, listing,
 * summarising, resuming, completing, duplicate look-up, in-use checks and deletion. A typical test
 * stores a device and transfers with small numeric seeds, changes them through repo(), then reads
 * them back through repo() or through a second connection, RawDb, opened on the same path. The raw
 * connection counts rows, plants values the repository would not write, and asks SQLite for query
 * plans. Order matters inside a test, because later checks build on the rows and states that
 * earlier steps left behind.
 */
#include <algorithm>

#include "test_support.hpp"
#include "transfer_queries.hpp"

namespace pelvane::storage::test {
namespace {

class TransfersTest : public RepositoryTest {};

// File b has the smaller id but is passed second, so reading it back at index 0 proves the list is
// sorted by file id and not by insertion. The optional fields are set on a and the hash is cleared
// on b, so both present and absent values make the round trip.
TEST_F(TransfersTest, InsertStoresDefaultsAndReadsBack) {
  ASSERT_STORAGE_OK(repo().upsert_device(device(9)));
  NewTransfer t = new_transfer(1, 9, TransferDirection::send, 30);
  t.send_type = 1;
  TransferFileRow a = file_row(2, "dir/a.txt", 10);
  a.source_locator = Bytes{'p', 'a', 't', 'h'};
  a.temp_path = "/tmp/a.part";
  a.replace_existing = true;
  TransferFileRow b = file_row(1, "dir/b.txt", 20);
  b.expected_hash.reset();
  ASSERT_STORAGE_OK(repo().insert_transfer(t, std::vector{a, b}));

  TransferRow row = transfer(1);
  EXPECT_EQ(row.session_id, t.session_id);
  EXPECT_EQ(row.direction, TransferDirection::send);
  EXPECT_EQ(row.verified_bytes, 0u);
  EXPECT_FALSE(row.error_code.has_value());
  EXPECT_EQ(row.elapsed_millis, 0u);
  EXPECT_FALSE(row.pause_reason.has_value());
  // A fresh row has had no update yet, so its update time starts out equal to its creation time.
  EXPECT_EQ(row.updated_at, row.created_at);
  EXPECT_EQ(row.send_type, std::optional<std::uint8_t>(1));

  auto files = repo().list_transfer_files(id16(1));
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].relative_path, "dir/b.txt");  // ascending file id
  EXPECT_FALSE((*files)[0].expected_hash.has_value());
  EXPECT_EQ((*files)[1].source_locator, a.source_locator);
  EXPECT_EQ((*files)[1].temp_path, a.temp_path);
  EXPECT_TRUE((*files)[1].replace_existing);

  // Not finding a transfer is a successful call with an empty optional, and its file list is a
  // successful empty vector. Callers must test for the value separately from ok().
  auto missing = repo().get_transfer(id16(99));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto no_files = repo().list_transfer_files(id16(99));
  ASSERT_TRUE(no_files.ok());
  EXPECT_TRUE(no_files->empty());
}

// Each rejected insert must leave neither a transfer row nor a file row. The two checks at the end
// measure that for all the failures together.
TEST_F(TransfersTest, InsertIsAllOrNothing) {
  ASSERT_STORAGE_OK(repo().upsert_device(device(9)));
  NewTransfer t = new_transfer(1, 9);
  // A transfer without files is valid. This is the one insert that succeeds, and its session id is
  // reused below to provoke a collision.
  ASSERT_STORAGE_OK(repo().insert_transfer(t, {}));  // no files

  // The two files have different ids but the same path, so it is the path that must be unique
  // within a transfer.
  NewTransfer dup_path = new_transfer(2, 9);
  EXPECT_STORAGE_CODE(
      repo().insert_transfer(dup_path, std::vector{file_row(1, "same", 1), file_row(2, "same", 1)}),
      codes::constraint_violation);
  NewTransfer same_session = new_transfer(3, 9);
  same_session.session_id = t.session_id;
  EXPECT_STORAGE_CODE(repo().insert_transfer(same_session, std::vector{file_row(1, "x", 1)}),
                      codes::constraint_violation);
  EXPECT_STORAGE_CODE(repo().insert_transfer(new_transfer(4, 55), {}),
                      codes::constraint_violation);  // unknown peer device
  // An empty path is refused as invalid input with its own message, unlike the cases above, which
  // come back as constraint violations.
  EXPECT_INVALID_INPUT(repo().insert_transfer(new_transfer(5, 9), std::vector{file_row(1, "", 1)}),
                       "relative path is empty or too long");

  auto all = repo().list_transfers(1000);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  RawDb raw(db_path());
  // The surviving transfer has no files, so a single row here would have to come from one of the
  // failed inserts.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM transfer_files"), 0);
}

TEST_F(TransfersTest, ListOrderAndLimits) {
  ASSERT_STORAGE_OK(repo().upsert_device(device(9)));
  // Insertion order is 3, 1, 2, 4. Transfer 4 gets time 9000 and the others share 5000, which
  // forces the listing to break ties by id: the full order is 4, 1, 2, 3, and a limit of 3 cuts
  // off transfer 3.
  for (std::uint8_t seed : {3, 1, 2, 4}) {
    NewTransfer t = new_transfer(seed, 9);
    t.created_at = seed == 4 ? 9000 : 5000;
    t.is_text = seed == 2;
    t.is_clipboard = seed == 3;
    if (t.is_text) {
      t.total_bytes = 5;
      ASSERT_STORAGE_OK(repo().insert_transfer(t, std::vector{file_row(1, "text.txt", 5)}));
    } else {
      ASSERT_STORAGE_OK(repo().insert_transfer(t, {}));
    }
  }
  auto listed = repo().list_transfers(3);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].transfer_id, id16(4));
  EXPECT_EQ((*listed)[1].transfer_id, id16(1));
  EXPECT_EQ((*listed)[2].transfer_id, id16(2));
  ASSERT_STORAGE_OK(repo().list_transfers(1));
  // The limits 1 and 1000 are accepted elsewhere in these tests, so 0 and 1001 are the first
  // values outside the range at either end. They are refused, not clamped.
  EXPECT_INVALID_INPUT(repo().list_transfers(0), "transfer query limit is out of bounds");
  EXPECT_INVALID_INPUT(repo().list_transfers(1001), "transfer query limit is out of bounds");

  // Text transfers and clipboard transfers are both returned here, although transfer 3 has only
  // is_clipboard set. The tie at 5000 again falls to the smaller id.
  auto texts = repo().list_text_transfers();
  ASSERT_TRUE(texts.ok());
  ASSERT_EQ(texts->size(), 2u);
  EXPECT_EQ((*texts)[0].transfer_id, id16(2));
  EXPECT_EQ((*texts)[1].transfer_id, id16(3));

  // Final states drop out of the unfinished list; the rest come newest first, without a limit.
  ASSERT_STORAGE_OK(repo().set_transfer_state(id16(1), TransferState::completed, std::nullopt, 9500));
  ASSERT_STORAGE_OK(repo().set_transfer_state(id16(3), TransferState::failed, "transfer.io", 9500));
  auto unfinished = repo().list_unfinished_transfers();
  ASSERT_TRUE(unfinished.ok());
  ASSERT_EQ(unfinished->size(), 2u);
  EXPECT_EQ((*unfinished)[0].transfer_id, id16(4));
  EXPECT_EQ((*unfinished)[1].transfer_id, id16(2));
}

// A top-level name is the part of a path before its first slash, or the whole path when it has
// none. The summary gives the number of distinct names and the name belonging to the smallest file
// id.
TEST_F(TransfersTest, FilesSummaryCountsTopLevelNamesInTheDatabase) {
  struct Case {
    const char* name;
    std::vector<TransferFileRow> files;  // inserted in this order
    std::uint64_t count;
    const char* first;
  };
  // In the mixed case, ids 1 and 2 both reduce to "Docs", id 3 to "b.txt" and id 4 to "a.txt",
  // which makes 3 names with "Docs" first. In the prefix case "ab", "a" and "abc" stay three
  // names; comparing by prefix instead of by the whole component would merge them.
  const Case cases[] = {
      {"no files", {}, 0, ""},
      {"one file", {file_row(1, "photo.bin", 10)}, 1, "photo.bin"},
      {"one folder with sub-folders",
       {file_row(1, "Album/cover.bin", 1), file_row(2, "Album/edits/e1.bin", 1), file_row(3, "Album/raw/r1.bin", 1),
        file_row(4, "Album/raw/r2.bin", 1)},
       1, "Album"},
      // The first file is the one with the smallest id, not the first inserted.
      {"files and a folder",
       {file_row(3, "b.txt", 1), file_row(1, "Docs/x", 1), file_row(2, "Docs/sub/y", 1), file_row(4, "a.txt", 1)},
       3, "Docs"},
      {"names that only share a prefix", {file_row(1, "ab/c", 1), file_row(2, "a/c", 1), file_row(3, "abc", 1)}, 3, "ab"},
      {"non-ASCII names", {file_row(1, "Fotos \u00e4\u00f6/\u00fc.jpg", 1), file_row(2, "\u65e5\u672c.txt", 1)}, 2,
       "Fotos \u00e4\u00f6"},
  };
  // The seed is also the transfer id. Rows of earlier cases stay in the database, so a summary
  // that failed to filter by transfer would count their names too.
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_transfer(seed, 9, c.files, TransferDirection::send, TransferState::completed);
    auto summary = repo().summarize_transfer_files(id16(seed));
    ASSERT_TRUE(summary.ok());
    EXPECT_EQ(summary->top_level_count, c.count);
    EXPECT_EQ(summary->first_top_level_name, c.first);
    ++seed;
  }
  auto unknown = repo().summarize_transfer_files(id16(99));
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->top_level_count, 0u);
  EXPECT_EQ(unknown->first_top_level_name, "");

  // Both halves find the transfer's files through its keys; no plan step reads every file row.
  RawDb raw(db_path());
  std::string plan;
  sqlite3_stmt* stmt = nullptr;
  // EXPLAIN QUERY PLAN makes SQLite describe how it would run the statement without running it, so
  // the parameters can stay unbound.
  ASSERT_EQ(sqlite3_prepare_v2(raw.get(), ("EXPLAIN QUERY PLAN " + std::string(detail::kTransferFilesSummary)).c_str(),
                               -1, &stmt, nullptr),
            SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    // Column 3 of a plan row holds the readable description of the step.
    plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
    plan += "\n";
  }
  sqlite3_finalize(stmt);
  EXPECT_EQ(plan.find("SCAN transfer_files"), std::string::npos) << plan;
  std::size_t searches = 0;
  // Counts the keyed searches by moving one character past each hit. Two are required, one for
  // each half of the query; the check above alone would still pass if a half disappeared from the
  // statement.
  for (std::size_t at = plan.find("(transfer_id=?)"); at != std::string::npos; at = plan.find("(transfer_id=?)", at + 1)) {
    ++searches;
  }
  EXPECT_EQ(searches, 2u) << plan;
}

// One unreadable row makes the whole listing fail instead of being skipped, and fetching that
// transfer by id fails in the same way.
TEST_F(TransfersTest, RowsThatBreakTheRecordFailListings) {
  store_transfer(1, 9, {file_row(1, "a", 1)});
  RawDb raw(db_path());
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"send_type 7", "UPDATE transfers SET send_type = 7"},
      {"state in the wrong case", "UPDATE transfers SET state = 'Paused'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(raw.exec("PRAGMA ignore_check_constraints = 1;" + std::string(c.sql) +
                       ";PRAGMA ignore_check_constraints = 0;"),
              SQLITE_OK);
    EXPECT_STORAGE_CODE(repo().list_transfers(10), codes::query_failed);
    EXPECT_STORAGE_CODE(repo().get_transfer(id16(1)), codes::query_failed);
    // Puts valid values in both columns, so the next case starts from a readable row and tests its
    // own fault alone. The listing that follows confirms that the planted value was what caused
    // the failure.
    ASSERT_EQ(raw.exec("UPDATE transfers SET send_type = NULL, state = 'transferring'"),
              SQLITE_OK);
    ASSERT_STORAGE_OK(repo().list_transfers(10));
  }
  auto failure = repo().control_transfer_transition(id16(1), TransferTransition::cancel, 1);
  ASSERT_TRUE(failure.ok());
}

// A resume is granted only when session, peer, manifest hash and the complete set of files all
// agree with a stored receive. The first half checks the successful answer, the second half
// changes one thing at a time.
TEST_F(TransfersTest, ResumeLookUpNeedsTheExactStoredFiles) {
  TransferFileRow a = file_row(1, "a", 100);
  TransferFileRow b = file_row(2, "b", 200);
  b.expected_hash.reset();
  TransferFileRow c = file_row(3, "c", 300);
  c.temp_path = "/root/.c~1.part";
  store_transfer(1, 9, {a, b, c});
  // Gives file c a verified range, so the answer can show that progress is returned per file: c
  // has one range and a has none.
  ASSERT_STORAGE_OK(repo().commit_checkpoint(id16(1), id16(3), std::vector<ByteRange>{{0, 50}}, 1, 9));
  // Building the transfer again from the same seeds yields the same session id and manifest hash
  // as the stored one. The look-up below depends on that.
  const NewTransfer stored = new_transfer(1, 9);

  auto ask = [](const TransferFileRow& f) {
    return ResumeFile{f.file_id, f.size, f.mtime_ms, f.expected_hash};
  };
  // The order c, a, b differs from the stored id order on purpose, because the answer must follow
  // the request.
  const std::vector<ResumeFile> request = {ask(c), ask(a), ask(b)};
  auto found = repo().load_transfer_by_session(stored.session_id, id32(9), stored.manifest_hash,
                                               request);
  ASSERT_TRUE(found.ok()) << found.error().describe();
  EXPECT_EQ(found->transfer_id, id16(1));
  ASSERT_EQ(found->files.size(), 3u);
  EXPECT_EQ(found->files[0].relative_path, "c");  // request order
  EXPECT_EQ(found->files[0].verified_ranges, (std::vector<VerifiedRange>{{0, 50, 1}}));
  EXPECT_EQ(found->files[0].temp_path, c.temp_path);  // a resume reopens only this part file
  EXPECT_EQ(found->files[1].relative_path, "a");
  EXPECT_TRUE(found->files[1].verified_ranges.empty());
  EXPECT_EQ(found->files[2].expected_hash, std::nullopt);

  struct Case {
    const char* name;
    std::vector<ResumeFile> files;
    Id16 session;
    Id32 peer;
    Digest manifest;
  };
  // Copies the matching request before changing it, so each case differs from a valid resume in
  // one respect and the cases cannot affect each other.
  auto with = [&](auto change) {
    auto files = request;
    change(files);
    return files;
  };
  // Indexes follow the request order c, a, b. The repeated id turns it into c, a, a: the count is
  // still 3 and each id exists, so comparing counts and ids alone would accept it. File b is
  // stored without a digest and a with one, so the last two digest cases show that a missing
  // digest matches only a missing digest, whichever side lacks it.
  const Case mismatches[] = {
      {"missing file", with([](auto& f) { f.pop_back(); }), stored.session_id, id32(9),
       stored.manifest_hash},
      {"extra file", with([](auto& f) { f.push_back({id16(4), 1, 1, std::nullopt}); }),
       stored.session_id, id32(9), stored.manifest_hash},
      {"repeated id", with([](auto& f) { f[2] = f[1]; }), stored.session_id, id32(9),
       stored.manifest_hash},
      {"size", with([](auto& f) { f[0].size += 1; }), stored.session_id, id32(9),
       stored.manifest_hash},
      {"mtime", with([](auto& f) { f[0].modified_time_ms += 1; }), stored.session_id, id32(9),
       stored.manifest_hash},
      {"digest differs", with([](auto& f) { f[0].content_hash = digest(77); }), stored.session_id,
       id32(9), stored.manifest_hash},
      {"digest on one side", with([](auto& f) { f[2].content_hash = digest(77); }),
       stored.session_id, id32(9), stored.manifest_hash},
      {"digest missing", with([](auto& f) { f[1].content_hash.reset(); }), stored.session_id,
       id32(9), stored.manifest_hash},
      {"other peer", request, stored.session_id, id32(8), stored.manifest_hash},
      {"other manifest", request, stored.session_id, id32(9), digest(99)},
      {"unknown session", request, id16(42), id32(9), stored.manifest_hash},
  };
  for (const auto& m : mismatches) {
    SCOPED_TRACE(m.name);
    // Every mismatch returns the same code, including an unknown session, so a caller cannot learn
    // from it which part differed.
    EXPECT_STORAGE_CODE(repo().load_transfer_by_session(m.session, m.peer, m.manifest, m.files),
                        codes::resume_mismatch);
  }

  // A stored send with that session never matches.
  store_transfer(2, 9, {file_row(1, "a", 100)}, TransferDirection::send);
  const NewTransfer send = new_transfer(2, 9);
  EXPECT_STORAGE_CODE(repo().load_transfer_by_session(send.session_id, id32(9), send.manifest_hash,
                                                      std::vector{ask(file_row(1, "a", 100))}),
                      codes::resume_mismatch);

  // An oversized request is refused as invalid input, not reported as a mismatch, so callers can
  // tell the two apart.
  std::vector<ResumeFile> too_many(100001);
  EXPECT_INVALID_INPUT(repo().load_transfer_by_session(stored.session_id, id32(9),
                                                       stored.manifest_hash, too_many),
                       "resume file count exceeds manifest limit");
}

TEST_F(TransfersTest, FileStateRenameAndFingerprint) {
  store_transfer(1, 9, {file_row(1, "a", 100), file_row(2, "b", 100)});
  ASSERT_STORAGE_OK(repo().set_file_state(id16(1), id16(1), FileState::verifying, digest(5)));
  // Passing no hash keeps the one already stored. The read below still finds digest(5) after this
  // second call.
  ASSERT_STORAGE_OK(repo().set_file_state(id16(1), id16(1), FileState::completed, std::nullopt));
  auto files = repo().list_transfer_files(id16(1));
  ASSERT_TRUE(files.ok());
  EXPECT_EQ((*files)[0].state, FileState::completed);
  EXPECT_EQ((*files)[0].actual_hash, std::optional<Digest>(digest(5)));
  EXPECT_INVALID_INPUT(repo().set_file_state(id16(1), id16(7), FileState::failed, std::nullopt),
                       "transfer file does not exist");

  // 4096 bytes is the longest path accepted; 4097 and the empty path are both refused.
  ASSERT_STORAGE_OK(repo().rename_transfer_file(id16(1), id16(1), std::string(4096, 'r')));
  EXPECT_INVALID_INPUT(repo().rename_transfer_file(id16(1), id16(1), std::string(4097, 'r')),
                       "relative path length is invalid");
  EXPECT_INVALID_INPUT(repo().rename_transfer_file(id16(1), id16(1), ""),
                       "relative path length is invalid");
  EXPECT_INVALID_INPUT(repo().rename_transfer_file(id16(1), id16(7), "z"),
                       "transfer file does not exist");
  // File 1 now holds this path, so giving it to file 2 breaks the rule that paths are unique
  // within a transfer.
  EXPECT_STORAGE_CODE(repo().rename_transfer_file(id16(1), id16(2), std::string(4096, 'r')),
                      codes::constraint_violation);
  ASSERT_STORAGE_OK(repo().rename_transfer_file(id16(1), id16(1), "a (1)"));

  const FileFingerprint print{Bytes{1, 2, 3}, 100, 777};
  // A file key that is present must hold at least 1 and at most 64 bytes. Having no key at all is
  // a different, valid case, used in the duplicate look-up test.
  EXPECT_INVALID_INPUT(repo().record_final_fingerprint(id16(1), id16(1), {Bytes(65, 1), 100, 1}),
                       "file key length is out of range");
  EXPECT_INVALID_INPUT(repo().record_final_fingerprint(id16(1), id16(1), {Bytes{}, 100, 1}),
                       "file key length is out of range");
  // SQLite integers are signed 64-bit, so 2^63 is one more than the largest size that can be
  // stored.
  EXPECT_INVALID_INPUT(repo().record_final_fingerprint(id16(1), id16(1), {std::nullopt, 1ull << 63, 1}),
                       "file size exceeds SQLite range");
  // The fingerprint must describe the file that was received: size 99 does not fit the stored 100,
  // and file 2 has the right size but was never completed. Both get the same message.
  EXPECT_INVALID_INPUT(repo().record_final_fingerprint(id16(1), id16(1), {print.final_file_key, 99, 777}),
                       "completed receive file does not exist");
  EXPECT_INVALID_INPUT(repo().record_final_fingerprint(id16(1), id16(2), print),
                       "completed receive file does not exist");
  ASSERT_STORAGE_OK(repo().record_final_fingerprint(id16(1), id16(1), print));
}

TEST_F(TransfersTest, CompletionCarriesTheFingerprintInOneTransaction) {
  store_transfer(1, 9, {file_row(1, "a", 100), file_row(2, "b", 100), file_row(3, "c", 100)});
  const std::string root = "/home/user/Downloads";
  const FileFingerprint print{Bytes{4, 4}, 100, 321};
  ASSERT_STORAGE_OK(repo().complete_received_file(id16(1), id16(1), digest(7), print));
  // A fingerprint the database refuses is dropped; the completion is kept.
  ASSERT_STORAGE_OK(repo().complete_received_file(id16(1), id16(2), digest(8), {Bytes(65, 1), 100, 1}));
  // An unknown file stores nothing.
  EXPECT_INVALID_INPUT(repo().complete_received_file(id16(1), id16(9), digest(9), print),
                       "transfer file does not exist");
  // Files 1 and 2 both end up completed with their own hash, although only the first had an
  // acceptable fingerprint.
  auto files = repo().list_transfer_files(id16(1));
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].state, FileState::completed);
  EXPECT_EQ((*files)[0].actual_hash, std::optional<Digest>(digest(7)));
  EXPECT_EQ((*files)[1].state, FileState::completed);
  EXPECT_EQ((*files)[1].actual_hash, std::optional<Digest>(digest(8)));
  // File 3 was never completed by name, so this shows that the refused call for id 9 did not touch
  // a neighbouring row.
  EXPECT_NE((*files)[2].state, FileState::completed);
  ASSERT_STORAGE_OK(repo().set_transfer_state(id16(1), TransferState::completed, std::nullopt, 100));
  // No separate call recorded a fingerprint in this test, so finding digest(7) proves that the
  // completion stored it.
  auto found = repo().find_received_duplicate(root, "a", print);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value(), std::optional<Digest>(digest(7)));
}

TEST_F(TransfersTest, ReceivedDuplicateLookUp) {
  // Two receives into the same root completed the same path; a send did too.
  for (std::uint8_t seed : {1, 2, 3}) {
    auto direction = seed == 3 ? TransferDirection::send : TransferDirection::receive;
    store_transfer(seed, 9, {file_row(1, "photo.jpg", 100)}, direction, TransferState::completed);
    // The digests become 41, 42 and 43, so a returned digest tells which transfer answered.
    ASSERT_STORAGE_OK(repo().set_file_state(id16(seed), id16(1), FileState::completed,
                                            digest(static_cast<std::uint8_t>(40 + seed))));
    // The times 100, 200 and 300 make transfer 2 the newest receive. Transfer 3 is later still,
    // but it is a send.
    ASSERT_STORAGE_OK(repo().set_transfer_state(id16(seed), TransferState::completed, std::nullopt,
                                                100 * seed));
  }
  const FileFingerprint keyed{Bytes{9, 9}, 100, 555};
  const FileFingerprint unkeyed{std::nullopt, 100, 555};
  ASSERT_STORAGE_OK(repo().record_final_fingerprint(id16(1), id16(1), keyed));
  ASSERT_STORAGE_OK(repo().record_final_fingerprint(id16(2), id16(1), keyed));
  // The file in the send is completed and has the right size, yet a fingerprint is accepted only
  // for received files.
  EXPECT_INVALID_INPUT(repo().record_final_fingerprint(id16(3), id16(1), keyed),
                       "completed receive file does not exist");

  const std::string root = "/home/user/Downloads";
  // Transfers 1 and 2 both match on root, path and fingerprint. The newer one wins, which gives
  // 42.
  auto newest = repo().find_received_duplicate(root, "photo.jpg", keyed);
  ASSERT_TRUE(newest.ok());
  EXPECT_EQ(newest.value(), std::optional<Digest>(digest(42)));
  // A look-up without a key does not act as a wildcard: both stored fingerprints have a key, so
  // neither matches.
  auto no_key = repo().find_received_duplicate(root, "photo.jpg", unkeyed);
  ASSERT_TRUE(no_key.ok());
  EXPECT_FALSE(no_key->has_value());
  auto other_root = repo().find_received_duplicate("/elsewhere", "photo.jpg", keyed);
  ASSERT_TRUE(other_root.ok());
  EXPECT_FALSE(other_root->has_value());
  // Recording this size is an error, but looking it up is not. No stored row can have such a size,
  // so the answer is simply that there is no duplicate.
  auto huge = repo().find_received_duplicate(root, "photo.jpg", {std::nullopt, 1ull << 63, 1});
  ASSERT_TRUE(huge.ok());
  EXPECT_FALSE(huge->has_value());
  EXPECT_INVALID_INPUT(repo().find_received_duplicate(root, "photo.jpg", {Bytes(65, 0), 1, 1}),
                       "file key length is out of range");

  ASSERT_STORAGE_OK(repo().set_file_state(id16(1), id16(1), FileState::completed, std::nullopt));
  // Replaces the keyed fingerprint of transfer 1 with one that has no key. An absent key must then
  // match an absent key, which an ordinary SQL equality on NULL would not do. The result is 41 and
  // not 42, because transfer 2 still has its key.
  ASSERT_STORAGE_OK(repo().record_final_fingerprint(id16(1), id16(1), unkeyed));
  auto only_null_key = repo().find_received_duplicate(root, "photo.jpg", unkeyed);
  ASSERT_TRUE(only_null_key.ok());
  EXPECT_EQ(only_null_key.value(), std::optional<Digest>(digest(41)));
}

// Two questions are asked about a destination. It is in use while an unfinished file of an
// unfinished receive points to it, and it is recorded as soon as any receive has named it. The
// later part asks which source locators are still needed by sends.
TEST_F(TransfersTest, DestinationAndSourcesInUse) {
  TransferFileRow done = file_row(1, "done.txt", 1);
  TransferFileRow open = file_row(2, "open.txt", 1);
  store_transfer(1, 9, {done, open});
  ASSERT_STORAGE_OK(repo().set_file_state(id16(1), id16(1), FileState::completed, digest(1)));
  const std::string root = "/home/user/Downloads";
  // Uses EXPECT because the ASSERT macros return without a value and would not compile in a lambda
  // that returns bool. A failed query is reported and then counts as false.
  auto in_use = [&](std::string_view root_arg, std::string_view path) {
    auto answer = repo().destination_in_use(root_arg, path);
    EXPECT_TRUE(answer.ok());
    return answer.ok() && *answer;
  };
  auto recorded = [&](std::string_view root_arg, std::string_view path) {
    auto answer = repo().destination_recorded(root_arg, path);
    EXPECT_TRUE(answer.ok());
    return answer.ok() && *answer;
  };
  EXPECT_TRUE(in_use(root, "open.txt"));
  EXPECT_FALSE(in_use(root, "done.txt"));
  EXPECT_FALSE(in_use("/other", "open.txt"));
  // Every transfer state that is not final holds its unfinished files.
  for (TransferState state : {TransferState::draft, TransferState::offering, TransferState::awaiting_acceptance,
                              TransferState::preparing, TransferState::paused, TransferState::waiting_for_peer,
                              TransferState::verifying, TransferState::cancelling}) {
    SCOPED_TRACE(to_text(state));
    ASSERT_STORAGE_OK(repo().set_transfer_state(id16(1), state, std::nullopt, 1));
    EXPECT_TRUE(in_use(root, "open.txt"));
  }
  // Skipping the file releases its destination even though the transfer itself is still active.
  ASSERT_STORAGE_OK(repo().set_file_state(id16(1), id16(2), FileState::skipped, std::nullopt));
  EXPECT_FALSE(in_use(root, "open.txt"));
  // Makes the file unfinished again, so the next answer can change only because the transfer has
  // failed.
  ASSERT_STORAGE_OK(repo().set_file_state(id16(1), id16(2), FileState::pending, std::nullopt));
  ASSERT_STORAGE_OK(repo().set_transfer_state(id16(1), TransferState::failed, std::nullopt, 1));
  EXPECT_FALSE(in_use(root, "open.txt"));
  // Recorded destinations count in every state, finished ones included; sends never do.
  EXPECT_TRUE(recorded(root, "open.txt"));
  EXPECT_TRUE(recorded(root, "done.txt"));
  EXPECT_FALSE(recorded(root, "other.txt"));
  EXPECT_FALSE(recorded("/other", "done.txt"));
  store_transfer(2, 9, {file_row(1, "sent.txt", 1)}, TransferDirection::send, TransferState::completed);
  EXPECT_FALSE(recorded(root, "sent.txt"));

  // Both look-ups find files through the (transfer_id, relative_path) key, never by reading
  // every stored file row; the in-use one also finds its transfers through the state index.
  struct Plan {
    std::string_view sql;
    // Text that must appear in the plan for the transfers table, aliased t. The recorded query has
    // to consider transfers in every state, so a scan of that table is expected there.
    const char* transfers_step;
  };
  RawDb raw(db_path());
  for (const Plan& p : {Plan{detail::kDestinationInUse, "SEARCH t USING INDEX transfers_state_updated_idx"},
                        Plan{detail::kDestinationRecorded, "SCAN t"}}) {
    SCOPED_TRACE(p.sql);
    std::string plan;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw.get(), ("EXPLAIN QUERY PLAN " + std::string(p.sql)).c_str(), -1, &stmt,
                                 nullptr),
              SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      plan += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 3));
      plan += "\n";
    }
    sqlite3_finalize(stmt);
    // The alias f stands for the file rows. Requiring a search as well as the absence of a scan
    // keeps the test from passing on an empty plan.
    EXPECT_EQ(plan.find("SCAN f"), std::string::npos) << plan;
    EXPECT_NE(plan.find("SEARCH f USING"), std::string::npos) << plan;
    EXPECT_NE(plan.find(p.transfers_step), std::string::npos) << plan;
  }

  // Sends: failed and paused count, cancelled and completed do not.
  const TransferState states[] = {TransferState::failed, TransferState::paused,
                                  TransferState::cancelled, TransferState::completed};
  // Seeds 10 to 13 follow the order of the states, so transfer 13 is the completed one queried at
  // the end.
  std::uint8_t seed = 10;
  for (TransferState state : states) {
    TransferFileRow f = file_row(1, "pkg", 1);
    // Each locator ends in the name of its transfer's state, so the results show directly which
    // states were counted.
    const std::string locator = "package:outgoing-packages/" + std::string(to_text(state));
    f.source_locator = Bytes(locator.begin(), locator.end());
    TransferFileRow plain = file_row(2, "plain", 1);
    plain.source_locator = Bytes{'f', 'i', 'l', 'e'};
    store_transfer(seed, 9, {f, plain}, TransferDirection::send, state);
    ++seed;
  }
  // A failed send still holds its sources, whereas a failed receive gave up its destination above.
  auto sources = repo().sources_in_use("outgoing-packages");
  ASSERT_TRUE(sources.ok());
  std::vector<std::string> found;
  for (const auto& s : *sources) found.emplace_back(s.begin(), s.end());
  // Sorting first means the test does not depend on the order in which the repository returns the
  // locators.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"package:outgoing-packages/failed",
                                             "package:outgoing-packages/paused"}));

  // One transfer's matching locators, whatever its state; other transfers and plain files stay out.
  auto completed = repo().transfer_sources_containing(id16(13), "outgoing-packages");
  ASSERT_TRUE(completed.ok());
  ASSERT_EQ(completed->size(), 1u);
  EXPECT_EQ(std::string(completed->front().begin(), completed->front().end()), "package:outgoing-packages/completed");
  auto none = repo().transfer_sources_containing(id16(99), "outgoing-packages");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Deletion is refused for a paused transfer and carried out once it is cancelled. A refusal is a
// successful call that returns false, not an error.
TEST_F(TransfersTest, DeleteOnlyFinishedTransfers) {
  store_transfer(1, 9, {file_row(1, "a", 10)}, TransferDirection::receive, TransferState::paused);
  // Stores a verified range, so the test can check that the refusal leaves progress intact and
  // that the deletion removes it.
  ASSERT_STORAGE_OK(repo().commit_checkpoint(id16(1), id16(1), std::vector<ByteRange>{{0, 5}}, 1, 2));
  auto kept = repo().delete_finished_transfer(id16(1));
  ASSERT_TRUE(kept.ok());
  EXPECT_FALSE(*kept);
  EXPECT_EQ(repo().load_file_ranges(id16(1), id16(1))->size(), 1u);

  ASSERT_STORAGE_OK(repo().set_transfer_state(id16(1), TransferState::cancelled, std::nullopt, 3));
  auto deleted = repo().delete_finished_transfer(id16(1));
  ASSERT_TRUE(deleted.ok());
  EXPECT_TRUE(*deleted);
  RawDb raw(db_path());
  // Reads the tables directly, since a repository query by transfer id could hide file or range
  // rows left without a parent.
  EXPECT_EQ(raw.integer("SELECT count(*) FROM transfer_files"), 0);
  EXPECT_EQ(raw.integer("SELECT count(*) FROM verified_ranges"), 0);
  // The transfer is already gone, so a second delete returns false, the same answer as for one
  // that is not finished.
  auto unknown = repo().delete_finished_transfer(id16(1));
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace pelvane::storage::test
