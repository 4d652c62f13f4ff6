// The mDNS responder on Linux: an Avahi client of the system daemon on its own threaded
// poll. Every call from the adapter's thread holds the poll lock; the callbacks run on the
// poll thread with that lock already held and only push into the current browse's channel.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include "pelvane/discovery/detail/responder.hpp"

namespace pelvane::discovery::detail {
namespace {

// Browse items followed at once; a flood of foreign instances is cut here.
constexpr std::size_t kMaxBrowseItems = 1024;

// The same address on two interfaces makes two entries. Equality serves both the removal of
// duplicates and the comparison with m_published in refresh_addresses.
struct InterfaceAddress {
  AvahiIfIndex interface = AVAHI_IF_UNSPEC;
  SocketAddress address;  // port 0
  bool operator==(const InterfaceAddress& other) const {
    return interface == other.interface && address == other.address;
  }
};

// Every address of a running non-loopback interface, each on its own interface.
std::vector<InterfaceAddress> read_interface_addresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // A failed read looks like a host without addresses: the caller gets an empty list.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto address = SocketAddress::from_sockaddr(entry->ifa_addr);
    if (!address || is_unroutable_ip(*address)) continue;
    // The interface is kept beside the address, so port, flow information and scope id are cleared
    // to let equality depend on the address bytes and the interface alone.
    address->port = 0;
    address->flowinfo = 0;
    address->scope_id = 0;
    const auto index = static_cast<AvahiIfIndex>(::if_nametoindex(entry->ifa_name));
    // if_nametoindex gives 0 when the interface has gone since the list was read.
    if (index <= 0) continue;
    out.push_back({index, *address});
  }
  ::freeifaddrs(list);
  // Sorting puts equal entries next to each other, which std::unique needs, and makes two readings
  // comparable whatever order the system lists them in.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.interface != b.interface ? a.interface < b.interface : natural_less(a.address, b.address);
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Both sides hold the bytes in network order, so they are copied without swapping.
AvahiAddress to_avahi(const SocketAddress& address) {
  AvahiAddress out{};
  if (address.is_v4()) {
    out.proto = AVAHI_PROTO_INET;
    std::memcpy(&out.data.ipv4.address, address.ip.data(), 4);
  } else {
    out.proto = AVAHI_PROTO_INET6;
    std::memcpy(out.data.ipv6.address, address.ip.data(), 16);
  }
  return out;
}

std::optional<SocketAddress> from_avahi(const AvahiAddress& address, AvahiIfIndex interface) {
  if (address.proto == AVAHI_PROTO_INET) {
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &address.data.ipv4.address, 4);
    return SocketAddress::v4(octets, 0);
  }
  if (address.proto == AVAHI_PROTO_INET6) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), address.data.ipv6.address, 16);
    // The interface index becomes the scope id, without which a link-local address cannot be
    // connected to. AVAHI_IF_UNSPEC is negative and becomes 0.
    return SocketAddress::v6(bytes, 0, 0, interface > 0 ? static_cast<std::uint32_t>(interface) : 0);
  }
  return std::nullopt;
}

// In wire order: a key that appears twice is read from its first record.
std::vector<TxtEntry> txt_entries(AvahiStringList* list) {
  std::vector<TxtEntry> out;
  for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
    const auto* text = reinterpret_cast<const char*>(avahi_string_list_get_text(item));
    out.push_back(parse_txt_entry(std::string_view(text, avahi_string_list_get_size(item))));
  }
  return out;
}

// The calls run in the order start, build, register_service and browse, and shutdown ends them
// all. One entry group holds the own service and its addresses, one browser feeds m_items, and
// m_verifications holds the checks under way. What they find goes to the consumer through
// m_channel.
class AvahiResponder final : public Responder {
 public:
  AvahiResponder() = default;
  AvahiResponder(const AvahiResponder&) = delete;
  AvahiResponder& operator=(const AvahiResponder&) = delete;
  ~AvahiResponder() override { (void)shutdown(); }

