/*
 * Publishes the advertisement the UI asks for through the Avahi daemon and reports instances of
 * the service as they resolve or go. start keeps the wanted advertisement in m_desired; the entry
 * group and the browser are built from it while the client runs, dropped when the client is lost,
 * and rebuilt when it runs again. Browser events fill m_tracked and start resolves in m_resolving,
 * whose answers meet in finishProbe and leave as queued events. m_generation tells queued events
 * and delayed restarts that have gone stale from current ones.
 */
#include "native_discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <QGuiApplication>
#include <QTimer>

#include <algorithm>
#include <cstring>

namespace pelvane::host {

using channels::MethodCall;
using channels::MethodResult;
using channels::Value;

// Every (interface, protocol) pair the browser reported for one full name; "found" is the
// first pair, "removed" the last one going.
struct NativeDiscoveryAdapter::Tracked {
  // Kept apart from the map's key, because a resolver takes name, type and domain separately.
  std::string name;
  std::string type;
  std::string domain;
  std::set<std::pair<int, int>> pairs;
};

// One resolve of an instance: a resolver per pair, each asking for an address of its own
// protocol; done when every resolver answered or after kResolveTimeout.
struct NativeDiscoveryAdapter::ResolveProbe {
  struct Slot {
    int interface;
    int protocol;
    AvahiServiceResolver* resolver;
    // Also true when the resolver could not be made, so that such a slot does not hold up the
    // others.
    bool answered;
  };
  NativeDiscoveryAdapter* owner = nullptr;
  std::string key;
  std::vector<Slot> lookups;
  QTimer* timer = nullptr;
  bool found = false;
  std::uint16_t port = 0;          // of the first resolver that found the service
  std::vector<std::string> txt;    // the same
  std::vector<std::string> v4, v6;  // address texts in the order found
  // Reported if nothing is found; 0 means that no resolver gave an error, and finishProbe then
  // reports a timeout.
  int lastError = 0;

  bool allAnswered() const {
    return std::all_of(lookups.begin(), lookups.end(), [](const Slot& slot) { return slot.answered; });
  }
  // Must run before the probe is destroyed, since each resolver holds the probe's address as its
  // userdata. Cleared pointers make a second call harmless.
  void freeResolvers() {
    for (Slot& slot : lookups) {
      if (slot.resolver != nullptr) avahi_service_resolver_free(slot.resolver);
      slot.resolver = nullptr;
    }
  }
  void retireTimer() {
    if (timer == nullptr) return;
    timer->stop();
    QObject::disconnect(timer, nullptr, nullptr, nullptr);
    timer->deleteLater();  // possibly inside its own timeout
    timer = nullptr;
  }
};

// Avahi's C callbacks into the adapter.
struct CallbackAccess {
  static void client(AvahiClient* client, AvahiClientState state, void* userdata) {
    static_cast<NativeDiscoveryAdapter*>(userdata)->onClientState(client, state);
  }
  static void group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    static_cast<NativeDiscoveryAdapter*>(userdata)->onGroupState(group, state);
  }
  static void browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                     AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                     AvahiLookupResultFlags, void* userdata) {
    static_cast<NativeDiscoveryAdapter*>(userdata)->onBrowse(browser, interface, protocol, event, name, type, domain);
  }
  static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                       const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                       void* userdata) {
    // The userdata here is the probe, not the adapter, so the probe must keep its address for as
    // long as a resolver exists.
    auto* probe = static_cast<NativeDiscoveryAdapter::ResolveProbe*>(userdata);
    probe->owner->onResolved(probe, resolver, interface, protocol, event, address, port, txt);
  }
};

namespace {

// The port arrives in host byte order and is converted, while Avahi's address bytes are already in
// network order and are copied as they are. Any protocol other than IPv4 or IPv6 gives nothing.
std::optional<std::string> addressText(const AvahiAddress& address, AvahiIfIndex interface, std::uint16_t port) {
  if (address.proto == AVAHI_PROTO_INET) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&in.sin_addr, &address.data.ipv4.address, 4);
    return numericSocketAddress(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  }
  if (address.proto == AVAHI_PROTO_INET6) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&in6.sin6_addr, address.data.ipv6.address, 16);
    // A link-local address means nothing without the interface it was seen on.
    if (IN6_IS_ADDR_LINKLOCAL(&in6.sin6_addr) && interface > 0) in6.sin6_scope_id = static_cast<std::uint32_t>(interface);
    return numericSocketAddress(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  }
  return std::nullopt;
}

