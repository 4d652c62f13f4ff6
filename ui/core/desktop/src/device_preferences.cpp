/*
 * Keeps a remark and a pin time for each device and stores them as JSON in the support directory.
 * Devices are found by a canonical key cut from their hex id, so long and short forms of an id
 * share one entry. Lookups and changes work on the list in memory; each change emits changed() and
 * queues a full rewrite of the file on a single worker thread. initialize() should run first and
 * loaded() be awaited, because the loaded file replaces the list.
 */
#include <pelvane/ui/desktop/device_preferences.hpp>
#include <pelvane/ui/desktop/graphemes.hpp>
#include <pelvane/ui/desktop/settings_file.hpp>

#include <pelvane/ui/localization/locale_controller.hpp>

#include <QDateTime>
#include <QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace pelvane::ui::desktop {
namespace {

const QString preferences_file = QStringLiteral("device-preferences.v1.json");
constexpr qint64 max_file_bytes = 4 * 1024 * 1024;

// Besides control characters this bars the Unicode direction marks, embeddings, overrides and
// isolates. U+202E, for instance, would display the text after it from right to left and could
// disturb the labels around a remark.
bool forbidden_remark_code_point(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The parser stores non-negative numbers as unsigned, and those also count as integers, so the
// unsigned case goes first: a value above the qint64 range is refused there instead of wrapping to
// a negative one. Floating-point numbers such as 5.0 are refused.
std::optional<qint64> non_negative_integer(const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) return std::nullopt;
        return static_cast<qint64>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < 0) return std::nullopt;
        return i;
    }
    return std::nullopt;
}

}  // namespace

DevicePreferences::DevicePreferences(DirectoryLookup supportDirectory, Clock clock, QObject* parent)
    : QObject(parent), support_directory_(std::move(supportDirectory)), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return QDateTime::currentMSecsSinceEpoch(); };
    // One thread makes file tasks run in the order they were started: the initial read precedes
    // later saves, and the newest save is written last.
    io_.setMaxThreadCount(1);
    io_.setObjectName(QStringLiteral("pelvane-device-preferences"));
}

// The tasks capture this, so they must end before the members go away.
DevicePreferences::~DevicePreferences() { io_.waitForDone(); }

// Deliberately not deleted, so its destructor does not run at exit. Use waitForSaves() to let
// pending writes finish.
DevicePreferences& DevicePreferences::instance() {
    static auto* preferences = new DevicePreferences(localization::application_support_directory);
    return *preferences;
}

// Waits for the file work only. The saved() signals are queued and still need the event loop to
// run.
void DevicePreferences::waitForSaves() { io_.waitForDone(); }

// Needs at least 32 hex digits after trimming and lower-casing, and keeps the first 32. A 64-digit
// id and its 32-digit prefix thus give the same key, while 31 digits give none.
std::optional<QString> DevicePreferences::canonicalKeyFromId(const QString& id) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32,}$"));
    const QString text = id.trimmed().toLower();
    if (text.startsWith(QStringLiteral("fallback-")) || !hex.match(text).hasMatch()) return std::nullopt;
    return text.left(32);
}

// The full identity wins; the device id counts only if the identity yields no key.
std::optional<QString> DevicePreferences::canonicalKeyForDevice(const QString& fullIdentity, const QString& deviceId) {
    if (auto key = canonicalKeyFromId(fullIdentity)) return key;
    return canonicalKeyFromId(deviceId);
}

// Empty text is valid because it clears a remark. Both limits are needed: 32 four-byte emoji take
// exactly 128 bytes and fit, but a family emoji joined from four people is one cluster of 25
// bytes, so six of them make 150 bytes and fail. Control characters are checked before trimming,
// so a trailing tab is refused too.
bool DevicePreferences::isValidRemarkInput(const QString& text) {
    for (char32_t c : text.toUcs4())
        if (forbidden_remark_code_point(c)) return false;
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return true;
    return graphemeCount(trimmed) <= 32 && trimmed.toUtf8().size() <= 128;
}

// The pointer leads into entries_, and adding or erasing an entry may invalidate it. Do not keep
// it across upsert().
DevicePreferences::Entry* DevicePreferences::find(const QString& key) {
    for (auto& [k, e] : entries_)
        if (k == key) return &e;
    return nullptr;
}

// The cast is sound because the other overload only searches and changes nothing.
const DevicePreferences::Entry* DevicePreferences::find(const QString& key) const {
    return const_cast<DevicePreferences*>(this)->find(key);
}

std::optional<QString> DevicePreferences::remarkForId(const QString& id) const {
    const auto key = canonicalKeyFromId(id);
    if (!key) return std::nullopt;
    const Entry* e = find(*key);
    return e ? e->remark : std::nullopt;
}

