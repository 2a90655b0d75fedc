// The program's entry point. The window is not part of this build yet: the
// state is built as start-up does, so that a broken environment is reported
// the same way, and the program says that the window is missing.
#include <cstdio>
#include <memory>

#include "app/lib/recording_app.h"
#include "app/lib/runtime.h"
#include "app/lib/setup.h"
#include "app/store/meeting_store.h"
#include "platform/secret_service/os_key_store.h"
#include "platform/xdg_shell/xdg_shell_opener.h"

int main() {
  auto folders = dazo::resolve_folders(dazo::Environment::from_process());
  if (!folders) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 folders.error().c_str());
    return 101;
  }
  dazo::Services services;
  services.keys = std::make_shared<dazo::OsKeyStore>();
  services.shell = std::make_shared<dazo::XdgShellOpener>();
  auto state =
      dazo::setup_state(std::make_shared<dazo::RecordingApp>(), *folders, std::move(services));
  std::fprintf(stderr,
               "Zandrik Dazo: the window is not built yet (meetings folder: %s); "
               "dazo-driver runs the commands without a window.\n",
               state->store_handle()->root().c_str());
  state->runtime->wait_idle();
  return 0;
}
