#pragma once
// The host's user defaults: QSettings in a JSON format of our own, kept in
// <support>/host-settings.json, written atomically and readable by the owner only.

#include <QSettings>
#include <QVariant>

#include <filesystem>
#include <memory>

namespace pelvane::host {

// The registered format (registered once per process).
QSettings::Format hostSettingsFormat();

// The settings file of the support folder; nothing when there is no support folder or it
// cannot be created.
std::unique_ptr<QSettings> openHostSettings(const std::filesystem::path& support);

// Writes the settings out now and keeps the file owner-only. False when the write failed.
bool syncHostSettings(QSettings& settings);

}  // namespace pelvane::host
