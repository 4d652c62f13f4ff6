/*
 * Announces this device as an mDNS service and turns the responder's reports about services into
 * discovery events. Starting validates the advertisement, registers the service and opens a
 * browse, whose channel receive_discovery_event then drains. Resolved names also enter a rotation,
 * from which verify_next_service asks the responder to check a few at a time. Rotation, cursor and
 * pending verifications live in the shared Impl, and a successful shutdown turns the later
 * receive, verify and refresh calls into no-ops.
 */
#include "pelvane/discovery/mdns.hpp"

#include <algorithm>
#include <map>

#include "pelvane/base/blake3.hpp"
#include "pelvane/base/hex.hpp"
#include "pelvane/base/utf8.hpp"
#include "pelvane/discovery/codes.hpp"
#include "pelvane/discovery/detail/responder.hpp"

namespace pelvane::discovery {

using Clock = std::chrono::steady_clock;

struct MdnsDiscovery::Impl {
  std::string own_instance;
  std::unique_ptr<detail::Responder> responder;
  std::shared_ptr<detail::EventChannel> events;
  // The order matters: receive_discovery_event finds names and insertion points by binary search.
  std::vector<std::string> rotation;  // byte order, at most 256 names
  // Maps a name to the time until which its verification counts as running; verify_next_service
  // skips it until then.
  std::map<std::string, Instant> pending_verifications;
  // May lie past the end after names are removed from the rotation; rotation_walk wraps it by
  // taking the remainder.
  std::size_t cursor = 0;
  bool shut_down = false;

