#pragma once
// Generated device names: an adjective and a noun in the locale's language, each drawn from 32
// words with a cryptographically secure generator.

#include <QString>
#include <QStringList>

namespace pelvane::ui::device {

struct DeviceNameWords {
    QStringList adjectives;  // 32 different words
    QStringList nouns;       // 32 different words
    QString separator;
    bool adjectiveFirst = true;
};

// "zh_hant" for zh with a subtag hant, tw, hk or mo; else the first subtag; lower case.
QString deviceNameKey(const QString& localeTag);
// The words of a key; English for a key without its own list.
const DeviceNameWords& deviceNameWords(const QString& key);
// The twelve keys with their own lists.
QStringList deviceNameKeys();
QString generateDeviceName(const QString& localeTag);

}  // namespace pelvane::ui::device