  // Returns the error text, or nothing on success. After a failure the object may be half built;
  // the destructor's shutdown copes with that because it tests each pointer and m_running.
  std::optional<std::string> start() {
    m_poll = avahi_threaded_poll_new();
    if (m_poll == nullptr) return std::string("cannot create the event loop");
    int error = 0;
    // Without AVAHI_CLIENT_NO_FAIL: an unreachable daemon fails here, and a daemon that goes
    // away later fails the client, which ends the event stream.
    m_client = avahi_client_new(avahi_threaded_poll_get(m_poll), AvahiClientFlags(0), &AvahiResponder::on_client,
                                this, &error);
    if (m_client == nullptr) return std::string(avahi_strerror(error));
    // The loop starts only after the client exists, so setting up the client needs no lock.
    if (avahi_threaded_poll_start(m_poll) < 0) return std::string("cannot start the event loop");
    m_running = true;
    return std::nullopt;
  }

  ResponderResult build(const ServiceRecord& record) override {
    Locked locked(m_poll);
    // The record is kept because on_client and refresh_addresses build the group again from it
    // later.
    m_record = record;
    if (m_group == nullptr) m_group = avahi_entry_group_new(m_client, &AvahiResponder::on_group, this);
    if (m_group == nullptr) return fail(client_error());
    // This only fills the group; nothing is announced until register_service commits it.
    if (auto added = add_records(); !added) return added;
    return {};
  }

  ResponderResult register_service() override {
    Locked locked(m_poll);
    if (m_group == nullptr) return fail(std::string("no service record"));
    if (avahi_entry_group_commit(m_group) < 0) return fail(client_error());
    m_registered = true;
    return {};
  }

