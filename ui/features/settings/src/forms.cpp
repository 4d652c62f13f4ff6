/*
 * Keeps the state behind the dialogs for device name, remark and feedback, and the list of log
 * lines shown for diagnostics. Each form holds the edited text and a busy flag: submitting raises
 * the flag and starts the operation, success is told by a signal, and failure lowers the flag so
 * the user can try again. Success leaves the flag raised, so a form serves one successful
 * submission. The list model reads its lines from fixed text or from the controller's snapshot,
 * and reports a change as rows dropped at the top and added at the bottom where the old and new
 * lines overlap.
 */
#include <pelvane/ui/settings/forms.hpp>

#include <pelvane/app/presentation.hpp>
#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/desktop/graphemes.hpp>
#include <pelvane/ui/device/device_name.hpp>
#include <pelvane/ui/l10n/app_strings_base.hpp>
#include <pelvane/ui/shell/app_shell_controller.hpp>

namespace pelvane::ui::settings {

// Cuts between grapheme clusters, so a character built from several code units is kept or dropped
// as a whole. With a limit of 2, an "e" with a combining accent followed by "bc" keeps the
// accented letter and "b", which is three code units.
QString limitCharacters(const QString& text, int limit) {
    const QStringList clusters = desktop::graphemeClusters(text);
    if (clusters.size() <= limit) return text;
    return clusters.mid(0, limit).join(QString());
}

// Replaces each underscore, not just the first: "zh_Hant_TW" becomes "zh-Hant-TW".
QString languageTag(const QString& localeName) {
    QString tag = localeName;
    tag.replace(QLatin1Char('_'), QLatin1Char('-'));
    return tag;
}

// ---- device name ----

DeviceNameForm::DeviceNameForm(shell::AppShellController& controller, l10n::AppStringsBase& strings,
                               const QString& name, QObject* parent)
    : QObject(parent), m_controller(&controller), m_strings(&strings), m_text(name) {}

void DeviceNameForm::setText(const QString& text) {
    if (text == m_text || m_saving) return;
    m_text = text;
    emit changed();
}

void DeviceNameForm::save() {
    if (m_saving || !m_controller) return;
    m_saving = true;
    m_error.clear();
    emit changed();
    // The answer can come after the dialog has destroyed the form, so the callback holds a guarded
    // pointer instead of `this`.
    QPointer<DeviceNameForm> self(this);
    m_controller->updateLocalDeviceName(m_text, [self](bool accepted) {
        if (!self) return;
        if (accepted) {
            // m_saving stays true here, which makes setText, save and regenerate do nothing from
            // now on.
            emit self->accepted();
            return;
        }
        self->m_saving = false;
        // A refusal because another command ran leaves no code, and shows nothing.
        const QString code = self->m_controller ? self->m_controller->message() : QString();
        // A code without a translation gives an empty error, so the raw code is never shown to the
        // user.
        if (!code.isEmpty() && self->m_strings)
            self->m_error = app::localizedMessage(self->m_strings->catalogue(), code).value_or(QString());
        emit self->changed();
    });
}

// Only fills in the text; the new name takes effect through save(). The name follows the app's
// language, or English once the strings object has gone.
void DeviceNameForm::regenerate() {
    if (m_saving) return;
    m_text = device::generateDeviceName(m_strings ? m_strings->localeName() : QStringLiteral("en"));
    m_error.clear();
    emit changed();
}

// ---- remark ----

RemarkForm::RemarkForm(desktop::DevicePreferences& preferences, l10n::AppStringsBase& strings, const QString& identity,
                       const QString& deviceId, const QString& initialRemark, QObject* parent)
    : QObject(parent),
      m_preferences(&preferences),
      m_strings(&strings),
      m_identity(identity),
      m_deviceId(deviceId),
      m_text(initialRemark) {}

void RemarkForm::setText(const QString& text) {
    // The same text is let through while an error is shown, so that clear() on an already empty
    // field still removes the error.
    if (m_saving || (text == m_text && m_error.isEmpty())) return;
    m_text = text;
    m_error.clear();
    emit changed();
}

void RemarkForm::clear() { setText(QString()); }

void RemarkForm::save() {
    if (m_saving || !m_preferences) return;
    const QString help = m_strings ? app::qstr(m_strings->catalogue().deviceNameHelp()) : QString();
    // Checked before the busy flag goes up, so a rejected text leaves the form editable with the
    // help text as its error.
    if (!desktop::DevicePreferences::isValidRemarkInput(m_text)) {
        m_error = help;
        emit changed();
        return;
    }
    m_saving = true;
    m_error.clear();
    emit changed();
    // The preferences trim the text (empty removes the remark) and write the file; the dialog
    // closes once that write is done.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(m_preferences, &desktop::DevicePreferences::saved, this, [this, connection] {
        disconnect(*connection);
        emit accepted();
    });
    if (!m_preferences->setRemark(m_identity, m_deviceId, m_text)) {
        // Without this, a later write of some other preference would make this refused form report
        // success.
        disconnect(*connection);
        m_saving = false;
        m_error = help;
        emit changed();
    }
}

