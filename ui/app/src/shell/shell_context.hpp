#pragma once
// What the shell page's controllers share: the services the page was built with, whether the
// page is shown, and lookups in the current snapshot. The root owns it and outlives every
// controller that reads it. GUI thread.

#include <pelvane/app/app_shell.hpp>
#include <pelvane/app/presentation.hpp>
#include <pelvane/app/presentation_object.hpp>
#include <pelvane/ui/desktop/notification_gateway.hpp>

#include <QFile>

#include <functional>
#include <optional>

namespace pelvane::app::shell {

struct ShellContext {
    AppShell::Services s;
    bool shown = false;
    std::optional<Qt::ApplicationState> appState;  // none until the first change

    ui::shell::AppShellController& controller() const { return *s.controller; }
    const auto& l10n() const { return s.presentation->l10n(); }
    QString text(std::string_view t) const { return qstr(t); }

    std::optional<ui::models::TransferTask> transfer(const QString& id) const {
        if (const auto& snapshot = s.controller->snapshot())
            for (const auto& t : snapshot->transfers)
                if (t.transferId == id) return t;
        return std::nullopt;
    }
    std::optional<ui::models::IncomingOffer> offer(const QString& id) const {
        if (const auto& snapshot = s.controller->snapshot())
            for (const auto& o : snapshot->pendingOffers)
                if (o.transferId == id) return o;
        return std::nullopt;
    }
    std::optional<ui::models::ConflictRequest> conflict(const QString& id) const {
        if (const auto& snapshot = s.controller->snapshot())
            for (const auto& c : snapshot->conflicts)
                if (c.conflictId == id) return c;
        return std::nullopt;
    }
    bool transferActive() const {
        using ui::models::TransferTaskStatus;
        if (const auto& snapshot = s.controller->snapshot())
            for (const auto& t : snapshot->transfers)
                if (t.status == TransferTaskStatus::awaitingAcceptance || t.status == TransferTaskStatus::preparing ||
                    t.status == TransferTaskStatus::transferring || t.status == TransferTaskStatus::retrying)
                    return true;
        return false;
    }
    QString supportDirectory() const { return s.supportDirectory ? s.supportDirectory() : QString(); }

    // Settles the notification permission before a transfer starts: `done(true)` lets it go on.
    // Linux has no permission step: the host may always show notifications.
    void prepareTransferNotifications(const std::function<void(bool)>& done) const {
        done(!ui::desktop::NotificationPermissionGateway::isRequestRequired() || shown);
    }
};

inline bool isFinished(ui::models::TransferTaskStatus s) {
    using ui::models::TransferTaskStatus;
    return s == TransferTaskStatus::completed || s == TransferTaskStatus::failed || s == TransferTaskStatus::cancelled;
}

// A staged draft that is no longer wanted; a missing file or a failure is ignored.
inline void deleteDraft(const QString& path) { QFile::remove(path); }

}  // namespace pelvane::app::shell
