#pragma once

#include "ranges_internal.hpp"

#include "pelvane/storage/repository.hpp"
#include "sqlite_util.hpp"

namespace pelvane::storage {

struct Repository::Impl {
  detail::ConnectionHandle db;
  detail::VerifiedSums verified_sums;
};

namespace detail {

// Connection settings in their fixed order: busy timeout, foreign keys, WAL, synchronous
// FULL, autocheckpoint every 500 pages.
StorageResult<void> configure_connection(sqlite3* db);
// "quick_check" must answer exactly "ok".
StorageResult<void> check_integrity(sqlite3* db);

}  // namespace detail
}  // namespace pelvane::storage
