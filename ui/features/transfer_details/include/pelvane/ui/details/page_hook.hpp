#pragma once
// Plugs the transfer details page into the application root loaded in `view`: the root opens
// it for the shell's details requests. Call after the root has loaded.

class QQuickView;

namespace pelvane::ui::details {

void attachDetailsPage(QQuickView& view);

}  // namespace pelvane::ui::details
