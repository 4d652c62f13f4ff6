/*
 * Finds the wording for screenshot texts by key. A lookup installed by the host replaces the
 * built-in English table as a whole, and screenshotText falls back to the caller's default when
 * neither source yields text. The installed lookup is one process-wide value without a lock.
 */
#include <pelvane/host/screenshot/screenshot_strings.hpp>

#include <QHash>

namespace pelvane::host::screenshot {

namespace {

std::optional<QString> englishText(const QString& key) {
    static const QHash<QString, QString> table{
        {QStringLiteral("screenshot.hint"), QStringLiteral("Click a window or drag to select an area \u00b7 Esc to cancel")},
        {QStringLiteral("screenshot.tool.rectangle"), QStringLiteral("Rectangle")},
        {QStringLiteral("screenshot.tool.ellipse"), QStringLiteral("Ellipse")},
        {QStringLiteral("screenshot.tool.arrow"), QStringLiteral("Arrow")},
        {QStringLiteral("screenshot.tool.brush"), QStringLiteral("Brush")},
        {QStringLiteral("screenshot.tool.mosaic"), QStringLiteral("Mosaic")},
        {QStringLiteral("screenshot.tool.text"), QStringLiteral("Text")},
        {QStringLiteral("screenshot.tool.undo"), QStringLiteral("Undo")},
        {QStringLiteral("screenshot.tool.save"), QStringLiteral("Save")},
        {QStringLiteral("screenshot.cancel"), QStringLiteral("Cancel")},
        {QStringLiteral("screenshot.confirm"), QStringLiteral("Copy")},
        {QStringLiteral("screenshot.savePanel.title"), QStringLiteral("Save screenshot")},
    };
    if (auto it = table.constFind(key); it != table.constEnd())
        return it.value();
    return std::nullopt;
}

ScreenshotTextLookup& installedLookup() {
    // Created on first use, so it is ready even if a lookup is installed during static
    // initialisation.
    static ScreenshotTextLookup lookup;
    return lookup;
}

}  // namespace

void setScreenshotTextLookup(ScreenshotTextLookup lookup) { installedLookup() = std::move(lookup); }

QString screenshotText(const QString& key, const QString& defaultValue) {
    const ScreenshotTextLookup& lookup = installedLookup();
    // With a lookup installed the English table is not consulted, so a key it lacks goes straight
    // to the default.
    std::optional<QString> text = lookup ? lookup(key) : englishText(key);
    if (text && !text->isEmpty())
        return *text;
    // Without a default the key itself is returned, so a missing text shows up as its key.
    return defaultValue.isEmpty() ? key : defaultValue;
}

}  // namespace pelvane::host::screenshot
