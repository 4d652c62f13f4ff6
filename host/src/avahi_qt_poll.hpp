#pragma once
// Avahi's event-loop interface on Qt's: watches are QSocketNotifiers, timeouts single-shot
// QTimers, so an Avahi client runs on the thread that owns this object (the GUI thread) with
// no thread or lock of its own. Avahi may free a watch or timeout from inside its own callback;
// that is handled here.

#include <avahi-common/watch.h>

#include <QObject>

#include <set>

namespace pelvane::host {

class AvahiQtPoll : public QObject {
 public:
  explicit AvahiQtPoll(QObject* parent = nullptr);
  // After every Avahi object using it is freed; anything Avahi left behind goes here.
  ~AvahiQtPoll() override;
  AvahiQtPoll(const AvahiQtPoll&) = delete;
  AvahiQtPoll& operator=(const AvahiQtPoll&) = delete;

  const AvahiPoll* api() const { return &m_api; }

  // For the implementation's callbacks.
  std::set<AvahiWatch*> watches;
  std::set<AvahiTimeout*> timeouts;

 private:
  AvahiPoll m_api{};
};

}  // namespace pelvane::host
