#pragma once
// The UI library's entry, called by the host program once its window and channel handlers
// exist: registers the UI's QML types and the catalogue's AppStrings with the view's engine,
// creates the engine facade, the locale controller and the application root, and loads the
// root into the view. GUI thread; call once per process. The view and the messenger must
// outlive the application.

class QQuickView;

namespace pelvane::channels {
class Messenger;
}

namespace pelvane::app {

// Before the application object exists: what the UI's in-app web page needs set up first.
void prepare();

void start(QQuickView& view, pelvane::channels::Messenger& messenger);

}  // namespace pelvane::app
