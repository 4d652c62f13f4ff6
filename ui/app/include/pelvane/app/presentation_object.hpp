#pragma once
// The presentation helpers as QML calls them, for the current locale and device remarks.
// Bindings call through `current` ("Presentation.current.transferBytes(n)") so they are
// evaluated again when the locale or a remark changes.

#include <pelvane/app/presentation.hpp>

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>

#include <memory>

namespace pelvane::ui::l10n {
class AppStringsBase;
}
namespace pelvane::ui::desktop {
class DevicePreferences;
}

namespace pelvane::app {

class PresentationObject : public QObject {
    Q_OBJECT
    Q_PROPERTY(QObject* current READ current NOTIFY changed)

public:
    PresentationObject(ui::l10n::AppStringsBase& strings, ui::desktop::DevicePreferences* preferences,
                       QObject* parent = nullptr);
    ~PresentationObject() override;

    QObject* current() { return this; }
    const AppLocalizations& l10n() const;
    const LocaleFormats& formats() const;

    Q_INVOKABLE QString localizedMessage(const QVariant& code) const;  // "" for none
    Q_INVOKABLE QString taskFailureMessage(const QVariant& code) const;
    Q_INVOKABLE bool isKnownFailure(const QVariant& code) const;
    Q_INVOKABLE bool isPeerDecisionFailure(const QVariant& code) const;
    Q_INVOKABLE QString peerName(const QString& name) const;
    Q_INVOKABLE QString resolvedPeerName(const QString& peerId, const QString& name) const;
    Q_INVOKABLE QString originalDeviceName(const QString& name, const QString& platform) const;
    Q_INVOKABLE QString deviceName(const QString& fullIdentity, const QString& deviceId, const QString& name,
                                   const QString& platform) const;
    Q_INVOKABLE QString shortDeviceCode(const QString& id) const;
    Q_INVOKABLE QString deviceIcon(const QString& platform) const;
    Q_INVOKABLE QString fileTypeIcon(const QString& name, qint64 itemCount, bool isClipboard, bool isText) const;
    Q_INVOKABLE QString detailItemIcon(const QString& name, bool isDirectory) const;
    Q_INVOKABLE QString transferBytes(qint64 bytes) const;
    Q_INVOKABLE QString transferRate(qint64 bytesPerSecond) const;
    Q_INVOKABLE QStringList splitSize(qint64 bytes) const;
    Q_INVOKABLE QStringList splitRate(qint64 bytesPerSecond) const;
    Q_INVOKABLE QString megabytes(qint64 bytes) const;
    Q_INVOKABLE QString bytes(qint64 count) const;  // LocaleFormats.bytes, KiB/MiB/GiB
    Q_INVOKABLE QString formatDuration(qint64 ms) const;
    Q_INVOKABLE QString friendlyDuration(qint64 ms) const;
    Q_INVOKABLE QString middleEllipsis(const QString& text) const;
    Q_INVOKABLE QString taskStatus(int status) const;
    Q_INVOKABLE bool isControllable(int status) const;
    Q_INVOKABLE bool isFinished(int status) const;
    // The inline status label of a card, or "" when the card shows its own lines.
    Q_INVOKABLE QString inlineStatus(int status, const QVariant& failureCode) const;
    // Peer-supplied text made safe to show: bidi controls dropped.
    Q_INVOKABLE QString displayText(const QString& text) const;
    // A run joined into a longer text (a name, a code, a size) that keeps its own direction
    // there: displayText between FIRST STRONG ISOLATE and POP DIRECTIONAL ISOLATE.
    Q_INVOKABLE QString isolated(const QString& text) const;
    // Runs joined by `separator`, each isolated, the line flowing in the catalogue's direction
    // (led by a right-to-left mark in a right-to-left language: nothing else in it is strong).
    Q_INVOKABLE QString joined(const QStringList& runs, const QString& separator) const;
    // Ten diagnostic lines of a transfer (a TransferTask value or map with its fields).
    Q_INVOKABLE QString taskDiagnostic(const QVariant& task) const;
    Q_INVOKABLE QString statusName(int status) const;

signals:
    void changed();

private:
    void relocalize();

    QPointer<ui::l10n::AppStringsBase> strings_;
    QPointer<ui::desktop::DevicePreferences> preferences_;
    std::unique_ptr<LocaleFormats> formats_;
};

}  // namespace pelvane::app
