#pragma once
// Edits of the dashboard's and the address bookkeeping's plain lists, changed in place. Keys
// are compared byte for byte; socket addresses field by field (IPv6 flow information and scope
// id included). A removing edit keeps the order of what remains and leaves a list in which
// nothing matches untouched. No state and no locks of their own: the caller's lock (for the
// dashboard lists, the dashboard lock) covers them.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pelvane/bridge/records.hpp"
#include "pelvane/storage/records.hpp"
#include "pelvane/transport/socket_address.hpp"

namespace pelvane::ffi {

using AddressList = std::vector<transport::SocketAddress>;

// Tasks whose transfer id is in `ids`.
void remove_records_by_ids(std::vector<bridge::TransferTask>& tasks, const std::vector<std::string>& ids);
void remove_offer(std::vector<bridge::IncomingOffer>& offers, std::string_view offer_id);
void remove_conflict_request(std::vector<bridge::ConflictRequest>& requests, std::string_view request_id);
void remove_device(std::vector<bridge::DashboardDevice>& devices, std::string_view device_id);
// Devices with id `replaced` (unless it equals `kept`) and devices whose id is in `listed`.
void remove_replaced_devices(std::vector<bridge::DashboardDevice>& devices, std::string_view replaced,
                             std::string_view kept, const std::vector<std::string>& listed);
void remove_listed_devices(std::vector<bridge::DashboardDevice>& devices, const std::vector<std::string>& ids);
void remove_devices_in_set(std::vector<bridge::DashboardDevice>& devices, const std::set<std::string, std::less<>>& ids);

// Every address equal to `address`.
void remove_address(AddressList& addresses, const transport::SocketAddress& address);
// Drops each address equal to the one just before it; returns the new length.
std::size_t drop_repeated_addresses(AddressList& addresses);
// Keeps an address only when it is not in `seen` yet; every address looked at joins `seen`
// (duplicates included), so a later repeat in the same list goes too.
void keep_unseen_addresses(AddressList& addresses, AddressList& seen);

// Appends the owned texts after the first `skip`, in order.
void append_tail(std::vector<std::string>& out, std::vector<std::string> owned, std::size_t skip);
// Appends `first` when present, then `second` when present.
void append_optional_texts(std::vector<std::string>& out, std::optional<std::string> first,
                           std::optional<std::string> second);

// The files one stored file row leaves on disk. Receive: the temporary path when recorded;
// then, with a destination root and a valid relative path, the hidden part file, the older part
// file and the final file. Send: the source locator when it is UTF-8 text.
std::vector<std::string> record_files(storage::TransferDirection direction,
                                      const std::optional<std::string>& destination_root,
                                      const storage::TransferFileRow& row);
// record_files of each row, in order.
void append_row_paths(std::vector<std::string>& out, storage::TransferDirection direction,
                      const std::optional<std::string>& destination_root,
                      const std::vector<storage::TransferFileRow>& rows);

}  // namespace pelvane::ffi
