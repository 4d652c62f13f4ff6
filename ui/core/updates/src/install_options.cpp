/*
 * Builds the list of platforms and download sources to offer for a distribution channel, and turns
 * each entry into a link to its section of the service's landing page. installOptionsFor() decides
 * which entries appear and in what order; uri() then joins the landing page with the fragment from
 * anchor(). The name functions map enumerators to fixed text, and distributionChannelFromName()
 * goes the other way for channels. Results depend only on the arguments and the option itself;
 * nothing is cached or shared.
 */
#include "pelvane/ui/updates/install_options.hpp"

#include <QHashFunctions>
#include <QStringList>

namespace pelvane::ui::updates {

QString platformName(InstallPlatform platform) {
    switch (platform) {
        case InstallPlatform::windows: return QStringLiteral("windows");
        case InstallPlatform::mac: return QStringLiteral("mac");
        case InstallPlatform::linux: return QStringLiteral("linux");
        case InstallPlatform::iPhoneOrIPad: return QStringLiteral("iPhoneOrIPad");
        case InstallPlatform::android: return QStringLiteral("android");
        case InstallPlatform::otherDevices: return QStringLiteral("otherDevices");
    }
    // A value that matches no case ends here as a null string. With no default label, compilers
    // that warn about incomplete switches can point out an enumerator added later.
    return {};
}

QString sourceName(InstallSource source) {
    switch (source) {
        case InstallSource::googlePlay: return QStringLiteral("googlePlay");
        case InstallSource::website: return QStringLiteral("website");
        case InstallSource::appStore: return QStringLiteral("appStore");
        case InstallSource::macAppStore: return QStringLiteral("macAppStore");
    }
    return {};
}

// The match is exact and case-sensitive. An empty name, or a source name that is no channel here
// such as "macAppStore", gives nullopt.
std::optional<DistributionChannel> distributionChannelFromName(const QString& name) {
    if (name == QLatin1String("appStore")) return DistributionChannel::appStore;
    if (name == QLatin1String("googlePlay")) return DistributionChannel::googlePlay;
    if (name == QLatin1String("website")) return DistributionChannel::website;
    return std::nullopt;
}

// These fragments are not the names from platformName(): iPhoneOrIPad becomes "ios" and
// otherDevices becomes "all". For Mac and Android, storeOnly() chooses between two sections.
QString InstallOption::anchor() const {
    switch (platform) {
        case InstallPlatform::windows: return QStringLiteral("windows");
        case InstallPlatform::mac: return storeOnly() ? QStringLiteral("mac-store") : QStringLiteral("mac");
        case InstallPlatform::linux: return QStringLiteral("linux");
        case InstallPlatform::iPhoneOrIPad: return QStringLiteral("ios");
        case InstallPlatform::android: return storeOnly() ? QStringLiteral("android-play") : QStringLiteral("android");
        case InstallPlatform::otherDevices: return QStringLiteral("all");
    }
    return {};
}

QUrl installLandingUri(const ServiceEndpoint& service) { return service.link(QStringLiteral("/getapp/")); }

QUrl InstallOption::uri(const ServiceEndpoint& service) const {
    QUrl url = installLandingUri(service);
    // Only the part after the # is set, so a Linux option ends in /getapp/#linux.
    url.setFragment(anchor());
    return url;
}

QString InstallOption::toString() const {
    QStringList names;
    for (const auto source : sources) names << QStringLiteral("InstallSource.") + sourceName(source);
    return QStringLiteral("InstallOption(InstallPlatform.%1, [%2])").arg(platformName(platform), names.join(QStringLiteral(", ")));
}

size_t qHash(const InstallOption& option, size_t seed) {
    size_t sources = 0;
    // The sources are folded in list order, so the same sources in another order hash differently.
    // An equality used with this hash has to treat the order as significant too.
    for (const auto source : option.sources) sources = qHashMulti(sources, static_cast<int>(source));
    return qHashMulti(seed, static_cast<int>(option.platform), sources);
}

QList<InstallOption> installOptionsFor(DistributionChannel channel) {
    using P = InstallPlatform;
    using S = InstallSource;
    QList<InstallOption> options;
    // The appStore channel gets no Android entry; the otherDevices entry at the end of its list
    // takes that place, so each named channel yields five options.
    if (channel != DistributionChannel::appStore) {
        InstallOption android{P::android, {S::googlePlay}};
        // For website the Android sources are googlePlay, then website; for googlePlay the list
        // keeps the store alone.
        if (channel == DistributionChannel::website) android.sources << S::website;
        options << android;
    }
    options << InstallOption{P::iPhoneOrIPad, {S::appStore}};
    options << InstallOption{P::windows, {S::website}};
    InstallOption mac{P::mac, {S::macAppStore}};
    if (channel != DistributionChannel::appStore) mac.sources << S::website;
    options << mac;
    options << InstallOption{P::linux, {S::website}};
    if (channel == DistributionChannel::appStore) options << InstallOption{P::otherDevices, {S::website}};
    return options;
}

}  // namespace pelvane::ui::updates