Value textList(const std::vector<std::string>& texts) {
  channels::List list;
  for (const auto& text : texts) list.emplace_back(text);
  return Value(std::move(list));
}

}  // namespace

NativeDiscoveryAdapter::NativeDiscoveryAdapter(channels::Endpoint& host, QObject* parent)
    : QObject(parent), m_channel(host, "pelvane/native_discovery"), m_events(host, "pelvane/native_discovery/events") {
  // The handlers hold only a weak reference, so a call that comes after the destructor has reset
  // m_alive returns without touching the adapter.
  std::weak_ptr<bool> alive = m_alive;
  m_channel.setMethodCallHandler([this, alive](const MethodCall& call, MethodResult result) {
    if (alive.expired()) return;
    handle(call, std::move(result));
  });
  m_events.setStreamHandler({[this, alive](const Value&, channels::EventSink sink) -> std::optional<channels::StreamError> {
                               if (!alive.expired()) m_sink = std::move(sink);
                               return std::nullopt;
                             },
                             [this, alive](const Value&) -> std::optional<channels::StreamError> {
                               if (!alive.expired()) m_sink.reset();
                               return std::nullopt;
                             }});
  if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
      if (state == Qt::ApplicationActive) applicationBecameActive();
    });
  }
  // Comes last because Avahi may call onClientState from inside this call, when the handlers must
  // already be in place.
  createClient();
}

NativeDiscoveryAdapter::~NativeDiscoveryAdapter() {
  if (auto* application = QCoreApplication::instance()) disconnect(application, nullptr, this, nullptr);
  // The group, browser and resolvers must go before the client: avahi_client_free releases
  // whatever still belongs to it, and freeing them afterwards would touch dead memory.
  stop();
  m_alive.reset();
  m_channel.setMethodCallHandler({});
  m_events.setStreamHandler({});
  if (m_client != nullptr) avahi_client_free(m_client);
  m_client = nullptr;
}

void NativeDiscoveryAdapter::handle(const MethodCall& call, MethodResult result) {
  if (call.method == "start") {
    const auto advertisement = parseAdvertisement(call.arguments);
    if (!advertisement) return result.error("invalid_configuration", "Native discovery configuration is invalid");
    // Success only says that the request was taken. Publishing goes on in the background, and its
    // failures reach the UI as error events.
    start(*advertisement);
    return result.success();
  }
  if (call.method == "refresh") {
    restartBrowser();
    return result.success();
  }
  if (call.method == "renew") {
    renewDiscoveredServices();
    return result.success();
  }
  if (call.method == "stop") {
    stop();
    return result.success();
  }
  result.notImplemented();
}

// --- client ---------------------------------------------------------------------------------

bool NativeDiscoveryAdapter::running() const { return m_client != nullptr && m_clientRunning; }

void NativeDiscoveryAdapter::createClient() {
  int error = 0;
  // NO_FAIL: without a daemon the client waits for one instead of failing.
  AvahiClient* client = avahi_client_new(m_poll.api(), AVAHI_CLIENT_NO_FAIL, &CallbackAccess::client, this, &error);
  // On failure this also clears a pointer that the callback may have stored from inside the call.
  m_client = client;
  if (client != nullptr) return;
  // No system bus: try again later.
  m_clientRunning = false;
  if (m_desired) m_needsRecovery = true;
  // One flag covers both places that schedule a reconnect, so at most one such timer is waiting.
  if (!m_reconnectPending) {
    m_reconnectPending = true;
    QTimer::singleShot(kReconnectDelay, this, [this] {
      m_reconnectPending = false;
      if (m_client == nullptr) createClient();
    });
  }
}