std::optional<QString> DevicePreferences::remarkForDevice(const QString& fullIdentity, const QString& deviceId) const {
    const auto key = canonicalKeyForDevice(fullIdentity, deviceId);
    if (!key) return std::nullopt;
    const Entry* e = find(*key);
    return e ? e->remark : std::nullopt;
}

QString DevicePreferences::resolveName(const QString& id, const QString& name) const {
    return remarkForId(id).value_or(name);
}

bool DevicePreferences::isPinned(const QString& fullIdentity, const QString& deviceId) const {
    const auto key = canonicalKeyForDevice(fullIdentity, deviceId);
    if (!key) return false;
    const Entry* e = find(*key);
    return e && e->pinnedAtMs.has_value();
}

// Blank text removes the remark but leaves a pin in place. False means that the device has no key
// or the text is invalid; true says nothing about the disk, since the save runs later.
bool DevicePreferences::setRemark(const QString& fullIdentity, const QString& deviceId, const QString& text) {
    const auto key = canonicalKeyForDevice(fullIdentity, deviceId);
    if (!key || !isValidRemarkInput(text)) return false;
    const QString trimmed = text.trimmed();
    std::optional<QString> remark;
    if (!trimmed.isEmpty()) remark = trimmed;
    const Entry* e = find(*key);
    const std::optional<QString> stored = e ? e->remark : std::nullopt;
    if (stored != remark) {
        // e points into the list that upsert() changes. The pin is passed by value, so it is
        // copied out before that happens.
        upsert(*key, e ? e->pinnedAtMs : std::nullopt, remark);
        emit changed();
        save();
    } else {
        // Nothing to write; the caller still learns that its remark is in place.
        QMetaObject::invokeMethod(this, &DevicePreferences::saved, Qt::QueuedConnection);
    }
    return true;
}

void DevicePreferences::setPinned(const QString& fullIdentity, const QString& deviceId, bool pinned) {
    const auto key = canonicalKeyForDevice(fullIdentity, deviceId);
    if (!key) return;
    const Entry* e = find(*key);
    const std::optional<qint64> stored = e ? e->pinnedAtMs : std::nullopt;
    std::optional<qint64> pin;
    // Pinning a pinned device keeps its first pin time, so it does not jump to the top in
    // sortOrder() and nothing is saved.
    if (pinned) pin = stored ? stored : std::optional<qint64>(clock_());
    if (pin == stored) return;
    upsert(*key, pin, e ? e->remark : std::nullopt);
    emit changed();
    save();
}

// Replaces the whole entry, so callers pass along the field they do not change. An entry left with
// neither pin nor remark is erased, which keeps empty entries from using up places.
void DevicePreferences::upsert(const QString& key, std::optional<qint64> pin, std::optional<QString> remark) {
    if (!pin && !remark) {
        std::erase_if(entries_, [&](const auto& item) { return item.first == key; });
        return;
    }
    const qint64 now = clock_();
    if (Entry* e = find(key)) {
        *e = Entry{std::move(remark), pin, now};
        return;
    }
    // Only a new key can need room. The entry with the oldest update goes, pinned or not; on a tie
    // it is the first in the list, so times 5, 3, 3 lose the second entry.
    if (entries_.size() >= static_cast<std::size_t>(max_entries)) {
        auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a.second.updatedAtMs < b.second.updatedAtMs;
        });
        entries_.erase(oldest);
    }
    entries_.emplace_back(key, Entry{std::move(remark), pin, now});
}

// Ordered JSON writes the entries in list order, which lets that order survive a reload. Unset
// fields are left out, and parse() reads them as absent.
QByteArray DevicePreferences::serialize() const {
    nlohmann::ordered_json entries = nlohmann::ordered_json::object();
    for (const auto& [key, e] : entries_) {
        nlohmann::ordered_json value = nlohmann::ordered_json::object();
        if (e.remark) value["remark"] = e.remark->toStdString();
        if (e.pinnedAtMs) value["pinnedAtMs"] = *e.pinnedAtMs;
        value["updatedAtMs"] = e.updatedAtMs;
        entries[key.toStdString()] = std::move(value);
    }
    nlohmann::ordered_json root = nlohmann::ordered_json::object();
    root["version"] = 1;
    root["entries"] = std::move(entries);
    return QByteArray::fromStdString(root.dump());
}

