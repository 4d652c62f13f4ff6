/*
 * Turns the server's JSON notice into typed fields and decides from them whether a given build
 * should update and which text to show. parse either yields a complete notice or nothing. evaluate
 * then compares build numbers and an earlier dismissal, and message picks the text for the
 * resulting action from the JSON kept beside the fields. A constant table maps channels to their
 * names and store flag, and the remaining helpers supply package file names, action names and UTC
 * offset labels.
 */
#include "pelvane/ui/updates/update_notice.hpp"

#include <nlohmann/json.hpp>

#include <QStringList>

#include <cstdlib>

namespace pelvane::ui::updates {

namespace {

using NoticeJson = nlohmann::json;

// Each channel has two spellings: name, which channelFromName also reads back, and wire, which
// wireName gives out. They differ, so one can't stand in for the other.
struct ChannelInfo {
    UpdateChannel channel;
    const char* name;
    const char* wire;
    bool store;
};

constexpr ChannelInfo kChannels[] = {
    {UpdateChannel::macWebsite, "macWebsite", "MacWeb", false},
    {UpdateChannel::macAppStore, "macAppStore", "MacStore", true},
    {UpdateChannel::windowsWebsite, "windowsWebsite", "WinWeb", false},
    {UpdateChannel::linuxWebsite, "linuxWebsite", "LinuxWeb", false},
    {UpdateChannel::androidPlay, "androidPlay", "AndroidPlay", true},
    {UpdateChannel::androidWebsite, "androidWebsite", "AndroidWeb", false},
    {UpdateChannel::iosAppStore, "iosAppStore", "iOSStore", true},
};

const ChannelInfo& info(UpdateChannel channel) {
    for (const auto& entry : kChannels)
        if (entry.channel == channel) return entry;
    // A value without a table row is treated as the first entry, macWebsite, so callers get a
    // valid reference in any case.
    return kChannels[0];
}

// A JSON number written as an integer that fits 64 bits.
std::optional<qint64> integer(const NoticeJson& value) {
    // Tested first because is_number_integer is also true for unsigned values, and a value above
    // INT64_MAX would not survive the signed conversion. Numbers written with a fraction or
    // exponent, such as 5.0, are floats to the parser and are refused.
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<qint64>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

enum class Need { required, optional };

// Required fields must be there with the type; optional ones may be absent or null.
bool readInteger(const NoticeJson& object, const char* key, Need need, qint64& out) {
    const auto found = object.find(key);
    // A missing optional field counts as success and leaves out untouched, so the member keeps its
    // initial value. A field present with the wrong type fails even when it is optional.
    if (found == object.end() || found->is_null()) return need == Need::optional;
    const auto value = integer(*found);
    if (!value) return false;
    out = *value;
    return true;
}

bool readText(const NoticeJson& object, const char* key, Need need, QString& out) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return need == Need::optional;
    if (!found->is_string()) return false;
    out = QString::fromStdString(found->get<std::string>());
    return true;
}

// Maps the withdrawn codes for Hebrew, Indonesian and Yiddish to their current ones, since some
// platforms still report the old forms. Message keys are looked up under the current code.
QString canonicalLanguage(QString language) {
    language = language.toLower();
    if (language == QLatin1String("iw")) return QStringLiteral("he");
    if (language == QLatin1String("in")) return QStringLiteral("id");
    if (language == QLatin1String("ji")) return QStringLiteral("yi");
    return language;
}

}  // namespace

QString wireName(UpdateChannel channel) { return QString::fromLatin1(info(channel).wire); }
QString channelName(UpdateChannel channel) { return QString::fromLatin1(info(channel).name); }

std::optional<UpdateChannel> channelFromName(const QString& name) {
    for (const auto& entry : kChannels)
        if (name == QLatin1String(entry.name)) return entry.channel;
    return std::nullopt;
}

bool isStoreChannel(UpdateChannel channel) { return info(channel).store; }
bool isWebsiteChannel(UpdateChannel channel) { return !info(channel).store; }

// The name is fixed per channel and carries no build number, so the work folder holds one staged
// package at a time; its build is recorded separately.
QString packageFileName(UpdateChannel channel) {
    switch (channel) {
        case UpdateChannel::windowsWebsite:
            return QStringLiteral("Pelvane-setup.exe");
        case UpdateChannel::androidWebsite:
            return QStringLiteral("update.apk");
        default:
            // Linux installs ship the install folder zipped, not an AppImage.
            return QStringLiteral("update.zip");
    }
}

QString actionName(UpdateAction action) {
    switch (action) {
        case UpdateAction::none:
            return QStringLiteral("none");
        case UpdateAction::optional:
            return QStringLiteral("optional");
        case UpdateAction::required:
            return QStringLiteral("required");
        case UpdateAction::silenced:
            return QStringLiteral("silenced");
    }
    return QStringLiteral("none");
}

// Holds the whole parsed object, so message can read texts that parse doesn't check. It is shared
// and const, so copies of a notice can use the same one.
struct UpdateNotice::Raw {
    NoticeJson object;
};

std::optional<UpdateNotice> UpdateNotice::parse(const QByteArray& bytes) {
    // nlohmann's lexer refuses malformed UTF-8 inside strings; outside them only ASCII parses.
    NoticeJson object = NoticeJson::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    UpdateNotice notice;
    if (!readText(object, "LatestVer", Need::required, notice.m_version) ||
        !readInteger(object, "LatestVerCode", Need::required, notice.m_build) ||
        !readInteger(object, "UpgradeVerCode", Need::required, notice.m_upgradeBuild) ||
        !readInteger(object, "UpgradeSilenceDay", Need::required, notice.m_silenceDays) ||
        !readInteger(object, "ForceUpgradeCode", Need::required, notice.m_forceBuild) ||
        !readText(object, "PackageUrl", Need::optional, notice.m_packageUrl) ||
        !readInteger(object, "PackageSize", Need::optional, notice.m_packageSize) ||
        !readText(object, "PackageSha256", Need::optional, notice.m_packageSha256)) {
        return std::nullopt;
    }
    notice.m_packageSha256 = notice.m_packageSha256.toLower();
    // The object is moved from here, so the field reads have to come before this line.
    notice.m_raw = std::make_shared<const Raw>(Raw{std::move(object)});
    return notice;
}

// The order of the tests sets the priority. With latest 120, upgrade 100 and force 80: build 120
// gets none, 70 gets required whatever was dismissed, 90 gets optional, and 110 gets none unless
// the check is manual, when it gets optional.
UpdateAction UpdateNotice::evaluate(qint64 c, const std::optional<Dismissal>& d, bool manual, qint64 t) const {
    if (c >= m_build) return UpdateAction::none;
    if (c < m_forceBuild) return UpdateAction::required;
    if (!manual && c >= m_upgradeBuild) return UpdateAction::none;
    if (manual || !d) return UpdateAction::optional;
    // A dismissal counts for the build it was made for, so a newer one prompts again. With 3
    // silent days the limit is 259200 seconds: at 259199 the notice is still silenced, at 259200
    // it returns. A clock set back before the dismissal also ends the silence.
    if (d->build == m_build && t >= d->seconds && t - d->seconds < m_silenceDays * 86400) return UpdateAction::silenced;
    return UpdateAction::optional;
}

// An absent text gives an empty string, while a key holding something other than a string gives
// nullopt, so callers can tell the two apart.
std::optional<QString> UpdateNotice::message(UpdateAction action, const QString& localeTag) const {
    if (!m_raw) return QString();
    const NoticeJson& object = m_raw->object;
    auto textAt = [&](const char* key) -> std::optional<QString> {
        const auto found = object.find(key);
        if (found == object.end()) return QString();
        if (!found->is_string()) return std::nullopt;
        return QString::fromStdString(found->get<std::string>());
    };
    if (action == UpdateAction::required) return textAt("ForceUpgradeMessage");

    const auto messages = object.find("UpgradeMessages");
    if (messages != object.end() && messages->is_object()) {
        const QStringList parts = QString(localeTag).replace(u'_', u'-').split(u'-', Qt::SkipEmptyParts);
        if (!parts.isEmpty()) {
            const QString language = canonicalLanguage(parts.front());
            QStringList candidates;
            // Four characters starting with a letter mark a script; a region such as "BR" or a
            // variant such as "1996" doesn't qualify. "zh_hant_TW" tries "zh-Hant" and then "zh",
            // while "pt-BR" tries just "pt".
            if (parts.size() > 1 && parts[1].size() == 4 && parts[1].front().isLetter()) {
                const QString script = parts[1].left(1).toUpper() + parts[1].mid(1).toLower();
                candidates << language + u'-' + script;
            }
            candidates << language;
            for (const QString& key : candidates) {
                const auto entry = messages->find(key.toStdString());
                // An empty translation is passed over, so the next candidate or the general
                // message is used instead.
                if (entry != messages->end() && entry->is_string() && !entry->get_ref<const std::string&>().empty())
                    return QString::fromStdString(entry->get<std::string>());
            }
        }
    }
    return textAt("UpgradeMessage");
}

// The sign is taken from the whole minutes and the digits from their magnitude: -12600 seconds is
// -210 minutes and gives "UTC-03:30". An offset of -30 seconds truncates to 0 and gives
// "UTC+00:00".
QString utcOffsetLabel(qint64 offsetSeconds) {
    const qint64 minutes = offsetSeconds / 60;  // truncates towards zero
    const qint64 magnitude = std::llabs(minutes);
    return QStringLiteral("UTC%1%2:%3")
        .arg(QChar(minutes < 0 ? u'-' : u'+'))
        .arg(magnitude / 60, 2, 10, QLatin1Char('0'))
        .arg(magnitude % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace pelvane::ui::updates
