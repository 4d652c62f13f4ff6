#pragma once
// The update service's vocabulary: distribution channels, decided actions, the reply record
// UpdateNotice and its evaluation. Pure values; any thread.

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

namespace pelvane::ui::updates {

// How this installation is distributed. On Linux the controller resolves linuxWebsite; the
// others exist for the service's wire names and for tests that inject a store channel.
enum class UpdateChannel { macWebsite, macAppStore, windowsWebsite, linuxWebsite, androidPlay, androidWebsite, iosAppStore };

QString wireName(UpdateChannel channel);               // "MacWeb", "LinuxWeb", ...
QString channelName(UpdateChannel channel);            // "macWebsite", "linuxWebsite", ...
std::optional<UpdateChannel> channelFromName(const QString& name);  // by channelName
bool isStoreChannel(UpdateChannel channel);
bool isWebsiteChannel(UpdateChannel channel);
// The package's file name in the work folder: "update.zip" on Linux (the install folder
// zipped), as for every channel but Windows and Android.
QString packageFileName(UpdateChannel channel);

enum class UpdateAction { none, optional, required, silenced };
QString actionName(UpdateAction action);

// A postponed optional update: its LatestVerCode and when it was postponed (seconds since the epoch).
struct Dismissal {
    qint64 build = 0;
    qint64 seconds = 0;
    bool operator==(const Dismissal&) const = default;
};

class UpdateNotice {
public:
    // Strict UTF-8 JSON object with "LatestVer" (text), "LatestVerCode", "UpgradeVerCode",
    // "UpgradeSilenceDay", "ForceUpgradeCode" (integers: no fraction, no exponent) and the
    // optional fields with their types; anything else is none.
    static std::optional<UpdateNotice> parse(const QByteArray& bytes);

    QString version() const { return m_version; }
    qint64 build() const { return m_build; }
    qint64 upgradeBuild() const { return m_upgradeBuild; }
    qint64 silenceDays() const { return m_silenceDays; }
    qint64 forceBuild() const { return m_forceBuild; }
    QString packageUrl() const { return m_packageUrl; }
    qint64 packageSize() const { return m_packageSize; }
    QString packageSha256() const { return m_packageSha256; }  // lower case

    UpdateAction evaluate(qint64 currentBuild, const std::optional<Dismissal>& dismissal, bool manual,
                          qint64 nowSeconds) const;
    // The message for an action in a locale ("zh-Hant-TW", "de_DE"): "ForceUpgradeMessage" for
    // required, else the best "UpgradeMessages" entry (language-script, then language; legacy
    // codes iw/in/ji read as he/id/yi), else "UpgradeMessage"; empty when absent. None when the
    // chosen field is present but not text.
    std::optional<QString> message(UpdateAction action, const QString& localeTag) const;

private:
    struct Raw;
    std::shared_ptr<const Raw> m_raw;  // the decoded object, for message()
    QString m_version;
    qint64 m_build = 0;
    qint64 m_upgradeBuild = 0;
    qint64 m_silenceDays = 0;
    qint64 m_forceBuild = 0;
    QString m_packageUrl;
    qint64 m_packageSize = 0;
    QString m_packageSha256;
};

// "UTC+08:00", "UTC-03:30": the offset in whole minutes, truncated towards zero.
QString utcOffsetLabel(qint64 offsetSeconds);

}  // namespace pelvane::ui::updates