void NativeDiscoveryAdapter::onClientState(AvahiClient* client, int state) {
  // The first call comes from inside avahi_client_new, before it returned the client.
  if (m_client == nullptr) m_client = client;
  switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
      m_clientRunning = true;
      if (m_monitorActive) {
        // The report runs in a later turn, when the monitor may have been stopped or started
        // again; the token ties it to the monitor that was active here.
        const int token = m_monitorToken;
        QMetaObject::invokeMethod(
            this,
            [this, token] {
              if (m_monitorActive && token == m_monitorToken && running()) reportLocalNetworkStatus();
            },
            Qt::QueuedConnection);
      }
      return;
    case AVAHI_CLIENT_FAILURE:
      // The daemon or the bus went away; this client is spent. A new one waits for the daemon.
      m_clientRunning = false;
      if (m_desired) m_needsRecovery = true;
      // Leaves m_desired alone, so the next running client can publish and browse again from it.
      stopBonjourObjects();
      if (!m_reconnectPending) {
        m_reconnectPending = true;
        // The spent client is freed from the timer, not here, because this code runs inside that
        // client's own callback.
        QTimer::singleShot(kReconnectDelay, this, [this] {
          m_reconnectPending = false;
          if (m_client != nullptr) avahi_client_free(m_client);
          m_client = nullptr;
          createClient();
        });
      }
      return;
    default: {
      // Connecting, or the daemon re-establishing its host name: our records must wait.
      const bool wasRunning = m_clientRunning;
      m_clientRunning = false;
      if (m_desired) m_needsRecovery = true;
      // Browsers, groups and resolvers are started only while the client runs, so there is
      // something to drop only when leaving that state.
      if (wasRunning) stopBonjourObjects();
      return;
    }
  }
}

// Queues a single status report if the client is running, and otherwise leaves it to
// onClientState. Being queued, the report runs after start has finished publishing and browsing.
void NativeDiscoveryAdapter::startPermissionMonitorIfNeeded() {
  if (m_monitorActive) return;
  m_monitorActive = true;
  const int token = ++m_monitorToken;
  if (!running()) return;  // the client reaching its running state reports
  QMetaObject::invokeMethod(
      this,
      [this, token] {
        if (m_monitorActive && token == m_monitorToken && running()) reportLocalNetworkStatus();
      },
      Qt::QueuedConnection);
}

void NativeDiscoveryAdapter::stopPermissionMonitor() {
  if (!m_monitorActive) return;
  m_monitorActive = false;
  // Makes reports that are already queued for the old monitor do nothing.
  ++m_monitorToken;
}

void NativeDiscoveryAdapter::applicationBecameActive() {
  if (!m_desired) return;
  // The monitor has to be stopped first: while it is active, starting it returns at once and the
  // UI would get no new status.
  stopPermissionMonitor();
  startPermissionMonitorIfNeeded();
}

// The place where a lost client is made good: if recovery is due, the group and browser are built
// afresh from m_desired. Callers check running() first, since publish and startBrowser would
// otherwise only ask for recovery again.
void NativeDiscoveryAdapter::reportLocalNetworkStatus() {
  if (m_needsRecovery && m_desired) {
    stopBonjourObjects();
    publish(*m_desired);
    startBrowser();
  }
  m_needsRecovery = false;
  // Sent after the rebuild, because that raises m_generation and an event queued before it would
  // be dropped.
  emitEvent(Value::map({{"type", "status"}, {"status", "ready"}}));
}

// --- start and stop --------------------------------------------------------------------------

void NativeDiscoveryAdapter::start(const NativeDiscoveryAdvertisement& advertisement) {
  // Set before the calls below, which read it: startBrowser does nothing without it, and
  // addServiceAndCommit takes the TXT entries and port from it.
  m_desired = advertisement;
  startPermissionMonitorIfNeeded();
  publish(advertisement);
  // A new advertisement replaces the published one, but a browser already at work goes on with its
  // instances.
  if (m_browser == nullptr) startBrowser();
}

void NativeDiscoveryAdapter::stop() {
  // Clearing this first leaves nothing to recover or restart from. The client itself stays
  // connected for the next start.
  m_desired.reset();
  m_needsRecovery = false;
  stopPermissionMonitor();
  stopBonjourObjects();
}

// Ends the resolves silently, with neither events nor failure counts. Resolvers and timers go
// before the map is cleared, as clearing destroys the probes they refer to.
void NativeDiscoveryAdapter::stopProbes() {
  for (auto& [key, probe] : m_resolving) {
    probe->freeResolvers();
    probe->retireTimer();
  }
  m_resolving.clear();
}

