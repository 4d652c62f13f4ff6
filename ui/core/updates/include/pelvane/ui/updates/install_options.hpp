#pragma once
// Where the application can be installed on the user's other devices, for the install-elsewhere
// dialog: one option per platform with its sources in order of preference, and the link to its
// section of the install landing page ("/getapp/" on the service host). Pure values.

#include <pelvane/ui/updates/service_http.hpp>

#include <QList>
#include <QString>
#include <QUrl>

namespace pelvane::ui::updates {

enum class DistributionChannel { appStore, googlePlay, website };
enum class InstallPlatform { windows, mac, linux, iPhoneOrIPad, android, otherDevices };
enum class InstallSource { googlePlay, website, appStore, macAppStore };

QString platformName(InstallPlatform platform);  // "windows", "iPhoneOrIPad", ...
QString sourceName(InstallSource source);        // "googlePlay", "macAppStore", ...
std::optional<DistributionChannel> distributionChannelFromName(const QString& name);

struct InstallOption {
    InstallPlatform platform;
    QList<InstallSource> sources;

    bool storeOnly() const { return !sources.contains(InstallSource::website); }
    QString anchor() const;  // "mac-store", "android-play", "all", ...
    QUrl uri(const ServiceEndpoint& service) const;  // the landing page with anchor() as fragment
    // "InstallOption(InstallPlatform.mac, [InstallSource.macAppStore, InstallSource.website])"
    QString toString() const;

    bool operator==(const InstallOption& other) const = default;
};

size_t qHash(const InstallOption& option, size_t seed = 0);

QList<InstallOption> installOptionsFor(DistributionChannel channel);

// The install landing page, "/getapp/" on the service host (whether or not it resolves).
QUrl installLandingUri(const ServiceEndpoint& service);

}  // namespace pelvane::ui::updates