  void sweep_expired_verifications(Instant now) {
    std::erase_if(pending_verifications, [&](const auto& entry) { return entry.second <= now; });
  }
};

MdnsDiscovery::MdnsDiscovery(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
MdnsDiscovery::MdnsDiscovery(MdnsDiscovery&&) noexcept = default;
// The adapter being overwritten shuts down its own service before taking over the other one. A
// shutdown error is dropped, as it is in the destructor, because neither can return it.
MdnsDiscovery& MdnsDiscovery::operator=(MdnsDiscovery&& other) noexcept {
  if (this != &other) {
    if (m_impl) (void)shutdown_discovery(*this);
    m_impl = std::move(other.m_impl);
  }
  return *this;
}
MdnsDiscovery::~MdnsDiscovery() {
  // A moved-from adapter has no Impl and nothing to shut down.
  if (m_impl) (void)shutdown_discovery(*this);
}
const std::string& MdnsDiscovery::own_instance() const { return m_impl->own_instance; }
bool MdnsDiscovery::is_shut_down() const { return m_impl->shut_down; }

// Joins a readable label, the first 8 hex digits of the peer id and 8 hex digits from 4 bytes of
// the name's hash. The hash covers the display name before sanitizing, so names that shrink to the
// same label still get different suffixes, barring a collision. The same name and id give the same
// result each time.
std::string advertised_instance_name(const DiscoveryAdvertisement& advertisement) {
  std::string label = sanitize_instance_label(advertisement.display_name, kMaxLabelChars);
  if (label.empty()) label = "Pelvane";
  const Digest digest = blake3(as_bytes(advertisement.display_name));
  return label + "-" + device_id_to_hex(advertisement.peer_id).substr(0, 8) + "-" +
         to_hex(ByteView(digest.data(), 4));
}

std::string advertised_host_name(const PeerId& peer_id) {
  return "pelvane-" + device_id_to_hex(peer_id).substr(0, 12) + "." + std::string(kServiceDomain);
}

namespace {

DiscoveryResult<void> validate_advertisement(const DiscoveryAdvertisement& advertisement) {
  const auto& name = advertisement.display_name;
  if (name.empty() || name.size() > kMaxDisplayNameBytes) {
    return fail(DiscoveryError::invalid_field("advertisement.display_name", "must be within 1..=128 UTF-8 bytes"));
  }
  if (name.find('\0') != std::string::npos) {
    return fail(DiscoveryError::invalid_field("advertisement.display_name", "must not contain NUL"));
  }
  if (advertisement.port == 0) {
    return fail(DiscoveryError::invalid_field("advertisement.port", "must be non-zero"));
  }
  const auto& words = advertisement.capabilities;
  // Counts the length of the text that join will produce, separators included: words of 4, 4 and 5
  // bytes give 2 + 13 = 15. The test for an empty list keeps the unsigned subtraction from
  // wrapping.
  std::size_t joined = words.empty() ? 0 : words.size() - 1;
  for (const auto& word : words) joined += word.size();
  if (words.empty() || words.size() > kMaxCapabilities || joined > kMaxAdvertisedCapabilityText ||
      !std::all_of(words.begin(), words.end(), [](const std::string& word) { return is_capability_word(word); })) {
    return fail(DiscoveryError::invalid_field("advertisement.capabilities", "must contain bounded ASCII labels"));
  }
  return {};
}

std::string join(const std::vector<std::string>& words, char separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(separator);
    out += words[i];
  }
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the key is folded to lower case, so the wanted name must be given in lower case.
bool key_equals(std::string_view key, std::string_view wanted) {
  return key.size() == wanted.size() &&
         std::equal(key.begin(), key.end(), wanted.begin(), [](char a, char b) { return ascii_lower(a) == b; });
}

// The first property of the key (any letter case); absent values and invalid UTF-8 read "".
std::optional<std::string> txt_value(const std::vector<detail::TxtEntry>& txt, std::string_view key) {
  for (const auto& entry : txt) {
    // The first matching entry decides even when its value is unusable; later duplicates are not
    // consulted.
    if (!key_equals(entry.key, key)) continue;
    if (!entry.value || !is_valid_utf8(*entry.value)) return std::string();
    return *entry.value;
  }
  return std::nullopt;
}

// Accepts decimal 1 to 65535 with an optional single plus sign and leading zeros, so "+07000"
// reads as 7000. Testing the bound after each digit keeps the value far from overflow however long
// the text is.
std::optional<std::uint16_t> parse_txt_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Empty pieces are kept: "a,,b" gives three pieces, and a text without a separator gives one.
std::vector<std::string> split_all(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto next = text.find(separator, start);
    pieces.emplace_back(text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    if (next == std::string_view::npos) return pieces;
    start = next + 1;
  }
}

}  // namespace

namespace detail {

// Never blocks for room: when the channel is full or closed the new event is dropped and those
// already queued stay.
void EventChannel::push(ResponderEvent event) {
  {
    std::lock_guard guard(m_lock);
    if (m_closed || m_events.size() >= kCapacity) return;
    m_events.push_back(std::move(event));
  }
  m_ready.notify_one();
}

// Wakes all waiters, but events queued before the close can still be read.
void EventChannel::close() {
  {
    std::lock_guard guard(m_lock);
    m_closed = true;
  }
  m_ready.notify_all();
}

// Queued events come before the closed flag, so a reader drains the channel before it learns of
// the close. A result with neither an event nor the flag means the deadline passed.
EventChannel::Waited EventChannel::wait_until(Instant deadline) {
  std::unique_lock guard(m_lock);
  m_ready.wait_until(guard, deadline, [&] { return !m_events.empty() || m_closed; });
  Waited out;
  if (!m_events.empty()) {
    out.event = std::move(m_events.front());
    m_events.pop_front();
  } else {
    out.closed = m_closed;
  }
  return out;
}

// Only the first equals sign separates, so "k=a=b" has the value "a=b". An entry without one has
// no value at all, which differs from "k=" with an empty value.
TxtEntry parse_txt_entry(std::string_view text) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos) return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
}

// Reads the same five TXT keys that start_with_responder writes, and gives nothing if one is
// missing or if the version, id or port is not acceptable. Limits on the name, capabilities and
// addresses are left to validate_observation, which the caller runs next.
std::optional<DiscoveryObservation> decode_resolved_service(const ResolvedService& service) {
  auto version = txt_value(service.txt, "v");
  if (!version || *version != "1") return std::nullopt;
  auto id_text = txt_value(service.txt, "id");
  if (!id_text) return std::nullopt;
  auto peer_id = parse_txt_device_id(*id_text);
  if (!peer_id) return std::nullopt;
  auto name = txt_value(service.txt, "name");
  auto caps = txt_value(service.txt, "caps");
  auto port_text = txt_value(service.txt, "port");
  if (!name || !caps || !port_text) return std::nullopt;
  auto port = parse_txt_port(*port_text);
  // The port in the TXT record must agree with the one the service was resolved with.
  if (!port || *port != service.port) return std::nullopt;

  DiscoveryObservation observation;
  observation.instance = service.full_name;
  observation.display_name = *name;
  observation.capabilities = split_all(*caps, ',');
  for (auto address : service.addresses) {
    if (is_unroutable_ip(address)) continue;
    address.port = service.port;
    // Flow info takes part in preference_less, so clearing it stops one address from being ranked
    // as several.
    address.flowinfo = 0;
    observation.addresses.push_back(address);
  }
  observation.ttl = kResolvedTtl;
  observation.peer_id = *peer_id;
  return observation;
}

// Lists the positions to visit from the cursor, wrapping at the end: a count of 5, a cursor of 3
// and a maximum of 4 give 3, 4, 0, 1. Capping the steps at the count means no position appears
// twice.
std::vector<std::size_t> rotation_walk(std::size_t count, std::size_t cursor, std::size_t max_count) {
  std::vector<std::size_t> positions;
  if (count == 0) return positions;
  const std::size_t steps = std::min(count, max_count);
  for (std::size_t i = 0; i < steps; ++i) positions.push_back((cursor + i) % count);
  return positions;
}

// Takes ownership of the responder and brings it up in order: build, register, browse. The first
// failure ends the start with an error naming that step, and no adapter is returned.
DiscoveryResult<MdnsDiscovery> start_with_responder(const DiscoveryAdvertisement& advertisement,
                                                    std::unique_ptr<Responder> responder) {
  if (auto valid = validate_advertisement(advertisement); !valid) return fail(std::move(valid).error());
  ServiceRecord record;
  record.instance_name = advertised_instance_name(advertisement);
  record.host_name = advertised_host_name(advertisement.peer_id);
  record.port = advertisement.port;
  record.txt = {{"v", "1"},
                {"id", device_id_to_hex(advertisement.peer_id)},
                {"name", advertisement.display_name},
                {"caps", join(advertisement.capabilities, ',')},
                {"port", std::to_string(advertisement.port)}};
  if (auto built = responder->build(record); !built) {
    return fail(discovery_provider_error(ops::build_advertisement, built.error()));
  }
  if (auto registered = responder->register_service(); !registered) {
    return fail(discovery_provider_error(ops::register_service, registered.error()));
  }
  auto events = responder->browse();
  if (!events) return fail(discovery_provider_error(ops::browse, events.error()));

  auto impl = std::make_unique<MdnsDiscovery::Impl>();
  // The full name has to be read before the responder is moved into the Impl. It is later compared
  // with resolved names to keep our own service out of the rotation.
  impl->own_instance = responder->full_name(record.instance_name);
  impl->responder = std::move(responder);
  impl->events = std::move(events).value();
  return MdnsDiscovery(std::move(impl));
}

}  // namespace detail