void NativeDiscoveryAdapter::stopBonjourObjects() {
  // Voids events still queued and a restart still waiting, both of which compare the generation
  // they were made with.
  ++m_generation;
  if (m_browser != nullptr) avahi_service_browser_free(m_browser);
  m_browser = nullptr;
  if (m_group != nullptr) avahi_entry_group_free(m_group);
  m_group = nullptr;
  m_established = false;
  stopProbes();
  m_tracked.clear();
  m_failures.clear();
  m_renewQueue.clear();
}

// --- publication -----------------------------------------------------------------------------

void NativeDiscoveryAdapter::publish(const NativeDiscoveryAdvertisement& advertisement) {
  if (m_group != nullptr) avahi_entry_group_free(m_group);
  m_group = nullptr;
  m_established = false;
  // Starts again from the plain name, so a number added after an earlier collision is not carried
  // over.
  m_instance = instanceName(advertisement);
  if (!running()) {
    m_needsRecovery = true;
    return;
  }
  m_group = avahi_entry_group_new(m_client, &CallbackAccess::group, this);
  if (m_group == nullptr) return emitError("publish", avahi_client_errno(m_client));
  addServiceAndCommit();
}

// Fills the current group from m_desired under m_instance and commits it. Used for a first
// publication and again after a collision, when the group has been emptied.
void NativeDiscoveryAdapter::addServiceAndCommit() {
  if (m_group == nullptr || !m_desired) return;
  AvahiStringList* txt = nullptr;
  const auto entries = txtEntries(*m_desired);
  // Each addition goes to the front: added last to first, the record lists them in order.
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
    txt = avahi_string_list_add_pair_arbitrary(txt, entry->first.c_str(),
                                               reinterpret_cast<const std::uint8_t*>(entry->second.data()),
                                               entry->second.size());
  }
  const std::string type(kDiscoveryServiceType);
  int result = 0;
  // A name this daemon already serves is refused at once; take the next alternative, as the
  // network's own collisions do below.
  for (int attempt = 0; attempt < 32; ++attempt) {
    result = avahi_entry_group_add_service_strlst(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                  m_instance.c_str(), type.c_str(), nullptr, nullptr,
                                                  static_cast<std::uint16_t>(m_desired->port), txt);
    if (result != AVAHI_ERR_COLLISION) break;
    char* alternative = avahi_alternative_service_name(m_instance.c_str());
    m_instance = alternative;
    avahi_free(alternative);
  }
  // The entry group does not take over the list, so it is freed here on success and failure alike.
  avahi_string_list_free(txt);
  if (result < 0) return emitError("publish", result);
  // A successful commit only begins the registration; m_established is set when the group reports
  // it.
  if (const int committed = avahi_entry_group_commit(m_group); committed < 0) emitError("publish", committed);
}

void NativeDiscoveryAdapter::onGroupState(AvahiEntryGroup* group, int state) {
  // Passes over calls from a group that has been replaced, and calls made before m_group holds the
  // new one.
  if (group != m_group || group == nullptr) return;
  switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
      m_established = true;
      return;
    case AVAHI_ENTRY_GROUP_COLLISION: {
      // Someone on the network has this name: the platform's renaming, then publish again.
      char* alternative = avahi_alternative_service_name(m_instance.c_str());
      m_instance = alternative;
      avahi_free(alternative);
      m_established = false;
      // Empties the group so that the same one can take the service under its new name.
      avahi_entry_group_reset(group);
      addServiceAndCommit();
      return;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
      m_established = false;
      emitError("publish", avahi_client_errno(m_client));
      return;
    default:
      return;
  }
}

// --- browsing --------------------------------------------------------------------------------

void NativeDiscoveryAdapter::startBrowser() {
  if (!m_desired) return;
  if (!running()) {
    m_needsRecovery = true;
    return;
  }
  // Events queued under an earlier browser are dropped from here on.
  ++m_generation;
  const std::string type(kDiscoveryServiceType);
  m_browser = avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(), nullptr,
                                        AvahiLookupFlags(0), &CallbackAccess::browse, this);
  if (m_browser == nullptr) emitError("browse", avahi_client_errno(m_client));
}

void NativeDiscoveryAdapter::restartBrowser() {
  // Each restart takes a new generation, and only the latest timer finds it unchanged. With
  // m_generation at 4, two quick refreshes take 5 and 6; the first timer sees 6 and does nothing,
  // the second starts the browser. The published service is not touched.
  const int generation = ++m_generation;
  if (m_browser != nullptr) avahi_service_browser_free(m_browser);
  m_browser = nullptr;
  stopProbes();
  m_tracked.clear();
  m_failures.clear();
  m_renewQueue.clear();
  ++m_pendingRestarts;
  QTimer::singleShot(kRestartDelay, this, [this, generation] {
    --m_pendingRestarts;
    if (m_generation == generation && m_browser == nullptr) startBrowser();
  });
}

