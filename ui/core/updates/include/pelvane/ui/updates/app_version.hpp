#pragma once
// AppVersion: the host's "applicationVersion" reply, asked once per process (a failure is kept
// like an answer), formatted for the About tile and for feedback. GUI thread; completions run
// later on it.

#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace pelvane::channels {
class Endpoint;
}

namespace pelvane::ui::updates {

class AppVersion : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString label READ cachedLabel NOTIFY loaded)

public:
    explicit AppVersion(channels::Endpoint* ui, QObject* parent = nullptr);

    // "1.4.0 (120)", "1.4.0" without a build, none without a version or a reply.
    void label(std::function<void(std::optional<QString>)> done);
    // The reply's "os" entry; none when missing or empty (this host sends none).
    void os(std::function<void(std::optional<QString>)> done);
    // The label once loaded (starts the load), else empty.
    QString cachedLabel();

signals:
    void loaded();

private:
    void load(std::function<void()> done);
    static std::optional<QString> labelOf(const std::optional<QHash<QString, QString>>& reply);

    channels::Endpoint* m_ui;
    bool m_loaded = false;
    bool m_loading = false;
    std::optional<QHash<QString, QString>> m_reply;
    std::vector<std::function<void()>> m_waiters;
};

}  // namespace pelvane::ui::updates