DiscoveryResult<MdnsDiscovery> start_advertising(const DiscoveryAdvertisement& advertisement) {
  auto responder = detail::create_avahi_responder();
  if (!responder) return fail(discovery_provider_error(ops::start, responder.error()));
  return detail::start_with_responder(advertisement, std::move(responder).value());
}

// Waits for the next usable event. An empty result means the timeout passed or the adapter is shut
// down, while a closed and drained channel is an error.
DiscoveryResult<std::optional<DiscoveryEvent>> receive_discovery_event(MdnsDiscovery& adapter,
                                                                       std::chrono::milliseconds timeout) {
  auto& self = adapter.impl();
  if (self.shut_down) return std::optional<DiscoveryEvent>{};
  // Set once for the whole call, so events that are discarded in the loop do not extend the wait.
  const Instant deadline = Clock::now() + timeout;
  for (;;) {
    auto waited = self.events->wait_until(deadline);
    if (!waited.event) {
      if (waited.closed) {
        return fail(discovery_provider_error(ops::receive, "mDNS event channel disconnected"));
      }
      self.sweep_expired_verifications(Clock::now());
      return std::optional<DiscoveryEvent>{};
    }
    if (auto* resolved = std::get_if<detail::ResponderResolved>(&*waited.event)) {
      auto observation = detail::decode_resolved_service(resolved->service);
      if (observation && validate_observation(*observation)) {
        const auto& name = observation->instance;
        auto at = std::lower_bound(self.rotation.begin(), self.rotation.end(), name);
        const bool known = at != self.rotation.end() && *at == name;
        // Our own service and names beyond the rotation's capacity are not queued for
        // verification, yet their observations are still returned; DeviceTable ignores those with
        // the local peer id. The insert must come before the observation is moved, as the name
        // refers into it.
        if (name != self.own_instance && !known && self.rotation.size() < kRotationCapacity) {
          self.rotation.insert(at, name);
        }
        return std::optional<DiscoveryEvent>{Observed{std::move(*observation)}};
      }
    } else if (auto* removed = std::get_if<detail::ResponderRemoved>(&*waited.event)) {
      // A removed service needs no more checks, so both records of it go before its name is moved
      // into the event.
      std::erase(self.rotation, removed->full_name);
      self.pending_verifications.erase(removed->full_name);
      return std::optional<DiscoveryEvent>{Removed{std::move(removed->full_name)}};
    }
    // A queued event is handed out even after the deadline, so without this check a run of
    // unusable events could hold the caller past its timeout.
    if (Clock::now() >= deadline) return std::optional<DiscoveryEvent>{};
  }
}