void NativeDiscoveryAdapter::renewDiscoveredServices() {
  if (!m_desired || !running()) return;
  // This also raises the generation, so a restart still waiting will not start a second browser.
  if (m_browser == nullptr) startBrowser();
  m_renewQueue.clear();
  for (const auto& [key, tracked] : m_tracked) m_renewQueue.push_back(key);
  resolveQueuedBatch();
}

void NativeDiscoveryAdapter::resolveQueuedBatch() {
  // The rest waits for the next turn, so 256 instances never hold the loop for 256 round trips.
  for (int started = 0; started < kResolvesPerTurn && !m_renewQueue.empty();) {
    const std::string key = std::move(m_renewQueue.front());
    m_renewQueue.pop_front();
    if (m_resolving.contains(key) || !m_tracked.contains(key)) continue;
    resolve(key);
    ++started;
  }
  // A renew during the wait refills the queue but does not add a second timer.
  if (m_renewQueue.empty() || m_renewScheduled) return;
  m_renewScheduled = true;
  QTimer::singleShot(0, this, [this] {
    m_renewScheduled = false;
    if (running()) resolveQueuedBatch();
  });
}

void NativeDiscoveryAdapter::onBrowse(AvahiServiceBrowser* browser, int interface, int protocol, int event,
                                      const char* name, const char* type, const char* domain) {
  if (browser != m_browser || browser == nullptr) return;
  if (event == AVAHI_BROWSER_FAILURE) return emitError("browse", avahi_client_errno(m_client));
  // The browser's other events, such as the end of its first listing, carry no instance.
  if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
  const std::string key = fullServiceName(name, type, domain);
  const std::pair<int, int> pair{interface, protocol};
  auto found = m_tracked.find(key);

  if (event == AVAHI_BROWSER_NEW) {
    if (found == m_tracked.end()) {
      // Beyond the limit an instance is left untracked, and its removal is then ignored below as
      // unknown.
      if (m_tracked.size() >= kMaxTrackedServices) return;
      m_tracked.emplace(key, std::make_unique<Tracked>(Tracked{name, type, domain, {pair}}));
      m_failures.erase(key);
      resolve(key);
      return;
    }
    if (!found->second->pairs.insert(pair).second) return;
    // Another interface or protocol of an instance being resolved joins that resolve.
    if (auto probe = m_resolving.find(key); probe != m_resolving.end()) {
      ResolveProbe& running = *probe->second;
      const Tracked& tracked = *found->second;
      AvahiServiceResolver* resolver = avahi_service_resolver_new(
          m_client, interface, protocol, tracked.name.c_str(), tracked.type.c_str(), tracked.domain.c_str(), protocol,
          AvahiLookupFlags(0), &CallbackAccess::resolved, &running);
      if (resolver == nullptr) running.lastError = avahi_client_errno(m_client);
      // The joining resolver shares the timeout already running. When no resolve is running, the
      // new pair is only recorded and is used at the next renew.
      running.lookups.push_back({interface, protocol, resolver, resolver == nullptr});
    }
    return;
  }

  if (found == m_tracked.end()) return;
  found->second->pairs.erase(pair);
  // An instance seen over IPv4 and IPv6 survives the loss of one. Only the slot of the lost pair
  // is dropped, since waiting for its answer could hold the resolve until the timeout.
  if (!found->second->pairs.empty()) {
    if (auto probe = m_resolving.find(key); probe != m_resolving.end()) {
      auto& lookups = probe->second->lookups;
      for (auto slot = lookups.begin(); slot != lookups.end(); ++slot) {
        if (slot->interface != interface || slot->protocol != protocol) continue;
        if (slot->resolver != nullptr) avahi_service_resolver_free(slot->resolver);
        lookups.erase(slot);
        break;
      }
      // The slot just dropped may have been the last one without an answer, in which case no
      // callback would come to finish the resolve.
      if (probe->second->allAnswered()) finishProbe(key);
    }
    return;
  }
  m_tracked.erase(found);
  // The resolve is dropped without finishProbe, so a removed instance causes no resolve error as
  // well.
  if (auto probe = m_resolving.find(key); probe != m_resolving.end()) {
    probe->second->freeResolvers();
    probe->second->retireTimer();
    m_resolving.erase(probe);
  }
  m_failures.erase(key);
  emitEvent(Value::map({{"type", "removed"}, {"instance", key}}));
}

