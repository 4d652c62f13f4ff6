// pelvane: the host program.

#include <QApplication>

#include <cstdio>

#include <pelvane/channels/messenger.hpp>
#include <pelvane/platform/paths.hpp>

#include "app_delegate.hpp"
#include "main_host_window.hpp"
#include "staged_png.hpp"
#include "ui_root.hpp"

int main(int argc, char** argv) {
  using namespace pelvane::host;
  prepareUiRoot();
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Pelvane"));
  QApplication::setDesktopFileName(QStringLiteral("pelvane"));
  setImageAllocationLimit();

  HostPaths paths{runningBundle(), pelvane::platform::support_directory()};
  AppDelegate delegate(paths);
  switch (delegate.claimInstance()) {
    case ReopenServer::Role::activatedOther:
      return 0;
    case ReopenServer::Role::failed:
      // Never a second engine on a folder another instance holds.
      std::fprintf(stderr, "pelvane: %s\n", qPrintable(delegate.instanceFailure()));
      return 1;
    case ReopenServer::Role::primary:
      break;
  }

  // One messenger per process, shared by the host's bridges and the UI library.
  pelvane::channels::Messenger messenger;
  MainHostWindow window(messenger, startUiRoot, {paths, {}, true});
  window.show();
  delegate.applicationDidFinishLaunching();
  return QApplication::exec();
}
