#pragma once
// Texts of the host's own interface (tray menu, notification action), looked up by key in the
// string table shipped with the program; a key the table lacks shows as the key itself.

#include <QString>

namespace pelvane::host {

QString hostString(const QString& key);

}  // namespace pelvane::host