// --- resolving -------------------------------------------------------------------------------

void NativeDiscoveryAdapter::resolve(const std::string& key) {
  if (m_resolving.contains(key)) return;
  const auto tracked = m_tracked.find(key);
  if (tracked == m_tracked.end() || !running()) return;
  auto owned = std::make_unique<ResolveProbe>();
  // Stays valid after the move into m_resolving, because the map owns the pointer and the probe
  // itself does not move.
  ResolveProbe* probe = owned.get();
  probe->owner = this;
  probe->key = key;
  probe->timer = new QTimer(this);
  probe->timer->setSingleShot(true);
  // Captures the key and not the probe, so finishProbe can look it up and do nothing if it has
  // gone.
  connect(probe->timer, &QTimer::timeout, this, [this, key] { finishProbe(key); });
  m_resolving.emplace(key, std::move(owned));
  // Fresh resolvers each time; Avahi has no long-lived service object to reuse.
  const Tracked& service = *tracked->second;
  // An instance seen on interface 2 over both IPv4 and IPv6 gets two resolvers, the first asking
  // for an IPv4 address and the second for an IPv6 one.
  for (const auto& [interface, protocol] : service.pairs) {
    AvahiServiceResolver* resolver = avahi_service_resolver_new(
        m_client, interface, protocol, service.name.c_str(), service.type.c_str(), service.domain.c_str(), protocol,
        AvahiLookupFlags(0), &CallbackAccess::resolved, probe);
    if (resolver == nullptr) probe->lastError = avahi_client_errno(m_client);
    probe->lookups.push_back({interface, protocol, resolver, resolver == nullptr});
  }
  // Nothing to wait for when no resolver could be made: it ends in the next turn.
  probe->timer->start(probe->allAnswered() ? std::chrono::milliseconds(0) : kResolveTimeout);
}

void NativeDiscoveryAdapter::onResolved(ResolveProbe* probe, void* resolver, int interface, int, int event,
                                        const void* address, std::uint16_t port, const void* txt) {
  auto slot = std::find_if(probe->lookups.begin(), probe->lookups.end(),
                           [resolver](const ResolveProbe::Slot& s) { return s.resolver == resolver; });
  // Each resolver counts once, and one that is no longer in the list is ignored.
  if (slot == probe->lookups.end() || slot->answered) return;
  if (event == AVAHI_RESOLVER_FOUND) {
    if (!probe->found) {
      probe->found = true;
      probe->port = port;
      for (auto* item = static_cast<const AvahiStringList*>(txt); item != nullptr;
           item = avahi_string_list_get_next(const_cast<AvahiStringList*>(item))) {
        auto* list = const_cast<AvahiStringList*>(item);
        // Copied by size, since a TXT string may hold zero bytes.
        probe->txt.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(list)),
                                avahi_string_list_get_size(list));
      }
    }
    if (address != nullptr) {
      const auto& avahiAddress = *static_cast<const AvahiAddress*>(address);
      if (auto text = addressText(avahiAddress, interface, port)) {
        auto& list = avahiAddress.proto == AVAHI_PROTO_INET ? probe->v4 : probe->v6;
        // The same address can come from several resolvers; it is listed once, at its first place.
        if (std::find(list.begin(), list.end(), *text) == list.end()) list.push_back(std::move(*text));
      }
    }
  } else {
    probe->lastError = avahi_client_errno(m_client);
  }
  slot->answered = true;
  // Each resolver is used for one answer. Freeing it here means later changes of the service are
  // seen only at the next renew.
  avahi_service_resolver_free(slot->resolver);
  slot->resolver = nullptr;
  // Must stay the last statement: finishProbe destroys the probe.
  if (probe->allAnswered()) finishProbe(probe->key);
}

