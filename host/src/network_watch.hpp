#pragma once
// The network path and wake watch behind "networkChanged" and "resumed".
//
// The thread "pelvane.desktop.network" listens on an rtnetlink socket (links, addresses,
// routes); after each burst of messages, or when the socket overflowed, it recomputes the
// route signature. The first signature is the baseline; each later one that differs restarts
// a 0.3 s quiet time on the main thread, after which one "networkChanged" goes out.
//
// Wake: logind's PrepareForSleep(false) on the system bus, and a jump of more than 2 s in
// CLOCK_BOOTTIME − CLOCK_MONOTONIC seen by a 5 s check (a suspend that logind did not
// announce); one "resumed" per wake.

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelvane::host {

// One interface address as the signature sees it.
struct PathAddress {
  std::string interface;
  int family = 0;                // AF_INET or AF_INET6
  std::uint8_t bytes[16] = {};   // 4 used for AF_INET
};

// The inputs of one signature: whether a default route exists, the interfaces that are up,
// running and not loopback, and the addresses of all interfaces.
struct NetworkPath {
  bool satisfied = false;
  std::vector<std::string> interfaces;
  std::vector<PathAddress> addresses;
};

// status|["if", ...]|["if|addr", ...]: IPv4 and link-local IPv6 addresses of available
// interfaces only, both lists sorted.
std::string routeSignature(const NetworkPath& path);

// Reads the current path of this network namespace (getifaddrs and a route dump).
NetworkPath currentNetworkPath();

// The suspend detector: fed CLOCK_BOOTTIME − CLOCK_MONOTONIC in milliseconds.
class WakeDetector {
 public:
  static constexpr std::int64_t kJumpMs = 2000;
  explicit WakeDetector(std::int64_t offsetMs) : m_baseline(offsetMs) {}
  // Each returns whether a "resumed" is due.
  bool prepareForSleep(bool sleeping, std::int64_t offsetMs);
  bool check(std::int64_t offsetMs);

 private:
  std::int64_t m_baseline;
  bool m_sleepAnnounced = false;
  bool m_jumpReported = false;
};

std::int64_t suspendedMilliseconds();

class NetworkWatch : public QObject {
  Q_OBJECT
 public:
  explicit NetworkWatch(QObject* parent = nullptr);
  ~NetworkWatch() override;

  // Starts the thread and the wake sources. Quiet time and check interval are fixed in the
  // program; tests may shorten the check.
  void start();

 signals:
  void networkChanged();
  void resumed();

 private slots:
  void onPrepareForSleep(bool sleeping);

 private:
  void run();
  void signatureChanged();
  void checkClock();

  // Main thread.
  QTimer m_quiet;
  QTimer m_clock;
  std::unique_ptr<WakeDetector> m_wake;
  // Watch thread.
  std::string m_signature;
  // Both: set before the thread starts, read by it.
  int m_stopFd = -1;
  std::thread m_thread;
};

}  // namespace pelvane::host
