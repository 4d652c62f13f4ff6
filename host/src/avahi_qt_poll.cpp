/*
 * Lets Avahi's client code run on Qt's event loop by filling in its table of poll functions. Each
 * watch owns two socket notifiers and each timeout one timer; their signals pass through a
 * dispatch function to Avahi's callback. Avahi may free a record during that callback, so the free
 * functions then only mark it, and the dispatcher deletes it once the callback returns.
 */
#include "avahi_qt_poll.hpp"

#include <avahi-common/timeval.h>

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>

using pelvane::host::AvahiQtPoll;

// The two opaque types of Avahi's interface, defined by whoever provides the loop.
struct AvahiWatch {
  AvahiQtPoll* poll = nullptr;
  int fd = -1;
  AvahiWatchEvent wanted{};
  AvahiWatchCallback callback = nullptr;
  void* userdata = nullptr;
  // A QSocketNotifier handles a single kind of event, so reading and writing need one each.
  QSocketNotifier* read = nullptr;
  QSocketNotifier* write = nullptr;
  AvahiWatchEvent happened{};  // while its callback runs
  // Set around the callback; together with freed it decides whether watchFree or dispatchWatch
  // deletes the record.
  bool dispatching = false;
  bool freed = false;
};

struct AvahiTimeout {
  AvahiQtPoll* poll = nullptr;
  AvahiTimeoutCallback callback = nullptr;
  void* userdata = nullptr;
  QTimer* timer = nullptr;
  bool dispatching = false;
  bool freed = false;
};

namespace pelvane::host {

namespace {

// Notifiers and timers may be inside their own signal: they go through deleteLater.
void retire(QObject* object) {
  if (object == nullptr) return;
  QObject::disconnect(object, nullptr, nullptr, nullptr);
  object->deleteLater();
}

void applyWatchEvents(AvahiWatch* watch) {
  watch->read->setEnabled((watch->wanted & AVAHI_WATCH_IN) != 0);
  watch->write->setEnabled((watch->wanted & AVAHI_WATCH_OUT) != 0);
}

void dispatchWatch(AvahiWatch* watch, AvahiWatchEvent event) {
  // Drops an event that Avahi has stopped asking for.
  if (watch->freed || (watch->wanted & event) == 0) return;
  watch->happened = event;
  watch->dispatching = true;
  watch->callback(watch, watch->fd, event, watch->userdata);
  watch->dispatching = false;
  watch->happened = AvahiWatchEvent(0);
  // The lines above still write to the record after the callback, so watchFree leaves the deletion
  // to this point.
  if (watch->freed) delete watch;
}

AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent event, AvahiWatchCallback callback, void* userdata) {
  auto* poll = static_cast<AvahiQtPoll*>(api->userdata);
  auto* watch = new AvahiWatch;
  watch->poll = poll;
  watch->fd = fd;
  watch->wanted = event;
  watch->callback = callback;
  watch->userdata = userdata;
  // Qt reports hang-ups and errors as readable; the read then sees them.
  watch->read = new QSocketNotifier(fd, QSocketNotifier::Read, poll);
  watch->write = new QSocketNotifier(fd, QSocketNotifier::Write, poll);
  // The lambda holds a bare pointer to the record; retire() disconnects the signal before the
  // record is deleted.
  QObject::connect(watch->read, &QSocketNotifier::activated, poll, [watch] { dispatchWatch(watch, AVAHI_WATCH_IN); });
  QObject::connect(watch->write, &QSocketNotifier::activated, poll, [watch] { dispatchWatch(watch, AVAHI_WATCH_OUT); });
  applyWatchEvents(watch);
  poll->watches.insert(watch);
  return watch;
}

void watchUpdate(AvahiWatch* watch, AvahiWatchEvent event) {
  if (watch->freed) return;
  watch->wanted = event;
  applyWatchEvents(watch);
}

AvahiWatchEvent watchGetEvents(AvahiWatch* watch) { return watch->happened; }

void watchFree(AvahiWatch* watch) {
  watch->poll->watches.erase(watch);
  watch->freed = true;
  retire(watch->read);
  retire(watch->write);
  watch->read = watch->write = nullptr;
  if (!watch->dispatching) delete watch;
}

// Sets the timer to an absolute time, or stops it when there is none.
void armTimeout(AvahiTimeout* timeout, const timeval* when) {
  if (when == nullptr) {
    timeout->timer->stop();
    return;
  }
  // avahi_age: microseconds since `when`, negative while it lies ahead.
  const AvahiUsec ahead = -avahi_age(when);
  // Rounds up so the timer is not set short: 1500 µs ahead becomes 2 ms. A time already past gives
  // 0, which fires on a coming turn of the loop, and the cap of 2^30 ms keeps the value within an
  // int.
  const auto milliseconds = ahead <= 0 ? 0 : static_cast<int>(std::min<AvahiUsec>((ahead + 999) / 1000, 1 << 30));
  timeout->timer->start(milliseconds);
}

void dispatchTimeout(AvahiTimeout* timeout) {
  if (timeout->freed) return;
  timeout->dispatching = true;
  timeout->callback(timeout, timeout->userdata);
  timeout->dispatching = false;
  if (timeout->freed) delete timeout;
}

AvahiTimeout* timeoutNew(const AvahiPoll* api, const timeval* when, AvahiTimeoutCallback callback, void* userdata) {
  auto* poll = static_cast<AvahiQtPoll*>(api->userdata);
  auto* timeout = new AvahiTimeout;
  timeout->poll = poll;
  timeout->callback = callback;
  timeout->userdata = userdata;
  timeout->timer = new QTimer(poll);
  timeout->timer->setSingleShot(true);
  QObject::connect(timeout->timer, &QTimer::timeout, poll, [timeout] { dispatchTimeout(timeout); });
  armTimeout(timeout, when);
  poll->timeouts.insert(timeout);
  return timeout;
}

void timeoutUpdate(AvahiTimeout* timeout, const timeval* when) {
  // Also works from inside the timeout's own callback, which is how a timeout can be made to
  // repeat despite the single-shot timer.
  if (!timeout->freed) armTimeout(timeout, when);
}

// Same scheme as watchFree: the timer is silenced at once, and the record is deleted here only
// when its callback is not running.
void timeoutFree(AvahiTimeout* timeout) {
  timeout->poll->timeouts.erase(timeout);
  timeout->freed = true;
  timeout->timer->stop();
  retire(timeout->timer);
  timeout->timer = nullptr;
  if (!timeout->dispatching) delete timeout;
}

}  // namespace

// The userdata pointer is how watchNew and timeoutNew find their way back to this object.
AvahiQtPoll::AvahiQtPoll(QObject* parent) : QObject(parent) {
  m_api.userdata = this;
  m_api.watch_new = watchNew;
  m_api.watch_update = watchUpdate;
  m_api.watch_get_events = watchGetEvents;
  m_api.watch_free = watchFree;
  m_api.timeout_new = timeoutNew;
  m_api.timeout_update = timeoutUpdate;
  m_api.timeout_free = timeoutFree;
}

AvahiQtPoll::~AvahiQtPoll() {
  while (!watches.empty()) watchFree(*watches.begin());
  while (!timeouts.empty()) timeoutFree(*timeouts.begin());
}

}  // namespace pelvane::host
