/*
 * Answers the views' questions about offers, conflicts, transfers, device preferences and the
 * receive folder. Most calls read straight through the shared context and keep nothing here, and
 * where a service is absent they return a neutral value. Connection details are the exception:
 * they arrive later through a signal, matched to the request by number.
 */
#include "lookups.hpp"

#include "shell_context.hpp"

#include <pelvane/ui/desktop/desktop_integration.hpp>
#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/files/receive_preferences.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>

#include <QPointer>

namespace pelvane::app::shell {

using namespace ui::models;

LookupController::LookupController(ShellContext& context, QObject* parent) : QObject(parent), ctx_(context) {}
LookupController::~LookupController() = default;

// An unknown id gives an invalid QVariant, so a view can tell a vanished offer from a real one.
// The conflict and transfer lookups do the same.
QVariant LookupController::offerById(const QString& id) const {
    if (auto o = ctx_.offer(id)) return QVariant::fromValue(*o);
    return {};
}

QVariant LookupController::conflictById(const QString& id) const {
    if (auto c = ctx_.conflict(id)) return QVariant::fromValue(*c);
    return {};
}

QVariant LookupController::transferById(const QString& id) const {
    if (auto t = ctx_.transfer(id)) return QVariant::fromValue(*t);
    return {};
}

bool LookupController::isPinned(const QString& identity, const QString& deviceId) const {
    return ctx_.s.devicePreferences && ctx_.s.devicePreferences->isPinned(identity, deviceId);
}

// Needs no preferences service, since the key is worked out from the two arguments alone. False
// means no key can be formed for this device.
bool LookupController::hasPreferenceKey(const QString& identity, const QString& deviceId) const {
    return ui::desktop::DevicePreferences::canonicalKeyForDevice(identity, deviceId).has_value();
}

QString LookupController::remarkFor(const QString& identity, const QString& deviceId) const {
    if (!ctx_.s.devicePreferences) return {};
    return ctx_.s.devicePreferences->remarkForDevice(identity, deviceId).value_or(QString());
}

void LookupController::setPinned(const QString& identity, const QString& deviceId, bool pinned) {
    if (ctx_.s.devicePreferences) ctx_.s.devicePreferences->setPinned(identity, deviceId, pinned);
}

QString LookupController::receiveErrorCode() const {
    return ctx_.s.receivePreferences ? ctx_.s.receivePreferences->errorCode() : QString();
}

bool LookupController::receivePreferencesBusy() const {
    return ctx_.s.receivePreferences && ctx_.s.receivePreferences->busy();
}

// Without receive preferences the policy is ask, the same fallback ReceivingController uses when
// it decides an offer.
int LookupController::conflictPolicy() const {
    return static_cast<int>(ctx_.s.receivePreferences ? ctx_.s.receivePreferences->conflictPolicy() : ConflictPolicy::ask);
}

void LookupController::changeConflictPolicy(int policy) {
    // The number comes from a view and is cast to the enum below, so values outside 0 to 3 are
    // dropped first.
    if (!ctx_.s.receivePreferences || policy < 0 || policy > 3) return;
    // Choosing the policy in force writes nothing.
    if (policy == conflictPolicy()) return;
    ctx_.s.receivePreferences->changeConflictPolicy(static_cast<ConflictPolicy>(policy));
}

// The folder from the preferences wins; the snapshot's folder is used only when that one is empty
// or there are no preferences.
QString LookupController::receiveDirectoryLabel() const {
    const QString known = ctx_.s.receivePreferences ? ctx_.s.receivePreferences->receiveDirectory() : QString();
    if (!known.isEmpty()) return known;
    const auto& snapshot = ctx_.controller().snapshot();
    return snapshot ? snapshot->receiveDirectory : QString();
}

void LookupController::openReceiveDirectory() {
    const auto& snapshot = ctx_.controller().snapshot();
    // The snapshot must name a folder before anything is opened, yet the folder opened is the
    // label's, which may come from the preferences.
    if (!snapshot || snapshot->receiveDirectory.isEmpty() || !ctx_.s.desktop) return;
    ctx_.s.desktop->openReceiveDirectory(receiveDirectoryLabel());
}

int LookupController::requestConnectionDetails() {
    // Numbers start at 1 and grow with each call, so a view can ignore an answer to an older
    // request.
    const int id = ++details_requests_;
    QPointer<LookupController> self(this);
    ctx_.controller().fallbackConnectionDetails([self, id](std::optional<FallbackConnectionDetails> details) {
        if (!self) return;
        // Missing details are still signalled, as an invalid QVariant, so the request gets an
        // answer.
        emit self->connectionDetails(id, details ? QVariant::fromValue(*details) : QVariant());
    });
    return id;
}

}  // namespace pelvane::app::shell