  Result<std::shared_ptr<EventChannel>, std::string> browse() override {
    Locked locked(m_poll);
    // Each browse gets its own channel, so events of the new browse never reach a consumer still
    // holding the old one. A running browse must be stopped first, since m_browser and m_items
    // describe one browse only.
    auto channel = std::make_shared<EventChannel>();
    m_channel = channel;
    m_browser = avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, std::string(kServiceType).c_str(),
                                          std::string(kServiceDomain).c_str(), AvahiLookupFlags(0),
                                          &AvahiResponder::on_browse, this);
    if (m_browser == nullptr) return fail(client_error());
    return channel;
  }

  ResponderResult stop_browse() override {
    Locked locked(m_poll);
    int result = 0;
    // The resolvers were created one by one in on_browse and are not freed with the browser, so
    // they go first. m_channel and m_verifications stay: a check begun before a refresh reports
    // into the channel of the next browse.
    for (auto& [name, item] : m_items) {
      for (auto& slot : item.slots) {
        if (slot.resolver != nullptr) avahi_service_resolver_free(slot.resolver);
      }
    }
    m_items.clear();
    // With no browser running the result stays 0, so a repeated stop succeeds.
    if (m_browser != nullptr) result = avahi_service_browser_free(m_browser);
    m_browser = nullptr;
    if (result < 0) return fail(std::string(avahi_strerror(result)));
    return {};
  }

  ResponderResult verify(const std::string& full_name, std::chrono::milliseconds timeout) override {
    Locked locked(m_poll);
    char name[AVAHI_LABEL_MAX];
    char type[AVAHI_DOMAIN_NAME_MAX];
    char domain[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_split(full_name.c_str(), name, sizeof name, type, sizeof type, domain, sizeof domain) < 0) {
      return fail(std::string(avahi_strerror(AVAHI_ERR_INVALID_SERVICE_NAME)));
    }
    // A second check of the same name replaces the first and starts its time-out anew, which keeps
    // one entry per name in m_verifications.
    end_verification(full_name);
    // Allocated on its own because Avahi keeps the raw pointer as user data; moving the unique_ptr
    // into the map leaves that address unchanged.
    auto check = std::make_unique<Verification>();
    check->owner = this;
    check->full_name = full_name;
    check->resolver = avahi_service_resolver_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, name, type, domain,
                                                 AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                                 &AvahiResponder::on_verified, check.get());
    if (check->resolver == nullptr) return fail(client_error());
    timeval when{};
    avahi_elapse_time(&when, static_cast<unsigned>(timeout.count()), 0);
    const AvahiPoll* api = avahi_threaded_poll_get(m_poll);
    check->timer = api->timeout_new(api, &when, &AvahiResponder::on_verify_timeout, check.get());
    // The poll lock is held until the return, so neither callback can run before the entry is in
    // the map where end_verification looks for it.
    m_verifications[full_name] = std::move(check);
    return {};
  }

  ResponderResult unregister() override {
    Locked locked(m_poll);
    int result = 0;
    if (m_group != nullptr) result = avahi_entry_group_free(m_group);
    m_group = nullptr;
    // Cleared so that on_client does not publish the service again when the daemon restarts its
    // host name.
    m_registered = false;
    if (result < 0) return fail(std::string(avahi_strerror(result)));
    return {};
  }

  ResponderResult shutdown() override {
    // A null m_poll marks a finished shutdown, which makes a second call, such as the
    // destructor's, do nothing.
    if (m_poll == nullptr) return {};
    // Avahi requires this call from outside the poll thread and without the poll lock, so no
    // Locked is taken here.
    if (m_running) avahi_threaded_poll_stop(m_poll);
    m_running = false;
    // The poll thread has stopped: nothing else touches the client now.
    for (auto& [name, check] : m_verifications) {
      // Timers belong to the poll and not to the client, so freeing the client would not release
      // them. They must go while the poll still exists.
      if (check->timer != nullptr) avahi_threaded_poll_get(m_poll)->timeout_free(check->timer);
    }
    m_verifications.clear();
    m_items.clear();
    m_browser = nullptr;
    m_group = nullptr;
    if (m_client != nullptr) avahi_client_free(m_client);  // frees its browsers, resolvers and groups
    m_client = nullptr;
    // Freed after the client, whose watches and timers are registered with this poll.
    avahi_threaded_poll_free(m_poll);
    m_poll = nullptr;
    // Wakes a consumer still waiting for events, which then sees the stream as closed.
    if (m_channel) m_channel->close();
    return {};
  }

  void refresh_addresses() override {
    Locked locked(m_poll);
    if (m_group == nullptr || m_client == nullptr) return;
    if (read_interface_addresses() == m_published) return;
    // Replaced at once: peers see the new address records with the same service.
    if (avahi_entry_group_reset(m_group) < 0) return;
    // add_records replaces m_published only once the service itself was accepted. If that fails,
    // the old list stays and the next call sees the difference and tries again.
    if (add_records()) (void)avahi_entry_group_commit(m_group);
  }

  std::string full_name(const std::string& instance_name) const override {
    char buffer[AVAHI_DOMAIN_NAME_MAX];
    // The join escapes dots within the instance name, so "a.b" becomes "a\.b._pelvane._tcp.local".
    // A name that cannot be joined is returned unchanged.
    if (avahi_service_name_join(buffer, sizeof buffer, instance_name.c_str(), std::string(kServiceType).c_str(),
                                std::string(kServiceDomain).c_str()) < 0) {
      return instance_name;
    }
    return buffer;
  }

 private:
  // Holds the poll lock for a scope, or does nothing once shutdown has cleared m_poll. Code
  // reached from callbacks, such as add_records and end_verification, must not create one, because
  // the poll thread already holds the lock.
  class Locked {
   public:
    explicit Locked(AvahiThreadedPoll* poll) : m_poll(poll) {
      if (m_poll != nullptr) avahi_threaded_poll_lock(m_poll);
    }
    ~Locked() {
      if (m_poll != nullptr) avahi_threaded_poll_unlock(m_poll);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    AvahiThreadedPoll* m_poll;
  };

  // One sighting of an instance, identified by interface and protocol together. The address stays
  // empty until its resolver first answers.
  struct Slot {
    AvahiIfIndex interface;
    AvahiProtocol protocol;
    AvahiServiceResolver* resolver = nullptr;
    std::optional<SocketAddress> address;
  };
  // An instance seen over IPv4 and IPv6 on one interface and IPv4 on another has three slots but
  // is reported as one service. It counts as present while at least one slot remains.
  struct BrowseItem {
    std::vector<Slot> slots;
    std::optional<ResolvedService> last;  // port and TXT of the latest answer
  };
  // Passed to both the resolver and the timer as user data; whichever fires first ends the check
  // and frees the other.
  struct Verification {
    AvahiResponder* owner = nullptr;
    std::string full_name;
    AvahiServiceResolver* resolver = nullptr;
    AvahiTimeout* timer = nullptr;
  };

  std::string client_error() const {
    return m_client == nullptr ? std::string("no client") : std::string(avahi_strerror(avahi_client_errno(m_client)));
  }

  // The service and one address record per interface address; the poll lock is held.
  ResponderResult add_records() {
    AvahiStringList* txt = nullptr;
    // Prepending keeps the list last record first, which is how Avahi writes it: the wire
    // carries the records in the order given.
    for (const auto& [key, value] : m_record.txt) txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
    const int added = avahi_entry_group_add_service_strlst(
        m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), m_record.instance_name.c_str(),
        std::string(kServiceType).c_str(), nullptr, m_record.host_name.c_str(), m_record.port, txt);
    avahi_string_list_free(txt);
    if (added < 0) return fail(std::string(avahi_strerror(added)));
    // The service points at the record's own host name, so that name needs address records of its
    // own. The list is remembered so that refresh_addresses can tell when it is out of date.
    m_published = read_interface_addresses();
    for (const auto& entry : m_published) {
      const AvahiAddress address = to_avahi(entry.address);
      // No reverse record: the daemon already owns the address's PTR for its own host name.
      // An interface the daemon does not serve refuses its record; the others still go out.
      (void)avahi_entry_group_add_address(m_group, entry.interface, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_NO_REVERSE,
                                          m_record.host_name.c_str(), &address);
    }
    return {};
  }

  // Frees the resolver and the timer together with the entry, so neither can call back with a
  // dangling pointer. An unknown name is ignored.
  void end_verification(const std::string& full_name) {
    auto found = m_verifications.find(full_name);
    if (found == m_verifications.end()) return;
    if (found->second->resolver != nullptr) avahi_service_resolver_free(found->second->resolver);
    if (found->second->timer != nullptr) avahi_threaded_poll_get(m_poll)->timeout_free(found->second->timer);
    m_verifications.erase(found);
  }

  void push(ResponderEvent event) {
    // Before the first browse there is no channel and the event is dropped.
    if (m_channel) m_channel->push(std::move(event));
  }

  // The latest answer with the addresses of every interface and protocol that resolved.
  void push_resolved(const BrowseItem& item) {
    // No resolver has answered yet, so there is no port or TXT to report.
    if (!item.last) return;
    ResolvedService service = *item.last;
    service.addresses.clear();
    for (const auto& slot : item.slots) {
      if (slot.address) service.addresses.push_back(*slot.address);
    }
    push(ResponderResolved{std::move(service)});
  }

  // Avahi makes the first call from inside avahi_client_new, before m_client is assigned, so this
  // function must not rely on m_client. m_group and m_channel are still null then and nothing
  // happens.
  static void on_client(AvahiClient*, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiResponder*>(userdata);
    switch (state) {
      case AVAHI_CLIENT_FAILURE:
        if (self->m_channel) self->m_channel->close();
        break;
      case AVAHI_CLIENT_S_REGISTERING:
      case AVAHI_CLIENT_S_COLLISION:
        // The daemon re-establishes its host name; our records wait until it runs again.
        if (self->m_group != nullptr) avahi_entry_group_reset(self->m_group);
        break;
      case AVAHI_CLIENT_S_RUNNING:
        // m_registered keeps a group that was built but not yet committed from going out early,
        // and the empty test keeps the records from being added twice when no reset came before.
        if (self->m_group != nullptr && self->m_registered && avahi_entry_group_is_empty(self->m_group)) {
          if (self->add_records()) (void)avahi_entry_group_commit(self->m_group);
        }
        break;
      default:
        break;
    }
  }

  static void on_group(AvahiEntryGroup*, AvahiEntryGroupState, void*) {}

  static void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiResponder*>(userdata);
    // Skips events of any browser other than the current one, whose state m_items holds.
    if (browser != self->m_browser) return;
    if (event == AVAHI_BROWSER_FAILURE) {
      if (self->m_channel) self->m_channel->close();
      return;
    }
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) {
      self->push(ResponderOther{});
      return;
    }
    const std::string full_name = self->full_name_of(name, type, domain);
    if (event == AVAHI_BROWSER_NEW) {
      // At the limit only unknown names are turned away; a known instance can still gain slots.
      if (!self->m_items.contains(full_name) && self->m_items.size() >= kMaxBrowseItems) return;
      auto& item = self->m_items[full_name];
      for (const auto& slot : item.slots) {
        // A repeated announcement for the same interface and protocol already has its resolver.
        if (slot.interface == interface && slot.protocol == protocol) return;
      }
      AvahiServiceResolver* resolver =
          // Each item's resolver asks for an address of its own protocol.
          avahi_service_resolver_new(self->m_client, interface, protocol, name, type, domain, protocol,
                                     AvahiLookupFlags(0), &AvahiResponder::on_resolved, self);
      if (resolver == nullptr) {
        // The lookup above may have just created the item; left without slots it would count
        // towards the limit and never be removed.
        if (item.slots.empty()) self->m_items.erase(full_name);
        return;
      }
      // Nothing is pushed yet: the instance is reported when the resolver answers. The resolver is
      // kept, so later changes of its data come through on_resolved as well.
      item.slots.push_back({interface, protocol, resolver, std::nullopt});
      return;
    }
    auto found = self->m_items.find(full_name);
    if (found == self->m_items.end()) return;
    auto& slots = found->second.slots;
    auto slot = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) {
      return s.interface == interface && s.protocol == protocol;
    });
    if (slot == slots.end()) return;
    if (slot->resolver != nullptr) avahi_service_resolver_free(slot->resolver);
    slots.erase(slot);
    // Only the loss of the last slot removes the instance. If it was seen on two interfaces and
    // one goes, the service is reported again with the addresses of the other, so that the
    // consumer can drop the lost one.
    if (slots.empty()) {
      self->m_items.erase(found);
      self->push(ResponderRemoved{full_name});
    } else {
      self->push_resolved(found->second);
    }
  }

  static void on_resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                          AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                          const char*, const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                          AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<AvahiResponder*>(userdata);
    const std::string full_name = self->full_name_of(name, type, domain);
    auto found = self->m_items.find(full_name);
    if (found == self->m_items.end()) return;
    auto& item = found->second;
    // Matching by resolver pointer finds the exact interface and protocol that answered, and
    // ignores an answer whose slot is gone.
    auto slot = std::find_if(item.slots.begin(), item.slots.end(), [&](const Slot& s) { return s.resolver == resolver; });
    if (slot == item.slots.end()) return;
    if (event != AVAHI_RESOLVER_FOUND || address == nullptr) {
      // A failed lookup does not remove the instance; the slot keeps the address it had, if any.
      self->push(ResponderOther{});
      return;
    }
    slot->address = from_avahi(*address, interface);
    ResolvedService service;
    service.full_name = full_name;
    service.port = port;
    service.txt = txt_entries(txt);
    // Port and TXT are shared by all slots, and the latest answer wins whichever interface it came
    // from. Its address list is left empty because push_resolved fills it from the slots.
    item.last = std::move(service);
    self->push_resolved(item);
  }

  static void on_verified(AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                          const char*, const char*, const char*, const AvahiAddress*, std::uint16_t,
                          AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    auto* check = static_cast<Verification*>(userdata);
    // The first result decides: one answer over any interface or protocol proves the instance is
    // there.
    finish_verification(check, event == AVAHI_RESOLVER_FOUND);
  }

  static void on_verify_timeout(AvahiTimeout*, void* userdata) {
    finish_verification(static_cast<Verification*>(userdata), false);
  }

  // Ends one verification; a failed or timed-out one reports the instance removed.
  static void finish_verification(Verification* check, bool answered) {
    auto* self = check->owner;
    // Copied because end_verification destroys check, while the name is still needed for the
    // event.
    const std::string full_name = check->full_name;
    self->end_verification(full_name);  // frees check
    // The browse item is left in m_items, so a later answer from its resolvers reports the
    // instance again, and a later browser removal can report it removed a second time.
    if (!answered) self->push(ResponderRemoved{full_name});
  }

  // on_browse and on_resolved both build their m_items keys here, so the same instance has the
  // same spelling in both.
  std::string full_name_of(const char* name, const char* type, const char* domain) const {
    char buffer[AVAHI_DOMAIN_NAME_MAX];
    if (avahi_service_name_join(buffer, sizeof buffer, name, type, domain) < 0) return name;
    return buffer;
  }

  AvahiThreadedPoll* m_poll = nullptr;
  AvahiClient* m_client = nullptr;
  bool m_running = false;
  AvahiEntryGroup* m_group = nullptr;
  bool m_registered = false;  // committed by register_service, to be restored after a reset
  ServiceRecord m_record;
  std::vector<InterfaceAddress> m_published;
  AvahiServiceBrowser* m_browser = nullptr;
  std::shared_ptr<EventChannel> m_channel;
  std::map<std::string, BrowseItem> m_items;
  std::map<std::string, std::unique_ptr<Verification>> m_verifications;
};

}  // namespace

Result<std::unique_ptr<Responder>, std::string> create_avahi_responder() {
  auto responder = std::make_unique<AvahiResponder>();
  // On failure the unique_ptr destroys the responder, which releases whatever start had already
  // created.
  if (auto failed = responder->start()) return fail(std::move(*failed));
  return std::unique_ptr<Responder>(std::move(responder));
}

}  // namespace pelvane::discovery::detail
