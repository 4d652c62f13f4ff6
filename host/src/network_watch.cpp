/*
 * Watches kernel network notifications and the system's suspend state, and turns both into two
 * signals. A background thread reads the current interfaces, addresses and default route into a
 * NetworkPath, flattens that to one string and compares it with the last one. A difference is
 * queued to the thread the object lives in, where a restartable timer merges close changes into
 * one signal. Wakes reach WakeDetector there from the D-Bus signal and a periodic clock check, so
 * its state needs no lock. The destructor wakes the background thread and joins it before the stop
 * descriptor is closed.
 */
#include "network_watch.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QMetaObject>
#include <QPointer>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <pelvane/base/thread_name.hpp>

namespace pelvane::host {

namespace {

constexpr int kQuietMs = 300;
constexpr int kClockCheckMs = 5000;

// Sorting makes the text independent of the order in which the kernel lists things: wlan0, eth0
// becomes ["eth0", "wlan0"], and an empty list becomes [].
std::string quotedList(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out = "[";
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (index) out += ", ";
    out += '"' + items[index] + '"';
  }
  return out + "]";
}

// Tests the fe80::/10 prefix: the mask keeps the top two bits of the second byte, so FE 80 to FE
// BF match and FE C0 does not.
bool linkLocal6(const std::uint8_t* bytes) { return bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80; }

// The numeric host text. The entry already names the interface, so a link-local address needs
// no "%scope" suffix (getnameinfo would look the name up again, a socket per address).
std::string numericHost(const PathAddress& address) {
  std::array<char, INET6_ADDRSTRLEN> host{};
  // On failure the text is empty, and routeSignature leaves such an address out.
  if (::inet_ntop(address.family, address.bytes, host.data(), host.size()) == nullptr) return {};
  return host.data();
}

// Whether the main table holds a default route (IPv4 or IPv6), from one netlink dump.
bool hasDefaultRoute() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  // A failure to open or send reads as "no default route".
  if (fd < 0) return false;
  struct {
    nlmsghdr header;
    rtmsg message;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.message.rtm_family = AF_UNSPEC;
  bool found = false;
  if (::send(fd, &request, request.header.nlmsg_len, 0) < 0) {
    ::close(fd);
    return false;
  }
  // The netlink headers are read in place, hence the alignment.
  alignas(nlmsghdr) std::array<char, 32768> buffer{};
  // A dump can span several datagrams, so reading goes on until the end or error message, even
  // once a route is found.
  for (bool done = false; !done;) {
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    auto length = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
      if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      if (header->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
      // A destination length of 0 is the /0 prefix, which matches every destination; the type test
      // leaves out entries such as an unreachable default.
      if (route->rtm_dst_len == 0 && route->rtm_table == RT_TABLE_MAIN && route->rtm_type == RTN_UNICAST) {
        found = true;
      }
    }
  }
  ::close(fd);
  return found;
}

std::int64_t clockMs(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  // Seconds are widened before multiplying: 12 s and 345678901 ns give 12345.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

// With a default route, eth0 available and no usable address, the result is satisfied|["eth0"]|[].
std::string routeSignature(const NetworkPath& path) {
  std::vector<std::string> entries;
  for (const PathAddress& address : path.addresses) {
    if (std::find(path.interfaces.begin(), path.interfaces.end(), address.interface) == path.interfaces.end()) {
      continue;
    }
    // Other IPv6 addresses are left out, so one that comes or goes does not alter the signature by
    // itself.
    if (address.family != AF_INET && !(address.family == AF_INET6 && linkLocal6(address.bytes))) continue;
    const std::string host = numericHost(address);
    if (host.empty()) continue;
    entries.push_back(address.interface + "|" + host);
  }
  return std::string(path.satisfied ? "satisfied" : "unsatisfied") + "|" + quotedList(path.interfaces) + "|" +
         quotedList(std::move(entries));
}

NetworkPath currentNetworkPath() {
  NetworkPath path;
  path.satisfied = hasDefaultRoute();
  ifaddrs* list = nullptr;
  // On failure the path still carries the route result, with both lists empty.
  if (::getifaddrs(&list) != 0) return path;
  for (const ifaddrs* item = list; item; item = item->ifa_next) {
    if (!item->ifa_name) continue;
    const unsigned flags = item->ifa_flags;
    const bool available = (flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK);
    // getifaddrs can return several entries for one interface, so the name is added once.
    if (available && std::find(path.interfaces.begin(), path.interfaces.end(), item->ifa_name) == path.interfaces.end()) {
      path.interfaces.emplace_back(item->ifa_name);
    }
    // Checked after the interface was recorded: an interface without an address still counts.
    if (!item->ifa_addr) continue;
    PathAddress address;
    address.interface = item->ifa_name;
    address.family = item->ifa_addr->sa_family;
    if (address.family == AF_INET) {
      std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr, 4);
    } else if (address.family == AF_INET6) {
      std::memcpy(address.bytes, &reinterpret_cast<const sockaddr_in6*>(item->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    path.addresses.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return path;
}

bool WakeDetector::prepareForSleep(bool sleeping, std::int64_t offsetMs) {
  if (sleeping) {
    m_sleepAnnounced = true;
    m_jumpReported = false;
    return false;
  }
  // Moving the baseline keeps the next clock check from reporting this same suspend again.
  m_baseline = offsetMs;
  const bool due = !m_jumpReported;
  m_sleepAnnounced = false;
  m_jumpReported = false;
  return due;
}

// Smaller growth leaves the baseline alone and so adds up: from 1000, an offset of 3000 reports
// nothing, while 3001 reports and becomes the new baseline.
bool WakeDetector::check(std::int64_t offsetMs) {
  if (offsetMs - m_baseline <= kJumpMs) return false;
  m_baseline = offsetMs;
  // logind's wake signal for this same sleep is still to come: it must not count twice.
  if (m_sleepAnnounced) m_jumpReported = true;
  return true;
}

// CLOCK_BOOTTIME counts suspended time and CLOCK_MONOTONIC does not, so the difference grows with
// each suspend.
std::int64_t suspendedMilliseconds() { return clockMs(CLOCK_BOOTTIME) - clockMs(CLOCK_MONOTONIC); }

NetworkWatch::NetworkWatch(QObject* parent) : QObject(parent) {
  m_quiet.setSingleShot(true);
  m_quiet.setInterval(kQuietMs);
  connect(&m_quiet, &QTimer::timeout, this, &NetworkWatch::networkChanged);
  m_clock.setInterval(kClockCheckMs);
  connect(&m_clock, &QTimer::timeout, this, &NetworkWatch::checkClock);
}

NetworkWatch::~NetworkWatch() {
  if (m_stopFd >= 0) {
    const std::uint64_t one = 1;
    (void)!::write(m_stopFd, &one, sizeof one);
  }
  // The thread polls m_stopFd, so it must have ended before the descriptor is closed.
  if (m_thread.joinable()) m_thread.join();
  if (m_stopFd >= 0) ::close(m_stopFd);
}

void NetworkWatch::start() {
  if (m_thread.joinable()) return;
  // Made before the timer and the D-Bus connection, whose handlers use it.
  m_wake = std::make_unique<WakeDetector>(suspendedMilliseconds());
  m_clock.start();
  QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"),
                                       QStringLiteral("/org/freedesktop/login1"),
                                       QStringLiteral("org.freedesktop.login1.Manager"),
                                       QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
  m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without a stop descriptor no thread is started, but the wake sources above stay active.
  if (m_stopFd < 0) return;
  m_thread = std::thread([this] { run(); });
}

void NetworkWatch::onPrepareForSleep(bool sleeping) {
  if (m_wake && m_wake->prepareForSleep(sleeping, suspendedMilliseconds())) emit resumed();
}

void NetworkWatch::checkClock() {
  if (m_wake && m_wake->check(suspendedMilliseconds())) emit resumed();
}

// Starting a running timer restarts it: changes at 0, 200 and 400 ms give one signal at about 700
// ms.
void NetworkWatch::signatureChanged() { m_quiet.start(); }

void NetworkWatch::run() {
  set_thread_name("pelvane.desktop.network");
  // Non-blocking, because the drain loop below ends when recv finds nothing more to read.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return;
  }
  // The baseline: subscribed first, so no change between it and the first burst is lost.
  m_signature = routeSignature(currentNetworkPath());

  std::array<char, 16384> buffer{};
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    // Drain the burst; an overflow (ENOBUFS) means messages were lost, so recompute as well.
    for (;;) {
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    std::string signature = routeSignature(currentNetworkPath());
    // Many messages leave the signature as it was, and those must not restart the quiet time.
    if (signature == m_signature) continue;
    m_signature = std::move(signature);
    // Queued, because the QTimer must be started in the thread it belongs to.
    QMetaObject::invokeMethod(this, &NetworkWatch::signatureChanged, Qt::QueuedConnection);
  }
  ::close(fd);
}

}  // namespace pelvane::host
