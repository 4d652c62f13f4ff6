#include <pelvane/ui/details/action_bar.hpp>

#include <pelvane/app/presentation.hpp>

namespace pelvane::ui::details {

namespace {

using app::qstr;
using models::TransferDirection;
using models::TransferTaskStatus;

struct Spec {
    BarAction action;
    ButtonForm form;
    const char* icon;
    const char* prefix;
    bool busyDisables;
};

const Spec& spec(BarAction action) {
    static const Spec specs[] = {
        {BarAction::resume, ButtonForm::filled, "play", "details-resume-", true},
        {BarAction::pause, ButtonForm::outlined, "pause", "details-pause-", true},
        {BarAction::minimize, ButtonForm::filled, "layers", "details-minimize-", false},
        {BarAction::cancelTask, ButtonForm::text, "close", "details-cancel-", true},
        {BarAction::reveal, ButtonForm::filled, "folder_open", "details-reveal-", false},
        {BarAction::done, ButtonForm::filled, "", "details-done-", false},
        {BarAction::backHome, ButtonForm::filled, "", "details-home-", false},
        {BarAction::retry, ButtonForm::filled, "refresh", "details-retry-", true},
        {BarAction::compressAndSend, ButtonForm::filled, "archive", "details-compress-send-", true},
        {BarAction::skipLinksAndSend, ButtonForm::outlined, "skip", "details-skip-send-", true},
        {BarAction::cancel, ButtonForm::text, "close", "details-cancel-", true},
        {BarAction::viewDiagnostics, ButtonForm::outlined, "info", "details-receive-diagnostics-", false},
    };
    return specs[static_cast<int>(action)];
}

QString label(const l10n::AppLocalizations& l10n, BarAction action) {
    switch (action) {
    case BarAction::resume: return qstr(l10n.transferDetailsResume());
    case BarAction::pause: return qstr(l10n.transferDetailsPause());
    case BarAction::minimize: return qstr(l10n.transferDetailsMinimizeContinue());
    case BarAction::cancelTask: return qstr(l10n.transferDetailsCancelTask());
    case BarAction::reveal: return qstr(l10n.transferCompletedShowInFolder());
    case BarAction::done: return qstr(l10n.transferDetailsDone());
    case BarAction::backHome: return qstr(l10n.transferDetailsBackHome());
    case BarAction::retry: return qstr(l10n.transferDetailsRetryFromCheckpoint());
    case BarAction::compressAndSend: return qstr(l10n.sendCompressedPackages());
    case BarAction::skipLinksAndSend: return qstr(l10n.sendSkippingLinks());
    case BarAction::cancel: return qstr(l10n.transferDetailsCancelShort());
    case BarAction::viewDiagnostics: return qstr(l10n.transferDetailsViewDiagnostics());
    }
    return {};
}

BarButton make(const l10n::AppLocalizations& l10n, const models::TransferTask& task, bool busy, BarAction action,
               std::optional<ButtonForm> form = std::nullopt) {
    const Spec& s = spec(action);
    BarButton b;
    b.key = QString::fromLatin1(s.prefix) + task.transferId;
    b.action = action;
    b.form = form.value_or(s.form);
    b.icon = QString::fromLatin1(s.icon);
    b.label = label(l10n, action);
    b.busyDisables = s.busyDisables;
    b.enabled = !(busy && s.busyDisables);
    return b;
}

}  // namespace

QList<BarButton> buildFailedActions(const l10n::AppLocalizations& l10n, const models::TransferTask& task, bool busy) {
    QList<BarButton> out;
    auto add = [&](BarAction a, std::optional<ButtonForm> form = std::nullopt) { out.push_back(make(l10n, task, busy, a, form)); };
    const QString code = task.errorCode.value_or(QString());
    if (task.direction == TransferDirection::receive) {
        add(BarAction::backHome);
        if (!app::isKnownFailure(code)) add(BarAction::viewDiagnostics);
        return out;
    }
    const bool peer_decision = app::isPeerDecisionFailure(code);
    if (task.symlinkSummary) {
        if (!task.symlinkSummary->packages.isEmpty()) add(BarAction::compressAndSend);
        if (code != QStringLiteral("manifest.nothing_to_send")) add(BarAction::skipLinksAndSend);
        add(BarAction::cancel);
    } else if (!peer_decision && !task.isNonRetryable()) {
        add(BarAction::retry);
        add(BarAction::backHome, ButtonForm::outlined);
        add(BarAction::cancel);
    } else {
        add(BarAction::backHome);
        if (!peer_decision) add(BarAction::cancel);
    }
    return out;
}

BarRows actionBarRows(const l10n::AppLocalizations& l10n, const models::TransferTask& task, bool busy, bool desktop) {
    auto b = [&](BarAction a, std::optional<ButtonForm> form = std::nullopt) { return make(l10n, task, busy, a, form); };
    switch (task.status) {
    case TransferTaskStatus::paused:
        return {{b(BarAction::resume), b(BarAction::minimize)}, {b(BarAction::cancelTask)}};
    case TransferTaskStatus::awaitingAcceptance:
    case TransferTaskStatus::preparing:
    case TransferTaskStatus::transferring:
    case TransferTaskStatus::retrying:
        return {{b(BarAction::pause), b(BarAction::minimize)}, {b(BarAction::cancelTask)}};
    case TransferTaskStatus::completed:
        if (desktop && task.direction == TransferDirection::receive && !task.isText && !task.isClipboard)
            return {{b(BarAction::reveal), b(BarAction::done, ButtonForm::outlined)}};
        return {{b(BarAction::done)}};
    case TransferTaskStatus::cancelled: return {{b(BarAction::backHome)}};
    case TransferTaskStatus::failed: {
        BarRows rows;
        for (const BarButton& button : buildFailedActions(l10n, task, busy)) rows.push_back({button});
        return rows;
    }
    }
    return {};
}

QVariantList toVariant(const BarRows& rows) {
    QVariantList out;
    for (const auto& row : rows) {
        QVariantList buttons;
        for (const BarButton& button : row) buttons.push_back(QVariant::fromValue(button));
        out.push_back(buttons);
    }
    return out;
}

}  // namespace pelvane::ui::details
