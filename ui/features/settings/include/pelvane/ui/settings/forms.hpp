#pragma once
// The state behind the Settings dialogs that edit and send: this device's name, a device's
// remark, a feedback message, and the diagnostics lines (a list model that follows the live
// engine log by appending and dropping rows, so a lazy ListView keeps its delegates).
// GUI thread.

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace pelvane::ui::desktop {
class DevicePreferences;
}
namespace pelvane::ui::l10n {
class AppStringsBase;
}
namespace pelvane::ui::shell {
class AppShellController;
}

namespace pelvane::ui::settings {

// At most `limit` user-perceived characters (grapheme clusters) of `text`: the fields' limit of 32.
QString limitCharacters(const QString& text, int limit);
// The language tag of a catalogue locale name ("zh_Hans" -> "zh-Hans").
QString languageTag(const QString& localeName);

class DeviceNameForm : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)  // "" when none
public:
    DeviceNameForm(shell::AppShellController& controller, l10n::AppStringsBase& strings, const QString& name,
                   QObject* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);
    bool saving() const { return m_saving; }
    QString error() const { return m_error; }

    // The text as typed to the engine; accepted() when it took it, else the reason.
    Q_INVOKABLE void save();
    // A generated name in the UI's language, replacing the text and any error.
    Q_INVOKABLE void regenerate();

signals:
    void changed();
    void accepted();

private:
    QPointer<shell::AppShellController> m_controller;
    QPointer<l10n::AppStringsBase> m_strings;
    QString m_text;
    bool m_saving = false;
    QString m_error;
};

class RemarkForm : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
public:
    RemarkForm(desktop::DevicePreferences& preferences, l10n::AppStringsBase& strings, const QString& identity,
               const QString& deviceId, const QString& initialRemark, QObject* parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString& text);  // every edit clears the error
    bool saving() const { return m_saving; }
    QString error() const { return m_error; }

    Q_INVOKABLE void clear();
    // Refuses what the preferences would refuse; accepted() once the file is written.
    Q_INVOKABLE void save();

signals:
    void changed();
    void accepted();

private:
    QPointer<desktop::DevicePreferences> m_preferences;
    QPointer<l10n::AppStringsBase> m_strings;
    QString m_identity;
    QString m_deviceId;
    QString m_text;
    bool m_saving = false;
    QString m_error;
};

class FeedbackForm : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
public:
    // Uploads (message, language tag, lines) and answers whether the service took it.
    using Upload = std::function<void(const QString&, const QString&, const QStringList&, std::function<void(bool)>)>;
    FeedbackForm(Upload upload, QString languageTag, QStringList lines, QObject* parent = nullptr);

    QString message() const { return m_message; }
    void setMessage(const QString& message);
    bool sending() const { return m_sending; }
    bool failed() const { return m_failed; }
    bool canSend() const { return !m_sending && !m_message.trimmed().isEmpty(); }

    // Sends the trimmed message once; the text stays when it fails.
    Q_INVOKABLE void send();

signals:
    void changed();
    void sent();

private:
    Upload m_upload;
    QString m_languageTag;
    QStringList m_lines;
    QString m_message;
    bool m_sending = false;
    bool m_failed = false;
};

class DiagnosticsLines : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    // Without fixed lines the model follows the controller's engine log.
    Q_PROPERTY(QObject* controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(QStringList fixedLines READ fixedLines WRITE setFixedLines NOTIFY fixedLinesChanged)
    Q_PROPERTY(bool fixed READ fixed WRITE setFixed NOTIFY fixedLinesChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Roles { LineRole = Qt::UserRole + 1 };
    explicit DiagnosticsLines(QObject* parent = nullptr);

    QObject* controller() const;
    void setController(QObject* controller);
    QStringList fixedLines() const { return m_fixedLines; }
    void setFixedLines(const QStringList& lines);
    bool fixed() const { return m_fixed; }
    void setFixed(bool fixed);
    int count() const { return static_cast<int>(m_lines.size()); }
    const QStringList& lines() const { return m_lines; }

    // The lines now, joined with line feeds.
    Q_INVOKABLE QString joined() const { return m_lines.join(QLatin1Char('\n')); }
    Q_INVOKABLE QStringList currentLines() const { return m_lines; }

    // Moves the rows to `lines`: a log that moved on drops rows at the top and adds them at
    // the bottom; anything else resets.
    void setLines(const QStringList& lines);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    void controllerChanged();
    void fixedLinesChanged();
    void countChanged();

private:
    void pull();

    QPointer<shell::AppShellController> m_controller;
    QStringList m_fixedLines;
    bool m_fixed = false;
    QStringList m_lines;
};

}  // namespace pelvane::ui::settings