// Starts verification for up to max_count names, beginning at the cursor. Expired entries are
// swept first so that those names can be checked again, and addresses are refreshed even when the
// rotation is empty.
DiscoveryResult<void> verify_next_service(MdnsDiscovery& adapter, std::size_t max_count) {
  auto& self = adapter.impl();
  self.sweep_expired_verifications(Clock::now());
  if (max_count == 0 || self.shut_down) return {};
  self.responder->refresh_addresses();
  if (self.rotation.empty()) return {};
  const std::size_t count = self.rotation.size();
  std::vector<std::string> candidates;
  for (std::size_t position : detail::rotation_walk(count, self.cursor, max_count)) {
    if (!self.pending_verifications.contains(self.rotation[position])) candidates.push_back(self.rotation[position]);
  }
  // Moves past every visited position, including names skipped as pending: with 5 names, a cursor
  // of 3 and a maximum of 2, it returns to 0. Since this happens before verifying, a failure does
  // not hold later calls at the same name.
  self.cursor = (self.cursor + std::min(count, max_count)) % count;
  for (const auto& name : candidates) {
    if (auto started = self.responder->verify(name, kVerifyTimeout); !started) {
      return fail(discovery_provider_error(ops::verify_service, started.error()));
    }
    // Recorded only once the verification has started, so a name that failed stays eligible when
    // the cursor comes round again.
    self.pending_verifications[name] = Clock::now() + kVerifyTimeout;
  }
  return {};
}

// Restarts the browse while keeping the registration, rotation and pending verifications. The old
// channel is replaced only after the new browse succeeds, and events still queued in it are no
// longer read.
DiscoveryResult<void> refresh_browse(MdnsDiscovery& adapter) {
  auto& self = adapter.impl();
  if (self.shut_down) return {};
  self.responder->refresh_addresses();
  if (auto stopped = self.responder->stop_browse(); !stopped) {
    return fail(discovery_provider_error(ops::stop_browse_for_refresh, stopped.error()));
  }
  auto events = self.responder->browse();
  if (!events) return fail(discovery_provider_error(ops::browse_after_refresh, events.error()));
  self.events = std::move(events).value();
  return {};
}

// Stops browsing, withdraws the service and then shuts the responder down. The flag is set only
// when all three succeed, so a call after a failure starts again from the first step, and a call
// after success does nothing.
DiscoveryResult<void> shutdown_discovery(MdnsDiscovery& adapter) {
  auto& self = adapter.impl();
  if (self.shut_down) return {};
  if (auto stopped = self.responder->stop_browse(); !stopped) {
    return fail(discovery_provider_error(ops::stop_browse, stopped.error()));
  }
  if (auto unregistered = self.responder->unregister(); !unregistered) {
    return fail(discovery_provider_error(ops::unregister, unregistered.error()));
  }
  if (auto down = self.responder->shutdown(); !down) {
    return fail(discovery_provider_error(ops::shutdown, down.error()));
  }
  self.shut_down = true;
  return {};
}

}  // namespace pelvane::discovery
