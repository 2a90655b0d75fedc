#include "platform/xdg_shell/xdg_shell_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace dazo {

Result<void, std::string> XdgShellOpener::open_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  auto status = std::filesystem::status(dir, ec);
  if (ec) return err(ec.message());
  if (!std::filesystem::is_directory(status)) return err(std::strerror(ENOTDIR));
  return launch(dir.native());
}

Result<void, std::string> XdgShellOpener::open_uri(std::string_view uri) {
  return launch(std::string(uri));
}

Result<void, std::string> XdgShellOpener::launch(const std::string& argument) {
  // xdg-open knows no "--": an argument that looks like an option is refused.
  if (argument.empty() || argument.front() == '-') return err(std::string(std::strerror(EINVAL)));
  std::vector<char*> argv{const_cast<char*>(config_.program.c_str()),
                          const_cast<char*>(argument.c_str()), nullptr};
  // The opener and the file manager it starts may live long after this call:
  // they must not hold our standard output (the driver's answer stream, which
  // its reader waits to see closed) or read our input.
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return err(std::string(std::strerror(rc)));
  }
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (rc == 0) {
    rc = ::posix_spawnp(&pid, config_.program.c_str(), &actions, nullptr, argv.data(), environ);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return err(std::string(std::strerror(rc)));
  // xdg-open returns once the file manager has the request; reap it in the
  // background so that no zombie stays and the caller does not wait.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace dazo