void NativeDiscoveryAdapter::finishProbe(const std::string& key) {
  auto entry = m_resolving.find(key);
  if (entry == m_resolving.end()) return;
  // Held until this function returns, because onResolved passes the probe's own key by reference
  // and it is still needed below.
  std::unique_ptr<ResolveProbe> probe = std::move(entry->second);
  m_resolving.erase(entry);
  probe->freeResolvers();
  probe->retireTimer();

  if (!probe->found) {
    // The first miss stores 1 and tells the UI only of the error. The second finds 1, stores 2 and
    // also sends "removed"; later ones stay at 2 and do not repeat it. The instance stays tracked,
    // so a later renew can bring it back.
    const int failures = m_failures.contains(key) ? m_failures[key] : 0;
    m_failures[key] = std::min(failures + 1, 2);
    if (failures == 1) emitEvent(Value::map({{"type", "removed"}, {"instance", key}}));
    emitError("resolve", probe->lastError != 0 ? probe->lastError : AVAHI_ERR_TIMEOUT);
    return;
  }
  // Removed by the browser meanwhile, or a record that does not describe a device: left out
  // without a word, and probed again at the next renew.
  if (!m_tracked.contains(key)) return;
  m_failures.erase(key);
  const auto record = decodeTxtRecord(probe->txt);
  if (!record) return;
  auto text = [&record](const char* name) -> const std::string* {
    const auto found = record->find(name);
    return found == record->end() ? nullptr : &found->second;
  };
  const std::string* version = text("v");
  const std::string* id = text("id");
  const std::string* name = text("name");
  const std::string* portText = text("port");
  // All of these must be present and the version must be "1"; only "caps" may be missing, which
  // gives an empty list.
  if (version == nullptr || *version != "1" || id == nullptr || name == nullptr || portText == nullptr) return;
  const auto txtPort = parseTxtPort(*portText);
  // The port in the TXT record must agree with the one the service was resolved with: "7400"
  // beside a resolved 7401 drops the record.
  if (!txtPort || *txtPort != probe->port) return;
  // IPv4 addresses come before IPv6 ones, each group in the order found.
  std::vector<std::string> addresses = probe->v4;
  addresses.insert(addresses.end(), probe->v6.begin(), probe->v6.end());
  if (addresses.empty()) return;
  const std::string* caps = text("caps");
  emitEvent(Value::map({{"type", "resolved"},
                        {"instance", key},
                        {"id", *id},
                        {"name", *name},
                        {"addresses", textList(addresses)},
                        {"capabilities", textList(splitCapabilities(caps ? *caps : std::string()))}}));
}

// --- events ----------------------------------------------------------------------------------

void NativeDiscoveryAdapter::emitEvent(Value event) {
  // Taken now and compared on delivery, so an event queued before a stop or restart does not reach
  // the UI afterwards. Without a listener at that moment the event is lost, not stored.
  const int generation = m_generation;
  QMetaObject::invokeMethod(
      this,
      [this, generation, event = std::move(event)] {
        if (generation == m_generation && m_sink) m_sink->success(event);
      },
      Qt::QueuedConnection);
}

// Errors carry no generation, unlike events, so one queued just before a stop is still delivered.
void NativeDiscoveryAdapter::emitError(const char* operation, int avahiError) {
  const std::string code = std::string("discovery.") + operation;
  const Value details = Value::map({{"avahi_error", Value(static_cast<std::int32_t>(avahiError))}});
  QMetaObject::invokeMethod(
      this,
      [this, code, details] {
        if (m_sink) m_sink->error(code, "Native discovery failed", details);
      },
      Qt::QueuedConnection);
}

NativeDiscoveryAdapter::Snapshot NativeDiscoveryAdapter::snapshot() const {
  Snapshot out;
  out.desired = m_desired;
  out.clientRunning = running();
  out.publishing = m_group != nullptr && m_established;
  // Given only while a group exists, though m_instance keeps its last value; after a collision it
  // is the alternative name.
  out.instance = m_group != nullptr ? m_instance : std::string();
  out.browsing = m_browser != nullptr;
  out.pendingRestarts = m_pendingRestarts;
  out.queuedResolves = m_renewQueue.size();
  out.listening = m_sink.has_value() && m_sink->active();
  for (const auto& [key, tracked] : m_tracked) out.tracked.push_back(key);
  for (const auto& [key, probe] : m_resolving) out.resolving.push_back(key);
  out.failures = m_failures;
  return out;
}

}  // namespace pelvane::host
