#include "platform/xdg_shell/xdg_shell_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/unique_fd.h"
#include "core/text.h"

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

namespace {

constexpr std::size_t kMaxMessage = 1000;

// The opener's standard error goes to an anonymous file rather than a pipe: a
// file manager it starts may keep writing there long after we stop reading,
// and a pipe with no reader would kill it with SIGPIPE.
std::string opener_message(int fd) {
  std::string text(kMaxMessage, '\0');
  ssize_t n;
  while ((n = ::pread(fd, text.data(), text.size(), 0)) < 0 && errno == EINTR) {
  }
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return trimmed(utf8_lossy(text));
}

void reap_later(pid_t pid) {
  // Reaped in the background so that no zombie stays and the caller does not wait.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Result<void, std::string> XdgShellOpener::launch(const std::string& argument) {
  // xdg-open knows no "--": an argument that looks like an option is refused.
  if (argument.empty() || argument.front() == '-') return err(std::string(std::strerror(EINVAL)));
  std::vector<char*> argv{const_cast<char*>(config_.program.c_str()),
                          const_cast<char*>(argument.c_str()), nullptr};
  UniqueFd errors(::memfd_create("opener-errors", MFD_CLOEXEC));
  if (!errors.valid()) return err(std::string(std::strerror(errno)));
  // The opener and the file manager it starts may live long after this call:
  // they must not hold our standard output (the driver's answer stream, which
  // its reader waits to see closed) or read our input.
  posix_spawn_file_actions_t actions;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return err(std::string(std::strerror(rc)));
  }
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, errors.get(), 2);
  pid_t pid = 0;
  if (rc == 0) {
    rc = ::posix_spawnp(&pid, config_.program.c_str(), &actions, nullptr, argv.data(), environ);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  // "No such file or directory" alone would read as if the folder were missing.
  if (rc != 0) return err(config_.program + ": " + std::strerror(rc));

  const auto deadline = std::chrono::steady_clock::now() + config_.wait;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return {};  // reaped elsewhere: nothing more can be learned
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      std::string message = opener_message(errors.get());
      if (!message.empty()) return err(std::move(message));
      if (WIFEXITED(status)) {
        return err(config_.program + ": exit status " + std::to_string(WEXITSTATUS(status)));
      }
      return err(config_.program + ": " + ::strsignal(WTERMSIG(status)));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reap_later(pid);
  return {};
}

}  // namespace dazo