// ---- feedback ----

FeedbackForm::FeedbackForm(Upload upload, QString languageTag, QStringList lines, QObject* parent)
    : QObject(parent), m_upload(std::move(upload)), m_languageTag(std::move(languageTag)), m_lines(std::move(lines)) {}

void FeedbackForm::setMessage(const QString& message) {
    if (message == m_message || m_sending) return;
    m_message = message;
    emit changed();
}

// Text of blanks alone is not sent. The trimmed copy goes out while m_message stays as typed; the
// tag and log lines were fixed at construction, so a retry sends the same ones.
void FeedbackForm::send() {
    const QString trimmed = m_message.trimmed();
    if (trimmed.isEmpty() || m_sending || !m_upload) return;
    m_sending = true;
    m_failed = false;
    emit changed();
    QPointer<FeedbackForm> self(this);
    m_upload(trimmed, m_languageTag, m_lines, [self](bool accepted) {
        if (!self) return;
        if (accepted) {
            emit self->sent();
            return;
        }
        self->m_sending = false;
        self->m_failed = true;
        emit self->changed();
    });
}

// ---- diagnostics lines ----

DiagnosticsLines::DiagnosticsLines(QObject* parent) : QAbstractListModel(parent) {}

QObject* DiagnosticsLines::controller() const { return m_controller; }

void DiagnosticsLines::setController(QObject* controller) {
    auto* c = qobject_cast<shell::AppShellController*>(controller);
    if (c == m_controller) return;
    // Cuts every connection from the old controller to this model, whose later changes would
    // otherwise still trigger pull().
    if (m_controller) disconnect(m_controller, nullptr, this, nullptr);
    m_controller = c;
    if (c) connect(c, &shell::AppShellController::changed, this, &DiagnosticsLines::pull);
    emit controllerChanged();
    pull();
}

void DiagnosticsLines::setFixedLines(const QStringList& lines) {
    m_fixedLines = lines;
    emit fixedLinesChanged();
    pull();
}

void DiagnosticsLines::setFixed(bool fixed) {
    if (fixed == m_fixed) return;
    m_fixed = fixed;
    emit fixedLinesChanged();
    pull();
}

// Fixed lines win over the controller, even when they are empty. With neither fixed lines nor a
// snapshot the list is emptied.
void DiagnosticsLines::pull() {
    if (m_fixed) return setLines(m_fixedLines);
    if (m_controller && m_controller->snapshot()) return setLines(m_controller->snapshot()->logLines);
    setLines({});
}

void DiagnosticsLines::setLines(const QStringList& lines) {
    if (lines == m_lines) return;
    const qsizetype old = m_lines.size();
    // The smallest shift k with m_lines[k..] == lines[..old-k]: the log dropped k lines at the
    // top and added the rest at the bottom.
    qsizetype shift = -1;
    // With old lines a, b, c and new lines b, c, d, k = 0 fails on the comparison and k = 1
    // matches b, c. The last value, k = old, keeps nothing and so always matches.
    for (qsizetype k = 0; k <= old; ++k) {
        const qsizetype kept = old - k;
        if (kept > lines.size()) continue;
        bool same = true;
        for (qsizetype i = kept - 1; i >= 0 && same; --i) same = m_lines[k + i] == lines[i];
        if (same) {
            shift = k;
            break;
        }
    }
    // Nothing is kept, which includes the first fill of an empty list, so a reset replaces the row
    // updates.
    if (shift < 0 || shift == old) {
        beginResetModel();
        m_lines = lines;
        endResetModel();
        emit countChanged();
        return;
    }
    if (shift > 0) {
        // Row ranges are inclusive, hence the minus one, and must be announced before the data
        // changes. In the example above row 0 is removed here and row 2 is inserted below.
        beginRemoveRows({}, 0, static_cast<int>(shift - 1));
        m_lines.remove(0, shift);
        endRemoveRows();
    }
    // The rows left now equal the first `kept` entries of the new list, so only its tail has to be
    // appended.
    const qsizetype kept = m_lines.size();
    if (lines.size() > kept) {
        beginInsertRows({}, static_cast<int>(kept), static_cast<int>(lines.size() - 1));
        m_lines.append(lines.mid(kept));
        endInsertRows();
    }
    emit countChanged();
}

int DiagnosticsLines::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
}

QVariant DiagnosticsLines::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_lines.size()) return {};
    if (role == LineRole || role == Qt::DisplayRole) return m_lines[index.row()];
    return {};
}

QHash<int, QByteArray> DiagnosticsLines::roleNames() const { return {{LineRole, "line"}}; }

}  // namespace pelvane::ui::settings
