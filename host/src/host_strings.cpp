#include "host_strings.hpp"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace pelvane::host {

namespace {

QJsonObject loadTable() {
  QFile file(QStringLiteral(":/pelvane-host/strings/en.json"));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

}  // namespace

QString hostString(const QString& key) {
  static const QJsonObject table = loadTable();
  const QJsonValue value = table.value(key);
  return value.isString() ? value.toString() : key;
}

}  // namespace pelvane::host
