#pragma once
// Ids of every transfer not in a final state, read straight from the database file
// (read-only), newest first.
// TODO: replace with a repository operation listing unfinished transfers once storage has one.

#include <filesystem>
#include <optional>
#include <vector>

#include "pelvane/storage/records.hpp"

namespace pelvane::core::detail {

std::optional<std::vector<storage::Id16>> list_unfinished_transfer_ids(const std::filesystem::path& database);

}  // namespace pelvane::core::detail
