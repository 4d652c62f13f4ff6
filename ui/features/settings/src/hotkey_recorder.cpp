/*
 * Records a new screenshot hotkey and guards the one in force meanwhile. The operations object
 * pauses the live hotkey before it asks for the dialog, and resumes it if the dialog ends without
 * saving. The recorder starts from the current binding as its draft, changes the draft on key
 * presses, reset or disable, and passes it to the operations on save. A refused save keeps the
 * draft and shows an error until the next change or save.
 */
#include <pelvane/ui/settings/hotkey_recorder.hpp>

#include <QGuiApplication>
#include <QKeyEvent>

namespace pelvane::ui::settings {

using desktop::HotkeyBinding;
using Status = desktop::HotkeyRegistrationStatus;

namespace {
// One source for the whole process, so replacing it through setModifierSource affects each
// recorder, including those that already exist.
HotkeyRecorder::ModifierSource& modifierSource() {
    static HotkeyRecorder::ModifierSource source = [] { return QGuiApplication::queryKeyboardModifiers(); };
    return source;
}
}  // namespace

QString HotkeyOperations::storage() const {
    const auto binding = current();
    return binding ? binding->toStorageString() : QString();
}

QString HotkeyOperations::label() const {
    const auto binding = current();
    return binding ? binding->formatLabel(false) : QString();
}

void HotkeyOperations::openDialog(QObject* requester) {
    if (m_dialogOpen) return;
    // Raised before the pause, which may finish later, so a second request in between is ignored.
    m_dialogOpen = true;
    // The combination in force must reach the dialog, not start a screenshot.
    QPointer<HotkeyOperations> self(this);
    QPointer<QObject> tab(requester);
    // Remembered separately because a null guarded pointer cannot tell a requester that was
    // destroyed from one that was never given.
    const bool hasTab = requester != nullptr;
    pause([self, tab, hasTab] {
        if (!self) return;
        // The requester vanished during the pause, so this ends as an unsaved dialog, which
        // resumes the hotkey.
        if (hasTab && !tab) return self->dialogFinished(false);
        emit self->dialogRequested();
    });
}

void HotkeyOperations::dialogFinished(bool saved) {
    // Only the first call after an opening counts, so the hotkey is not resumed twice.
    if (!m_dialogOpen) return;
    m_dialogOpen = false;
    // A saved binding is registered already; anything else brings back the one in force.
    if (!saved) resume([] {});
}

HotkeyRecorder::HotkeyRecorder(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemIsFocusScope, false);
    setActiveFocusOnTab(true);
}

void HotkeyRecorder::setModifierSource(ModifierSource source) {
    modifierSource() = source ? std::move(source) : [] { return QGuiApplication::queryKeyboardModifiers(); };
}

void HotkeyRecorder::setOperations(QObject* operations) {
    auto* ops = qobject_cast<HotkeyOperations*>(operations);
    if (ops == m_operations) return;
    m_operations = ops;
    // The pending binding starts as the one in force, once.
    if (ops && !m_draftSet) {
        // Set even if no binding is in force, so that swapping the operations later does not
        // overwrite what the user has recorded.
        m_draftSet = true;
        m_draft = ops->current();
        emit stateChanged();
    }
    emit operationsChanged();
}

QString HotkeyRecorder::label() const { return m_draft ? m_draft->formatLabel(false) : QString(); }

// The recorder's own check of the last key press comes before the outcome of the last save.
QString HotkeyRecorder::error() const {
    if (m_invalid) return QStringLiteral("invalid");
    if (!m_status) return {};
    switch (*m_status) {
    case Status::registered: return {};
    case Status::conflict: return QStringLiteral("conflict");
    case Status::invalid: return QStringLiteral("invalid");
    case Status::unsupported:
    case Status::failed: return QStringLiteral("failed");
    }
    return {};
}

void HotkeyRecorder::reset() {
    if (m_saving) return;
    m_draft = HotkeyBinding::defaultForCurrentPlatform();
    m_invalid = false;
    m_status.reset();
    emit stateChanged();
}

// An empty draft stands for no hotkey; it takes effect only when save() applies it.
void HotkeyRecorder::disable() {
    if (m_saving) return;
    m_draft.reset();
    m_invalid = false;
    m_status.reset();
    emit stateChanged();
}

void HotkeyRecorder::save() {
    if (m_saving || !m_operations) return;
    m_saving = true;
    m_status.reset();
    emit stateChanged();
    QPointer<HotkeyRecorder> self(this);
    m_operations->apply(m_draft, [self](Status status) {
        if (!self) return;
        if (status == Status::registered) {
            emit self->finished(true);
            return;
        }
        // Lowered only on refusal. After success the recorder ignores further keys and saves.
        self->m_saving = false;
        self->m_status = status;
        emit self->stateChanged();
    });
}

// Returns whether the key was used up. During a save even Escape is passed on, so the dialog
// cannot be cancelled from here halfway through.
bool HotkeyRecorder::handleKey(int key, Qt::KeyboardModifiers eventModifiers) {
    if (m_saving) return false;
    // Tested before a binding is built, so Escape cannot be recorded, with or without modifiers.
    if (key == Qt::Key_Escape) {
        emit finished(false);
        return true;
    }
    const auto binding = HotkeyBinding::fromKeyEvent(key, eventModifiers, modifierSource()());
    if (!binding) return false;  // a modifier alone, Tab, Return, Space...: they travel on
    if (binding->isValid()) {
        m_draft = binding;
        m_invalid = false;
    } else {
        // An unusable combination raises the error but leaves the earlier draft and its label in
        // place.
        m_invalid = true;
    }
    m_status.reset();
    emit stateChanged();
    return true;
}

void HotkeyRecorder::keyPressEvent(QKeyEvent* event) {
    if (handleKey(event->key(), event->modifiers()))
        event->accept();
    else
        event->ignore();
}

}  // namespace pelvane::ui::settings
