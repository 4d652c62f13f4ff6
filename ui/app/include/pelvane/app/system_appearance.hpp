#pragma once
// The desktop's light or dark preference: the settings portal's "org.freedesktop.appearance"
// "color-scheme" over the session bus, read at start and followed through SettingChanged;
// without a portal, the lightness of the palette's window colour.

#include <QDBusMessage>
#include <QObject>

namespace pelvane::app {

class SystemAppearance : public QObject {
    Q_OBJECT

public:
    explicit SystemAppearance(QObject* parent = nullptr);

    // Asks the portal; until it answers (or when it cannot), the palette decides.
    void start();
    bool dark() const { return dark_; }
    bool fromPortal() const { return from_portal_; }

    // color-scheme values: 1 prefers dark; 0 (no preference) and 2 are light.
    static bool darkForColorScheme(uint value) { return value == 1; }

signals:
    void darkChanged(bool dark);

private slots:
    // Takes the message whole: Qt 6.4's QtDBus does not match a slot with a QDBusVariant parameter.
    void onSettingChanged(const QDBusMessage& message);

private:
    void apply(bool dark, bool portal);

    bool dark_ = false;
    bool from_portal_ = false;
};

}  // namespace pelvane::app
