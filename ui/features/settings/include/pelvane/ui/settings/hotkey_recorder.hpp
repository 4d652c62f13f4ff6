#pragma once
// The screenshot hotkey dialog's recorder: the focus item that reads key presses and keeps the
// pending binding, the invalid flag, the host's last answer and the saving flag; and the flow
// around the dialog (pause the hotkey in force, show the dialog, resume unless a new binding was
// saved). GUI thread.

#include <pelvane/ui/desktop/hotkey_binding.hpp>
#include <pelvane/ui/desktop/screenshot_gateway.hpp>

#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace pelvane::ui::settings {

// What the recorder and the Settings row need from the shell: the binding in force and the
// three hotkey operations. The shell's own implementation is in settings_feature.
class HotkeyOperations : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString storage READ storage NOTIFY changed)  // "" when disabled
    Q_PROPERTY(QString label READ label NOTIFY changed)      // "Shift+Super+A"; "" when disabled
public:
    using Status = desktop::HotkeyRegistrationStatus;
    using QObject::QObject;

    virtual std::optional<desktop::HotkeyBinding> current() const = 0;
    virtual void pause(std::function<void()> done) = 0;
    virtual void resume(std::function<void()> done) = 0;
    // None unregisters and stores "disabled"; a binding is stored only when registered.
    virtual void apply(const std::optional<desktop::HotkeyBinding>& binding, std::function<void(Status)> done) = 0;

    QString storage() const;
    QString label() const;

    // The dialog protocol: pause, then dialogRequested(), unless `requester` (the tab) has
    // gone meanwhile, which resumes at once; the dialog answers with dialogFinished(saved),
    // and anything but a save resumes the binding in force.
    Q_INVOKABLE void openDialog(QObject* requester = nullptr);
    Q_INVOKABLE void dialogFinished(bool saved);

signals:
    void changed();
    void dialogRequested();

private:
    bool m_dialogOpen = false;
};

class HotkeyRecorder : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* operations READ operations WRITE setOperations NOTIFY operationsChanged)
    Q_PROPERTY(bool hasDraft READ hasDraft NOTIFY stateChanged)
    Q_PROPERTY(QString label READ label NOTIFY stateChanged)  // the pending binding's label; "" for none
    Q_PROPERTY(bool invalid READ invalid NOTIFY stateChanged)
    // "" none, "invalid", "conflict", "failed": which error line shows.
    Q_PROPERTY(QString error READ error NOTIFY stateChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY stateChanged)

public:
    explicit HotkeyRecorder(QQuickItem* parent = nullptr);

    QObject* operations() const { return m_operations; }
    void setOperations(QObject* operations);
    const std::optional<desktop::HotkeyBinding>& draft() const { return m_draft; }
    bool hasDraft() const { return m_draft.has_value(); }
    QString label() const;
    bool invalid() const { return m_invalid; }
    QString error() const;
    bool saving() const { return m_saving; }
    std::optional<desktop::HotkeyRegistrationStatus> status() const { return m_status; }

    Q_INVOKABLE void reset();    // Shift+Super+A
    Q_INVOKABLE void disable();  // none
    Q_INVOKABLE void save();

    // Where the modifiers of a key press come from: the keyboard's state, not the event's own
    // record. Tests replace it.
    using ModifierSource = std::function<Qt::KeyboardModifiers()>;
    static void setModifierSource(ModifierSource source);

    // Handles one key press as the dialog does; false when it travels on.
    bool handleKey(int key, Qt::KeyboardModifiers eventModifiers);

signals:
    void operationsChanged();
    void stateChanged();
    // Escape (false), or a binding applied and registered (true).
    void finished(bool saved);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPointer<HotkeyOperations> m_operations;
    std::optional<desktop::HotkeyBinding> m_draft;
    bool m_invalid = false;
    std::optional<desktop::HotkeyRegistrationStatus> m_status;
    bool m_saving = false;
    bool m_draftSet = false;
};

}  // namespace pelvane::ui::settings
