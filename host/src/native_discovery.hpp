#pragma once
// Native service discovery: the host side of the method channel "pelvane/native_discovery"
// ("start", "refresh", "renew", "stop") and the event channel "pelvane/native_discovery/events".
// It publishes this device as "_pelvane._tcp" in "local" through the system avahi-daemon,
// browses for the same type, resolves every instance to numeric socket addresses and reports
// "resolved" and "removed" instances and the "status" "ready".
//
// The Avahi client runs on the GUI loop (AvahiQtPoll) and is created with AVAHI_CLIENT_NO_FAIL,
// so a daemon that starts late, or restarts, is picked up; while it is unreachable nothing is
// published or browsed and no status is sent. There is no local-network permission here: the
// client reaching its running state is what reports "ready" (never "denied").
//
// Everything runs on the GUI thread, without locks. Events and errors go out in a later turn
// of the loop; a browser start, a refresh or a stop in between drops the events (not errors).

#include <QObject>

#include <chrono>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <pelvane/channels/messenger.hpp>

#include "avahi_qt_poll.hpp"
#include "discovery_records.hpp"

struct AvahiClient;
struct AvahiEntryGroup;
struct AvahiServiceBrowser;

namespace pelvane::host {

class NativeDiscoveryAdapter : public QObject {
  Q_OBJECT
 public:
  static constexpr std::size_t kMaxTrackedServices = 256;
  static constexpr std::chrono::milliseconds kResolveTimeout{5000};
  static constexpr std::chrono::milliseconds kRestartDelay{300};
  // A client that failed (no system bus, or the bus went away) is made again after this.
  static constexpr std::chrono::milliseconds kReconnectDelay{2000};
  // Making a resolver is a round trip to the daemon: a renew makes this many per loop turn.
  static constexpr int kResolvesPerTurn = 4;

  explicit NativeDiscoveryAdapter(channels::Endpoint& host, QObject* parent = nullptr);
  // Runs the stop sequence, then frees the client.
  ~NativeDiscoveryAdapter() override;

  void handle(const channels::MethodCall& call, channels::MethodResult result);
  // "stop", and the host's quit sequence: forget the advertisement, withdraw the publication,
  // stop browsing and resolving. Sends nothing.
  void stop();

  // What the adapter holds, for the probe and the tests.
  struct Snapshot {
    std::optional<NativeDiscoveryAdvertisement> desired;
    bool clientRunning = false;
    bool publishing = false;
    std::string instance;  // the published instance name, after any renaming
    bool browsing = false;
    int pendingRestarts = 0;
    std::size_t queuedResolves = 0;  // a renew's resolves not started yet
    bool listening = false;
    std::vector<std::string> tracked;
    std::vector<std::string> resolving;
    std::map<std::string, int> failures;
  };
  Snapshot snapshot() const;

  struct ResolveProbe;
  struct Tracked;

 private:
  // Client
  void createClient();
  void onClientState(AvahiClient* client, int state);
  void reportLocalNetworkStatus();
  void startPermissionMonitorIfNeeded();
  void stopPermissionMonitor();
  void applicationBecameActive();

  // Publication, browsing, resolving
  void start(const NativeDiscoveryAdvertisement& advertisement);
  void publish(const NativeDiscoveryAdvertisement& advertisement);
  void addServiceAndCommit();
  void onGroupState(AvahiEntryGroup* group, int state);
  void startBrowser();
  void restartBrowser();
  void renewDiscoveredServices();
  void resolveQueuedBatch();
  void onBrowse(AvahiServiceBrowser* browser, int interface, int protocol, int event, const char* name,
                const char* type, const char* domain);
  void resolve(const std::string& key);
  void onResolved(ResolveProbe* probe, void* resolver, int interface, int protocol, int event, const void* address,
                  std::uint16_t port, const void* txt);
  void finishProbe(const std::string& key);
  void stopBonjourObjects();
  void stopProbes();
  bool running() const;

  // Events
  void emitEvent(channels::Value event);
  void emitError(const char* operation, int avahiError);

  friend struct CallbackAccess;

  channels::MethodChannel m_channel;
  channels::EventChannel m_events;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
  std::optional<channels::EventSink> m_sink;

  AvahiQtPoll m_poll;
  AvahiClient* m_client = nullptr;
  bool m_clientRunning = false;
  // The client was not running while an advertisement was wanted: publish and browse again
  // once it runs.
  bool m_needsRecovery = false;
  bool m_reconnectPending = false;

  std::optional<NativeDiscoveryAdvertisement> m_desired;
  AvahiEntryGroup* m_group = nullptr;
  std::string m_instance;
  bool m_established = false;
  AvahiServiceBrowser* m_browser = nullptr;
  int m_generation = 0;
  int m_pendingRestarts = 0;
  bool m_monitorActive = false;
  int m_monitorToken = 0;

  std::map<std::string, std::unique_ptr<Tracked>> m_tracked;         // resolvedServices
  std::map<std::string, std::unique_ptr<ResolveProbe>> m_resolving;  // resolvingServices
  std::map<std::string, int> m_failures;                             // resolveFailures, at most 2
  std::deque<std::string> m_renewQueue;
  bool m_renewScheduled = false;
};

}  // namespace pelvane::host
