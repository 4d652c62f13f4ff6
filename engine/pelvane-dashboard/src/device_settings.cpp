/*
 * Carries out the dashboard commands that unblock a device, switch auto-receive and rename the
 * local device. The lasting stores are changed first, then the copies in memory, so a refused
 * store step leaves the dashboard state as it was. The trust, storage, rules, name and dashboard
 * state locks are taken one after another here rather than nested. Every command answers with a
 * snapshot cloned for the caller, with an error code beside it on failure.
 */
#include "pelvane/dashboard/device_settings.hpp"

#include <algorithm>

#include "pelvane/base/hex.hpp"
#include "pelvane/context/engine.hpp"
#include "pelvane/dashboard/dashboard.hpp"
#include "pelvane/dashboard/device_name.hpp"
#include "pelvane/dashboard/log.hpp"
#include "pelvane/dashboard/parts.hpp"
#include "pelvane/dashboard/watchers.hpp"
#include "pelvane/relay/client.hpp"

namespace pelvane::ffi {
namespace {

using bridge::DashboardErrorCode;

std::optional<storage::Id32> decode_identity(std::string_view text) { return parse_hex_array<32>(text); }

// Lifts the block in the trust file, then in the database, then rebuilds the blocked list. The
// list is rebuilt once the trust step has run, whatever happened after it.
bool lift_block(Engine& engine, const storage::Id32& device_id) {
  // A failed trust step skips the database, so the block stored there stays and a repeated unblock
  // starts again from the first step.
  bool trust_removed = false;
  {
    std::lock_guard guard(engine.trust.lock);
    trust_removed = identity::trust_store_remove(engine.trust.store, device_id).ok();
  }
  bool stored = false;
  if (trust_removed) {
    std::lock_guard guard(engine.storage.lock);
    stored = engine.storage.repository && engine.storage.repository->clear_device_block(device_id).ok();
  }
  const bool resynced = sync_blocked_devices(engine).ok();
  // False can follow a partial lift: with trust_removed true and stored false, the trust file has
  // changed although the caller sees a failure.
  return trust_removed && stored && resynced;
}

// The device row written when auto-receive is enabled: verified with the key, seen now; an
// existing row keeps its addresses and capabilities.
std::optional<storage::DeviceRow> verified_device_row(storage::Repository& repository, const storage::Id32& device_id,
                                                      const std::string& display_name,
                                                      const identity::PublicKey& public_key) {
  // The lookup has two layers. A failed read ends here, so a row with empty addresses never
  // replaces one that could not be read; a read that finds no row goes on and gets "[]" for both
  // lists.
  auto existing = repository.get_device(device_id);
  if (!existing) return std::nullopt;
  storage::DeviceRow row;
  row.device_id = device_id;
  row.display_name = display_name;
  std::copy(public_key.begin(), public_key.end(), row.public_key.begin());
  row.trust_state = storage::TrustState::verified;
  row.last_seen_at = log_wall_clock_ms();
  row.last_addresses = *existing ? (*existing)->last_addresses : "[]";
  row.capabilities = *existing ? (*existing)->capabilities : "[]";
  return row;
}

// Steps that need the engine; nullopt when the rules were stored and read back into `rows`.
std::optional<DashboardErrorCode> store_rule(Engine& engine, const storage::Id32& device_id,
                                             const bridge::SetAutoReceiveRuleCommand& command,
                                             std::vector<storage::AutoReceiveRuleRow>& rows) {
  Dashboard& dashboard = dashboard_of(engine);
  if (command.enabled) {
    // Enabling needs a key from the trust store and a verified entry in the dashboard list. Both
    // are copied out under their own locks, so neither lock is held during the database writes
    // below. The list is matched on the identity text of the command, the trust store on its
    // decoded bytes.
    std::optional<identity::PublicKey> key;
    {
      std::lock_guard guard(engine.trust.lock);
      key = identity::trust_lookup(engine.trust.store, device_id);
    }
    std::optional<std::string> name;
    {
      auto state = lock_dashboard_state(dashboard);
      for (const auto& device : state->devices) {
        if (device.verified && device.verified_identity == command.device_id) {
          name = device.display_name;
          break;
        }
      }
    }
    if (!key || !name) return DashboardErrorCode::autoReceiveNotVerified;
    // One hold of the storage lock covers both writes. The device row goes in before the
    // auto-receive flag, so the flag is set for a device whose name, key and verified state are
    // already stored.
    std::lock_guard guard(engine.storage.lock);
    if (!engine.storage.repository) return DashboardErrorCode::autoReceiveUnavailable;
    auto row = verified_device_row(*engine.storage.repository, device_id, *name, *key);
    if (!row || !engine.storage.repository->upsert_device(*row)) return DashboardErrorCode::autoReceiveUnavailable;
    if (!engine.storage.repository->set_auto_receive(device_id, true, log_wall_clock_ms())) {
      return DashboardErrorCode::autoReceiveUnavailable;
    }
  } else {
    // Disabling checks neither trust nor the device list, so a rule can still be switched off for
    // a device that is no longer verified.
    std::lock_guard guard(engine.storage.lock);
    if (!engine.storage.repository || !engine.storage.repository->set_auto_receive(device_id, false, log_wall_clock_ms())) {
      return DashboardErrorCode::autoReceiveUnavailable;
    }
  }
  // Both branches gave up the storage lock at their closing brace, so it is taken again. The rows
  // reflect the table at this moment, including a change another thread made in between; `rows`
  // stays untouched when the read fails.
  std::lock_guard guard(engine.storage.lock);
  auto listed = engine.storage.repository->list_auto_receive_rules();
  if (!listed) return DashboardErrorCode::autoReceiveUnavailable;
  rows = std::move(listed).value();
  return std::nullopt;
}

}  // namespace

// Pairs the current state with an optional error code. The clone is made under the state lock and
// the watchers are told after its release, so they get the same snapshot as the caller without
// holding up other users of the state.
bridge::DashboardCommandResult answer_command(Dashboard& dashboard, std::optional<DashboardErrorCode> code,
                                              bool notify) {
  bridge::DashboardSnapshot snapshot;
  {
    auto state = lock_dashboard_state(dashboard);
    snapshot = clone_dashboard_snapshot(*state);
  }
  if (notify) notify_dashboard_watchers(dashboard, snapshot);
  return {std::move(snapshot), code};
}

// Shortens an identity for log lines to its first 12 bytes. Shorter text, or text whose cut would
// split a UTF-8 character, gives an empty string, so a malformed identity from a command does not
// put broken text in the log.
std::string identity_prefix(std::string_view identity) {
  if (identity.size() < 12) return {};
  // A byte of the form 10xxxxxx continues a character. If "é" (C3 A9) sits at indexes 11 and 12,
  // then A9 & C0 is 80 and the prefix is refused.
  if (identity.size() > 12 && (static_cast<unsigned char>(identity[12]) & 0xC0) == 0x80) return {};
  return std::string(identity.substr(0, 12));
}

// A null engine, an identity that does not decode and a failed lift all end in unblockUnavailable.
// Watchers are notified in each case.
bridge::DashboardCommandResult unblock_device(Dashboard& dashboard, Engine* engine, std::string_view identity) {
  bool ok = false;
  if (engine != nullptr) {
    if (auto device_id = decode_identity(identity)) ok = lift_block(*engine, *device_id);
    // Runs even when the lift failed, because lift_block may have changed the trust file and the
    // blocked list before a later step failed.
    wake_relay_clients(*engine);
  }
  engine_log(dashboard,
             std::string("TRUST unblock identity=") + identity_prefix(identity) + " ok=" + (ok ? "true" : "false"));
  return answer_command(dashboard, ok ? std::nullopt : std::optional(DashboardErrorCode::unblockUnavailable), true);
}

std::vector<bridge::DashboardAutoReceiveRule> shown_auto_receive_rules(
    const std::vector<storage::AutoReceiveRuleRow>& rows) {
  std::vector<bridge::DashboardAutoReceiveRule> shown;
  for (const auto& rule : rows) {
    // Disabled rows are dropped, so a device counts as auto-receiving simply by being in the shown
    // list. apply_auto_receive_rules relies on that and compares ids without looking at a flag.
    if (rule.enabled) shown.push_back({to_hex(rule.device_id), rule.display_name, true, rule.max_total_bytes, rule.max_entry_count});
  }
  return shown;
}

// Replaces the shown rules and derives each device's flag from them. Returns whether the rules or
// a flag differ from before, which the caller uses to decide on a log line and a new revision. The
// caller must hold the state lock.
bool apply_auto_receive_rules(DashboardState& state, std::vector<bridge::DashboardAutoReceiveRule> rules) {
  // Compared before the move below overwrites the old rules.
  bool changed = state.auto_receive_rules != rules;
  state.auto_receive_rules = std::move(rules);
  for (auto& device : state.devices) {
    const bool flag = !device.verified_identity.empty() &&
                      std::any_of(state.auto_receive_rules.begin(), state.auto_receive_rules.end(),
                                  [&](const auto& rule) { return rule.device_id == device.verified_identity; });
    // A flag can change while the rules do not: a device listed after its rule was applied may
    // still have false, and turning it to true counts as a change.
    changed = changed || device.auto_receive != flag;
    device.auto_receive = flag;
  }
  return changed;
}

bridge::DashboardCommandResult set_auto_receive_rule(Dashboard& dashboard, Engine* engine,
                                                     const bridge::SetAutoReceiveRuleCommand& command) {
  if (engine == nullptr) return answer_command(dashboard, DashboardErrorCode::autoReceiveUnavailable, false);
  const auto device_id = decode_identity(command.device_id);
  if (!device_id) return answer_command(dashboard, DashboardErrorCode::autoReceiveInvalidIdentity, true);
  std::vector<storage::AutoReceiveRuleRow> rows;
  if (auto refused = store_rule(*engine, *device_id, command, rows)) return answer_command(dashboard, *refused, true);

  // Built before `rows` is moved into the shared cache below, which leaves the vector without
  // usable contents.
  auto shown = shown_auto_receive_rules(rows);
  {
    std::lock_guard guard(dashboard_parts(*engine).rules.lock);
    dashboard_parts(*engine).rules.auto_receive = std::move(rows);
  }
  bridge::DashboardSnapshot snapshot;
  {
    auto state = lock_dashboard_state(dashboard);
    // Enabling a rule that is already shown changes nothing, so it adds no log line and no
    // revision. Watchers still get a snapshot.
    if (apply_auto_receive_rules(*state, std::move(shown))) {
      append_log_line(dashboard, *state,
                      std::string("AUTO_RECEIVE ") + (command.enabled ? "enabled" : "disabled") +
                          " identity=" + identity_prefix(command.device_id));
      raise_revision(*state);
    }
    snapshot = clone_dashboard_snapshot(*state);
  }
  notify_dashboard_watchers(dashboard, snapshot);
  return {std::move(snapshot), std::nullopt};
}

bridge::DashboardCommandResult update_local_device_display_name(Dashboard& dashboard, Engine* engine,
                                                                std::string_view name) {
  if (engine == nullptr) return answer_command(dashboard, DashboardErrorCode::deviceNameUnavailable, false);
  auto stored = store_device_name(engine->identity().data_dir, name);
  // From here on the name used is the one the store returned, not the argument, so memory matches
  // what was stored.
  if (!stored) {
    const bool refused = stored.error().code == codes::invalid_device_name;
    return answer_command(
        dashboard, refused ? DashboardErrorCode::invalidDeviceName : DashboardErrorCode::deviceNameUnavailable, false);
  }
  {
    std::lock_guard guard(engine->name.lock);
    engine->name.display_name = *stored;
  }
  // Raised after the name is in place: a reader that sees the new generation and then takes the
  // name lock finds the new name.
  engine->advertisement_generation.fetch_add(1);
  bridge::DashboardSnapshot snapshot;
  {
    auto state = lock_dashboard_state(dashboard);
    state->local_display_name = *stored;
    append_log_line(dashboard, *state, "DISCOVERY local_display_name_updated");
    snapshot = commit_dashboard_change(*state);
  }
  notify_dashboard_watchers(dashboard, snapshot);
  announce_display_name_to_relays(*engine);
  return {std::move(snapshot), std::nullopt};
}

}  // namespace pelvane::ffi
