#pragma once
// Texts of the overlay, looked up by key. The host may install its own string table; without
// one the English table below answers. A key that neither has shows its default, and with an
// empty default the key itself.

#include <QString>

#include <functional>
#include <optional>

namespace pelvane::host::screenshot {

using ScreenshotTextLookup = std::function<std::optional<QString>(const QString& key)>;

// GUI thread, before the first overlay; an empty function restores the English table.
void setScreenshotTextLookup(ScreenshotTextLookup lookup);

QString screenshotText(const QString& key, const QString& defaultValue = QString());

}  // namespace pelvane::host::screenshot
