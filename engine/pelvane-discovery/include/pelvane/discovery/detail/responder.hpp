#pragma once
// The mDNS/DNS-SD responder behind MdnsDiscovery: the platform layer (Avahi on Linux) and the
// seam through which tests drive the adapter's own logic.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pelvane/base/result.hpp"
#include "pelvane/discovery/mdns.hpp"

namespace pelvane::discovery::detail {

// One TXT property; no value when the property has no "=".
struct TxtEntry {
  std::string key;
  std::optional<std::string> value;
};

// What the responder resolved for one instance: its SRV port, TXT properties and addresses
// (port 0; an IPv6 address carries its interface as scope id), in the responder's order.
struct ResolvedService {
  std::string full_name;
  std::uint16_t port = 0;
  std::vector<TxtEntry> txt;
  std::vector<SocketAddress> addresses;
};

struct ResponderResolved {
  ResolvedService service;
};
struct ResponderRemoved {
  std::string full_name;
};
struct ResponderOther {};
using ResponderEvent = std::variant<ResponderResolved, ResponderRemoved, ResponderOther>;

// The events of one browse. Producers push from the responder's thread; one consumer waits.
// Bounded: past the capacity new events are dropped (the browse repeats what matters).
class EventChannel {
 public:
  static constexpr std::size_t kCapacity = 1024;

  void push(ResponderEvent event);
  // The stream ended (the responder failed); waiting consumers wake.
  void close();

  struct Waited {
    std::optional<ResponderEvent> event;  // none: deadline passed or closed
    bool closed = false;
  };
  Waited wait_until(Instant deadline);

 private:
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::deque<ResponderEvent> m_events;
  bool m_closed = false;
};

struct ServiceRecord {
  std::string instance_name;
  std::string host_name;
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in wire order
};

using ResponderResult = Result<void, std::string>;

class Responder {
 public:
  virtual ~Responder() = default;
  // Each failure carries the responder's error text.
  virtual ResponderResult build(const ServiceRecord& record) = 0;
  virtual ResponderResult register_service() = 0;
  virtual Result<std::shared_ptr<EventChannel>, std::string> browse() = 0;
  virtual ResponderResult stop_browse() = 0;
  // Resolves the instance afresh within the time-out; a failure or time-out pushes
  // ResponderRemoved for it into the current browse's channel.
  virtual ResponderResult verify(const std::string& full_name, std::chrono::milliseconds timeout) = 0;
  virtual ResponderResult unregister() = 0;
  virtual ResponderResult shutdown() = 0;
  // Republishes the host's address records when the interface addresses changed.
  virtual void refresh_addresses() {}
  // The full service name of an instance of this service type.
  virtual std::string full_name(const std::string& instance_name) const = 0;
};

// The Avahi client against the system daemon (DBUS_SYSTEM_BUS_ADDRESS chooses the bus).
Result<std::unique_ptr<Responder>, std::string> create_avahi_responder();

// start_advertising over a responder that already runs.
DiscoveryResult<MdnsDiscovery> start_with_responder(const DiscoveryAdvertisement& advertisement,
                                                    std::unique_ptr<Responder> responder);

// One TXT string as a property: the key up to the first "=", the rest its value.
TxtEntry parse_txt_entry(std::string_view text);

// Turns a resolved instance into an observation; nothing when a TXT rule fails.
std::optional<DiscoveryObservation> decode_resolved_service(const ResolvedService& service);

// The positions verify_next_service walks: from cursor mod n, min(n, max) of them, wrapping.
std::vector<std::size_t> rotation_walk(std::size_t count, std::size_t cursor, std::size_t max_count);

}  // namespace pelvane::discovery::detail
