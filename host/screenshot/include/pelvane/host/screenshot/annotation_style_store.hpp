#pragma once
// The per-tool sizes and colours that survive restarts, stored as one table
// {tool: {"size": int, "colorIndex": int}} under "pelvane.screenshot.annotationStyles.v1".
// GUI thread only.

#include <pelvane/host/screenshot/annotation_model.hpp>

#include <QHash>
#include <QVariant>

#include <functional>
#include <memory>

class QSettings;

namespace pelvane::host::screenshot {

inline constexpr char annotationStylesKey[] = "pelvane.screenshot.annotationStyles.v1";

// Where the table lives: the host's settings file in the application, memory in tests.
class AnnotationStyleStorage {
public:
    virtual ~AnnotationStyleStorage() = default;
    // The stored value under the key; an invalid QVariant when there is none.
    virtual QVariant read() = 0;
    virtual void write(const QVariantMap& table) = 0;
};

// Keeps the table in memory; counts the writes so tests can tell a write from none.
class MemoryStyleStorage : public AnnotationStyleStorage {
public:
    explicit MemoryStyleStorage(QVariant initial = {}) : value_(std::move(initial)) {}
    QVariant read() override { return value_; }
    void write(const QVariantMap& table) override {
        value_ = table;
        ++writes_;
    }
    int writes() const { return writes_; }

private:
    QVariant value_;
    int writes_ = 0;
};

// Reads and writes the key in a QSettings file; `afterWrite` runs after each write (the host
// syncs its settings file there).
class SettingsStyleStorage : public AnnotationStyleStorage {
public:
    explicit SettingsStyleStorage(std::shared_ptr<QSettings> settings, std::function<void(QSettings&)> afterWrite = {})
        : settings_(std::move(settings)), afterWrite_(std::move(afterWrite)) {}
    QVariant read() override;
    void write(const QVariantMap& table) override;

private:
    std::shared_ptr<QSettings> settings_;
    std::function<void(QSettings&)> afterWrite_;
};

class AnnotationToolSettingsStore {
public:
    // Loads once from storage, clamping what it finds; nothing is written while loading.
    explicit AnnotationToolSettingsStore(std::shared_ptr<AnnotationStyleStorage> storage);

    // The process-wide store, made at first use with the storage given to setSharedStorage
    // (memory when none was given).
    static AnnotationToolSettingsStore& shared();
    // Takes effect only before the first call of shared().
    static void setSharedStorage(std::shared_ptr<AnnotationStyleStorage> storage);

    AnnotationToolStyle style(AnnotationTool tool) const;
    // Clamped to the tool's range; writes the whole table when the stored size changes.
    void setSize(int size, AnnotationTool tool);
    // Ignores indexes outside the palette; writes when the stored index changes.
    void setColorIndex(int index, AnnotationTool tool);

private:
    void persist();

    std::shared_ptr<AnnotationStyleStorage> storage_;
    QHash<AnnotationTool, AnnotationToolStyle> styles_;
};

}  // namespace pelvane::host::screenshot
