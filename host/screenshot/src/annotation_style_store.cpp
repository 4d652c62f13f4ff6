/*
 * Remembers the size and colour index last chosen for each tool and saves them through a
 * replaceable storage. The constructor reads the stored table once and repairs or ignores bad
 * entries; after that, reads come from memory. A setter that really changes something writes the
 * full table back. The shared store takes its storage on first use.
 */
#include <pelvane/host/screenshot/annotation_style_store.hpp>

#include <QSettings>

#include <cmath>
#include <limits>

namespace pelvane::host::screenshot {

namespace {

std::shared_ptr<AnnotationStyleStorage>& sharedStorage() {
    static std::shared_ptr<AnnotationStyleStorage> storage;
    return storage;
}

// A stored number as an integer (fractions dropped), bounded so that no value can overflow.
std::optional<qint64> storedInteger(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // NaN passes through a clamp unchanged and has no integer value, so it must be caught
        // before the cast.
        if (std::isnan(d))
            return std::nullopt;
        constexpr double bound = 1e15;
        return static_cast<qint64>(std::trunc(std::clamp(d, -bound, bound)));
    }
    default:
        return std::nullopt;
    }
}

}  // namespace

QVariant SettingsStyleStorage::read() { return settings_->value(QString::fromLatin1(annotationStylesKey)); }

void SettingsStyleStorage::write(const QVariantMap& table) {
    settings_->setValue(QString::fromLatin1(annotationStylesKey), table);
    // Runs after the new table is in the settings, so the callback sees the updated value.
    if (afterWrite_)
        afterWrite_(*settings_);
}

AnnotationToolSettingsStore::AnnotationToolSettingsStore(std::shared_ptr<AnnotationStyleStorage> storage)
    : storage_(std::move(storage)) {
    // A null storage is allowed: the store starts from the defaults and persist does nothing.
    const QVariant stored = storage_ ? storage_->read() : QVariant();
    const QVariantMap table = stored.typeId() == QMetaType::QVariantMap ? stored.toMap() : QVariantMap();
    for (AnnotationTool tool : allAnnotationTools) {
        AnnotationToolStyle style = AnnotationToolStyle::defaultFor(tool);
        const QVariant entry = table.value(toolRawValue(tool));
        if (entry.typeId() == QMetaType::QVariantMap) {
            const QVariantMap fields = entry.toMap();
            // Clamped while still 64 bits wide, so narrowing to int can't change it. A stored size
            // of 30 for the rectangle becomes 20.
            if (auto size = storedInteger(fields.value(QStringLiteral("size"))))
                style.size = static_cast<int>(std::clamp<qint64>(*size, toolMinSize(tool), toolMaxSize(tool)));
            // An index out of range is dropped, not clamped: 9 leaves the default colour. The
            // bound 5 is the last entry of AnnotationColor::palette and must follow its length.
            if (auto index = storedInteger(fields.value(QStringLiteral("colorIndex"))); index && *index >= 0 && *index <= 5)
                style.colorIndex = static_cast<int>(*index);
        }
        styles_.insert(tool, style);
    }
}

AnnotationToolSettingsStore& AnnotationToolSettingsStore::shared() {
    // Built once, on the first call. setSharedStorage must run before that; a later call doesn't
    // reach the existing store. With no storage set, styles go to a MemoryStyleStorage.
    static AnnotationToolSettingsStore store(sharedStorage() ? sharedStorage() : std::make_shared<MemoryStyleStorage>());
    return store;
}

void AnnotationToolSettingsStore::setSharedStorage(std::shared_ptr<AnnotationStyleStorage> storage) {
    sharedStorage() = std::move(storage);
}

AnnotationToolStyle AnnotationToolSettingsStore::style(AnnotationTool tool) const {
    return styles_.value(tool, AnnotationToolStyle::defaultFor(tool));
}

void AnnotationToolSettingsStore::setSize(int size, AnnotationTool tool) {
    const int clamped = clampToolSize(tool, size);
    AnnotationToolStyle current = style(tool);
    // Compared after clamping, so dragging past the end of the range causes no repeated writes.
    if (current.size == clamped)
        return;
    current.size = clamped;
    styles_.insert(tool, current);
    persist();
}

void AnnotationToolSettingsStore::setColorIndex(int index, AnnotationTool tool) {
    if (index < 0 || index >= AnnotationColor::palette().size())
        return;
    AnnotationToolStyle current = style(tool);
    if (current.colorIndex == index)
        return;
    current.colorIndex = index;
    styles_.insert(tool, current);
    persist();
}

void AnnotationToolSettingsStore::persist() {
    if (!storage_)
        return;
    // Contains every tool in styles_, as the stored table is replaced as a whole and an omitted
    // tool would lose its entry.
    QVariantMap table;
    for (auto it = styles_.cbegin(); it != styles_.cend(); ++it) {
        table.insert(toolRawValue(it.key()),
                     QVariantMap{{QStringLiteral("size"), it.value().size},
                                 {QStringLiteral("colorIndex"), it.value().colorIndex}});
    }
    storage_->write(table);
}

}  // namespace pelvane::host::screenshot
