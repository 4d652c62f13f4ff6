/*
 * Edits the dashboard's lists in place and collects the file paths that belong to transfer
 * records. The functions work on plain containers and take no lock, so a caller that shares a list
 * must hold its lock. Removing an entry keeps the order of the rest, and an id without a match
 * changes nothing. The path helpers append to the caller's list, and append_row_paths builds on
 * record_files.
 */
#include "pelvane/dashboard/edits.hpp"

#include <algorithm>
#include <filesystem>

#include "pelvane/core/relative_path.hpp"

namespace pelvane::ffi {
namespace {

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

void remove_records_by_ids(std::vector<bridge::TransferTask>& tasks, const std::vector<std::string>& ids) {
  std::erase_if(tasks, [&](const bridge::TransferTask& task) { return listed(ids, task.transfer_id); });
}

void remove_offer(std::vector<bridge::IncomingOffer>& offers, std::string_view offer_id) {
  std::erase_if(offers, [&](const bridge::IncomingOffer& offer) { return offer.transfer_id == offer_id; });
}

void remove_conflict_request(std::vector<bridge::ConflictRequest>& requests, std::string_view request_id) {
  std::erase_if(requests, [&](const bridge::ConflictRequest& request) { return request.conflict_id == request_id; });
}

void remove_device(std::vector<bridge::DashboardDevice>& devices, std::string_view device_id) {
  std::erase_if(devices, [&](const bridge::DashboardDevice& device) { return device.device_id == device_id; });
}

// The replaced entry stays if it is also the kept one, but ids in listed_ids go in either case.
// With replaced "a", kept "b" and listed_ids {"c"}, entries a and c are removed; with replaced and
// kept both "a", only c is.
void remove_replaced_devices(std::vector<bridge::DashboardDevice>& devices, std::string_view replaced,
                             std::string_view kept, const std::vector<std::string>& listed_ids) {
  const bool drop_replaced = replaced != kept;
  std::erase_if(devices, [&](const bridge::DashboardDevice& device) {
    return (drop_replaced && device.device_id == replaced) || listed(listed_ids, device.device_id);
  });
}

void remove_listed_devices(std::vector<bridge::DashboardDevice>& devices, const std::vector<std::string>& ids) {
  std::erase_if(devices, [&](const bridge::DashboardDevice& device) { return listed(ids, device.device_id); });
}

void remove_devices_in_set(std::vector<bridge::DashboardDevice>& devices,
                           const std::set<std::string, std::less<>>& ids) {
  std::erase_if(devices, [&](const bridge::DashboardDevice& device) { return ids.contains(device.device_id); });
}

void remove_address(AddressList& addresses, const transport::SocketAddress& address) {
  std::erase(addresses, address);
}

// Drops only repeats that stand next to each other, so equal addresses must be grouped beforehand
// to get a unique list: A, A, B, A becomes A, B, A and returns 3.
std::size_t drop_repeated_addresses(AddressList& addresses) {
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses.size();
}

// An address enters seen as soon as it is checked, so a repeat inside addresses is dropped too.
// With seen {A} and addresses {A, B, B}, addresses becomes {B} and seen becomes {A, A, B, B}.
void keep_unseen_addresses(AddressList& addresses, AddressList& seen) {
  std::erase_if(addresses, [&](const transport::SocketAddress& address) {
    const bool known = std::find(seen.begin(), seen.end(), address) != seen.end();
    seen.push_back(address);
    return known;
  });
}

void append_tail(std::vector<std::string>& out, std::vector<std::string> owned, std::size_t skip) {
  // Keeps begin() + skip inside the vector. With three entries, skip 1 moves the last two and skip
  // 3 adds nothing.
  if (skip >= owned.size()) return;
  out.insert(out.end(), std::make_move_iterator(owned.begin() + static_cast<std::ptrdiff_t>(skip)),
             std::make_move_iterator(owned.end()));
}

void append_optional_texts(std::vector<std::string>& out, std::optional<std::string> first,
                           std::optional<std::string> second) {
  if (first) out.push_back(std::move(*first));
  if (second) out.push_back(std::move(*second));
}

// A sent row yields at most its source path. A received row yields the temporary path, the two
// part-file paths and the destination, in that order, leaving out those that are absent.
std::vector<std::string> record_files(storage::TransferDirection direction,
                                      const std::optional<std::string>& destination_root,
                                      const storage::TransferFileRow& row) {
  std::vector<std::string> out;
  if (direction == storage::TransferDirection::send) {
    if (row.source_locator) {
      std::string text(row.source_locator->begin(), row.source_locator->end());
      // The locator is stored as bytes, and one that is not valid UTF-8 is left out of the text
      // list.
      if (core::is_valid_utf8(text)) out.push_back(std::move(text));
    }
    return out;
  }
  if (row.temp_path) out.push_back(*row.temp_path);
  // The relative path is joined to the root only after it passes validation. Without a root or a
  // valid path, the row gives at most its temporary path.
  if (!destination_root || !core::validate_relative_path(row.relative_path)) return out;
  const std::filesystem::path destination = std::filesystem::path(*destination_root) / row.relative_path;
  if (auto hidden = core::hidden_part_path(destination)) out.push_back(hidden->string());
  if (auto older = core::part_path(destination)) out.push_back(older->string());
  out.push_back(destination.string());
  return out;
}

void append_row_paths(std::vector<std::string>& out, storage::TransferDirection direction,
                      const std::optional<std::string>& destination_root,
                      const std::vector<storage::TransferFileRow>& rows) {
  for (const auto& row : rows) {
    auto files = record_files(direction, destination_root, row);
    out.insert(out.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
  }
}

}  // namespace pelvane::ffi