// Returns nullopt only if the root or its "entries" is not an object. A bad entry is skipped on
// its own, so one damaged device does not cost the others.
std::optional<DevicePreferences::Entries> DevicePreferences::parse(const QByteArray& content) {
    const auto root = nlohmann::ordered_json::parse(content.begin(), content.end(), nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    const auto it = root.find("entries");
    if (it == root.end() || !it->is_object()) return std::nullopt;
    Entries out;
    for (const auto& [name, value] : it->items()) {
        const auto key = canonicalKeyFromId(QString::fromStdString(name));
        if (!key || !value.is_object()) continue;
        Entry entry;
        // Null counts as absent, but a remark of the wrong type or with invalid text drops the
        // whole entry, its pin included.
        if (const auto r = value.find("remark"); r != value.end() && !r->is_null()) {
            if (!r->is_string()) continue;
            const QString text = QString::fromStdString(r->get<std::string>());
            if (!isValidRemarkInput(text)) continue;
            if (!text.trimmed().isEmpty()) entry.remark = text.trimmed();
        }
        if (const auto p = value.find("pinnedAtMs"); p != value.end() && !p->is_null()) {
            const auto pin = non_negative_integer(*p);
            if (!pin) continue;
            entry.pinnedAtMs = pin;
        }
        if (!entry.remark && !entry.pinnedAtMs) continue;
        std::optional<qint64> updated;
        if (const auto u = value.find("updatedAtMs"); u != value.end()) updated = non_negative_integer(*u);
        // Without a usable update time the pin time stands in: a pin at 500 gives 500. With
        // neither the entry gets 0 and is among the first to go when the list is full.
        entry.updatedAtMs = updated.value_or(entry.pinnedAtMs.value_or(0));
        // A key named twice (a 64-digit id and its 32-digit form) keeps its first place.
        const bool known = std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == *key; });
        if (known) {
            // The later value wins, although the position stays that of the first.
            for (auto& e : out)
                if (e.first == *key) e.second = entry;
        } else {
            out.emplace_back(*key, std::move(entry));
        }
    }
    if (out.size() > static_cast<std::size_t>(max_entries)) {
        // Sorted only when over the limit, to keep the most recently updated entries; otherwise
        // the file's order stands. Entries with equal times keep their order.
        std::stable_sort(out.begin(), out.end(),
                         [](const auto& a, const auto& b) { return a.second.updatedAtMs > b.second.updatedAtMs; });
        out.resize(static_cast<std::size_t>(max_entries));
    }
    return out;
}

// Loads once; later calls do nothing. The file is read and parsed on the worker, but the result is
// applied through a queued call in this object's thread, so entries_ needs no lock. loaded() is
// emitted even if there was no readable file.
void DevicePreferences::initialize() {
    if (load_started_) return;
    load_started_ = true;
    const QString directory = support_directory_();
    io_.start([this, directory] {
        auto bytes = read_settings_file(directory, preferences_file, max_file_bytes);
        std::optional<Entries> parsed;
        if (bytes) parsed = parse(*bytes);
        QMetaObject::invokeMethod(
            this,
            [this, parsed = std::move(parsed)]() mutable {
                loaded_ = true;
                if (parsed) {
                    // Replaces the list as a whole rather than merging, so remarks and pins should
                    // be set only after loaded().
                    entries_ = std::move(*parsed);
                    if (!entries_.empty()) emit changed();
                }
                emit loaded();
            },
            Qt::QueuedConnection);
    });
}

void DevicePreferences::save() {
    // Serialized here, before the worker starts, so the task writes a fixed snapshot while
    // entries_ may go on changing.
    const QByteArray content = serialize();
    const QString directory = support_directory_();
    io_.start([this, directory, content] {
        write_settings_file(directory, preferences_file, content);  // a failed save is ignored
        // Sent after a failed write as well: saved() means the attempt is over, not that the file
        // is up to date.
        QMetaObject::invokeMethod(this, &DevicePreferences::saved, Qt::QueuedConnection);
    });
}

// Returns indices into devices, not a sorted copy. Pinned devices come first, newest pin on top,
// and the rest keep their order: pins of none, 100, none, 300 give 3, 1, 0, 2.
std::vector<int> DevicePreferences::sortOrder(const std::vector<std::pair<QString, QString>>& devices) const {
    std::vector<int> order(devices.size());
    for (std::size_t i = 0; i < devices.size(); ++i) order[i] = static_cast<int>(i);
    if (devices.size() <= 1 || entries_.empty()) return order;
    std::vector<std::optional<qint64>> pins(devices.size());
    bool any = false;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (const auto key = canonicalKeyForDevice(devices[i].first, devices[i].second))
            if (const Entry* e = find(*key)) pins[i] = e->pinnedAtMs;
        any = any || pins[i].has_value();
    }
    if (!any) return order;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        const auto& pa = pins[static_cast<std::size_t>(a)];
        const auto& pb = pins[static_cast<std::size_t>(b)];
        if (pa.has_value() != pb.has_value()) return pa.has_value();
        if (pa && pb && *pa != *pb) return *pa > *pb;
        // Equal elements must compare false both ways; the stable sort then leaves them in the
        // order given.
        return false;
    });
    return order;
}

}  // namespace pelvane::ui::desktop
