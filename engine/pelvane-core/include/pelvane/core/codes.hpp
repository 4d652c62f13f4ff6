#pragma once
// Stable dotted codes of the file pipeline, one line per code saying when it happens.

namespace pelvane::core::codes {

// --- file pipeline (FileError and source operations) ---
inline constexpr const char* kFileIo = "file.io";                                // an I/O call failed
inline constexpr const char* kFilePermissionDenied = "file.permission_denied";  // EACCES/EPERM on an I/O call
inline constexpr const char* kFileDiskFull = "file.disk_full";                  // ENOSPC on an I/O call
inline constexpr const char* kFileSourceNotRegular = "file.source_not_regular";  // a source is no regular file
inline constexpr const char* kFileSourceChanged = "file.source_changed";        // a source changed since it was scanned
inline constexpr const char* kFileSourceIncomplete = "file.source_incomplete";  // a reader finished before its end
inline constexpr const char* kFileUnsafePath = "file.unsafe_path";              // a relative path broke the path rules
inline constexpr const char* kFileDestinationExists = "file.destination_exists";  // destination or part name taken
inline constexpr const char* kFileInvalidChunkOffset = "file.invalid_chunk_offset";  // off grid or beyond written
inline constexpr const char* kFileInvalidChunkLength = "file.invalid_chunk_length";  // chunk of the wrong length
inline constexpr const char* kFileChunkDigestMismatch = "file.chunk_digest_mismatch";  // chunk bytes vs digest
inline constexpr const char* kFileDuplicateChunkConflict = "file.duplicate_chunk_conflict";  // rewritten chunk differs
inline constexpr const char* kFileDestinationIncomplete = "file.destination_incomplete";  // part file length != size
inline constexpr const char* kFileFinalDigestMismatch = "file.final_digest_mismatch";  // whole-file digest differs
inline constexpr const char* kFileSourceMetadata = "file.source_metadata";  // a source's metadata could not be read
inline constexpr const char* kFileSourceSeek = "file.source_seek";          // seeking a source failed
inline constexpr const char* kFileSourceRead = "file.source_read";          // reading a source range failed
inline constexpr const char* kFileSourceOpen = "file.source_open";          // opening a source failed
inline constexpr const char* kFileHashMissing = "file.hash_missing";        // a resumed item has no content hash
inline constexpr const char* kFileSourcePermission = "file.source_permission";  // host-provided source unavailable
inline constexpr const char* kFileRenameExhausted = "file.rename_exhausted";  // no free name up to 10,000
inline constexpr const char* kFileCreateDestination = "file.create_destination";  // receive root not creatable
inline constexpr const char* kFileCanonicalizeDestination = "file.canonicalize_destination";  // root not resolvable
inline constexpr const char* kFileCreateDirectory = "file.create_directory";  // a received folder not creatable
inline constexpr const char* kFileDestinationMetadata = "file.destination_metadata";  // destination lstat failed
inline constexpr const char* kFileDestinationConflict = "file.destination_conflict";  // a non-folder in a folder's place
inline constexpr const char* kFileDestinationUnavailable = "file.destination_unavailable";  // free-space query failed
inline constexpr const char* kFileRemoveFailed = "file.remove_failed";  // publishing with removal could not delete

// --- manifest and folder walk (DirectoryError) ---
inline constexpr const char* kDirectoryIo = "directory.io";  // walk or staging I/O failed
inline constexpr const char* kManifestRootNotDirectory = "manifest.root_not_directory";  // walked root is no folder
inline constexpr const char* kManifestSelectedSourceNotRegular = "manifest.selected_source_not_regular";  // unused
inline constexpr const char* kManifestSymlinkSource = "manifest.symlink_source";  // links met under policy Ask
inline constexpr const char* kManifestSpecialSource = "manifest.special_source";  // FIFO, socket or device met
inline constexpr const char* kManifestNonUtf8Path = "manifest.non_utf8_path";     // a name is not UTF-8
inline constexpr const char* kManifestDirectoryTooWide = "manifest.directory_too_wide";  // more than 10,000 children
inline constexpr const char* kManifestTooManyEntries = "manifest.too_many_entries";  // more than 100,000 entries
inline constexpr const char* kManifestTooDeep = "manifest.too_deep";              // deeper than 64 folders
inline constexpr const char* kManifestTotalBytesOverflow = "manifest.total_bytes_overflow";  // unused
inline constexpr const char* kManifestCaseCollision = "manifest.case_collision";  // two paths differ only in case
inline constexpr const char* kDirectoryExistingCaseCollision = "directory.existing_case_collision";  // unused
inline constexpr const char* kDirectoryDestinationSymlink = "directory.destination_symlink";  // unused
inline constexpr const char* kDirectoryDestinationOutsideRoot = "directory.destination_outside_root";  // unused
inline constexpr const char* kDirectoryConflictRequiresDecision = "directory.conflict_requires_decision";  // unused
inline constexpr const char* kDirectoryConflictTypeMismatch = "directory.conflict_type_mismatch";  // unused
inline constexpr const char* kDirectoryNoAvailableRename = "directory.no_available_rename";  // unused
inline constexpr const char* kManifestInvalidOrder = "manifest.invalid_order";    // unused
inline constexpr const char* kDirectoryInvalidConcurrency = "directory.invalid_concurrency";  // unused
inline constexpr const char* kDirectoryWorkerStopped = "directory.worker_stopped";  // unused
inline constexpr const char* kTransferCancelled = "transfer.cancelled";  // the cancellation check answered true
inline constexpr const char* kManifestLinkTargetInvalid = "manifest.link_target_invalid";  // link target empty/long/not UTF-8
inline constexpr const char* kSelectionTotalTooLarge = "selection.total_too_large";  // package content above 2^44
inline constexpr const char* kManifestNothingToSend = "manifest.nothing_to_send";  // only folders left after links
inline constexpr const char* kSessionRandomUnavailable = "session.random_unavailable";  // no secure random bytes

// --- receive entries ---
inline constexpr const char* kManifestInvalidFileId = "manifest.invalid_file_id";  // file id not 16 bytes
inline constexpr const char* kManifestInvalidDirectory = "manifest.invalid_directory";  // folder with size or digest
inline constexpr const char* kManifestInvalidEntryType = "manifest.invalid_entry_type";  // type neither 1 nor 2
inline constexpr const char* kProtocolInvalidDigest = "protocol.invalid_digest";  // content digest not 32 bytes

// --- source tasks ---
inline constexpr const char* kSessionDirectoryHasPayload = "session.directory_has_payload";  // folder streamed
inline constexpr const char* kSessionFileSourceMissing = "session.file_source_missing";  // resumed item without source
inline constexpr const char* kSessionSourceChannelClosed = "session.source_channel_closed";  // consumer went away
inline constexpr const char* kSessionReceiverCommitted = "session.receiver_committed";  // part slot already empty
inline constexpr const char* kTextInvalidSource = "text.invalid_source";  // text source empty, too long or not UTF-8

// --- native source registry ---
inline constexpr const char* kSelectionInvalidDescriptor = "selection.invalid_descriptor";  // negative or not dup-able
inline constexpr const char* kSelectionPermissionDenied = "selection.permission_denied";  // metadata/dup refused
inline constexpr const char* kSelectionIoFailed = "selection.io_failed";  // other metadata/dup failure
inline constexpr const char* kSelectionUnsupportedType = "selection.unsupported_type";  // not a regular file
inline constexpr const char* kSelectionNotSeekable = "selection.not_seekable";  // seeking failed
inline constexpr const char* kSelectionLimit = "selection.limit";  // 1000 files, 8 leases, or lease taken
inline constexpr const char* kSelectionInvalidLease = "selection.invalid_lease";  // lease id malformed

// --- recovery pass ---
inline constexpr const char* kRecoveryPreviouslyFailed = "recovery.previously_failed";
inline constexpr const char* kRecoverySourceLocatorMissing = "recovery.source_locator_missing";
inline constexpr const char* kRecoverySourcePermission = "recovery.source_permission";
inline constexpr const char* kRecoverySourceUnavailable = "recovery.source_unavailable";
inline constexpr const char* kRecoveryDestinationMissing = "recovery.destination_missing";
inline constexpr const char* kRecoveryFileStateUnwritable = "recovery.file_state_unwritable";
inline constexpr const char* kRecoveryFinalConflict = "recovery.final_conflict";
inline constexpr const char* kRecoveryJournalUnreadable = "recovery.journal_unreadable";
inline constexpr const char* kRecoveryNonContiguousJournal = "recovery.non_contiguous_journal";
inline constexpr const char* kRecoveryDestinationPermission = "recovery.destination_permission";
inline constexpr const char* kRecoveryPartMissing = "recovery.part_missing";
inline constexpr const char* kRecoveryPartInvalid = "recovery.part_invalid";
inline constexpr const char* kRecoveryUnjournaledTail = "recovery.unjournaled_tail";  // transfer still waits

// --- resume plan ---
inline constexpr const char* kResumeIdentityMismatch = "resume.identity_mismatch";  // map of another transfer
inline constexpr const char* kResumeFileMismatch = "resume.file_mismatch";  // map's files differ from the entries

// Message of a blocking task that ran a second time.
inline constexpr const char* kBlockingTaskRanTwice = "[internal exception] blocking task ran twice.";

}  // namespace pelvane::core::codes
