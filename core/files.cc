#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/unique_fd.h"
#include "core/text.h"

namespace dazo {

std::string last_os_error() { return std::system_category().message(errno); }

Result<void, std::string> flush_to_device(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return err(last_os_error());
  return {};
}

Result<std::string, std::string> read_file(const std::filesystem::path& path,
                                           std::uint64_t max_bytes) {
  int raw;
  do {
    // Non-blocking so that a FIFO in a file's place fails below instead of
    // hanging at the open; regular files ignore the flag.
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (fd.get() < 0) return err(last_os_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(last_os_error());
  if (S_ISDIR(st.st_mode)) return err(std::system_category().message(EISDIR));
  // A FIFO would block, a device such as /dev/zero would never end.
  if (!S_ISREG(st.st_mode)) return err(std::string(kNotRegularFile));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return err(std::system_category().message(EFBIG));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(last_os_error());
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return err(std::system_category().message(EFBIG));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                std::uint64_t max_bytes) {
  auto bytes = read_file(path, max_bytes);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return err(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

Result<UniqueFd, std::string> create_fresh_file(const std::filesystem::path& path) {
  // A stale file, or a link planted at the name, must not be written
  // through: it goes, and the new one is made without following links.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(last_os_error());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return err(last_os_error());
  return fd;
}

namespace {

// Our own temporary name never names a folder of ours: an empty one is
// debris and goes; one with something in it is the user's, and is named.
Result<void, std::string> clear_folder_at(const std::filesystem::path& tmp) {
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  if (::rmdir(tmp.c_str()) == 0) return {};
  if (errno == ENOTEMPTY || errno == EEXIST) {
    return err("на месте временного файла " + tmp.string() +
               " стоит папка, и в ней что-то есть — перенеси или удали её");
  }
  return err(tmp.string() + ": " + last_os_error());
}

// The body of replace_file up to the rename; the caller removes the
// temporary file when this fails.
Result<void, std::string> write_and_rename(const std::filesystem::path& tmp,
                                           const std::filesystem::path& target,
                                           std::string_view bytes) {
  struct stat old {};
  const bool has_old = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  {
    auto created = create_fresh_file(tmp);
    if (!created) return err(std::move(created).error());
    UniqueFd fd = std::move(created).value();
    // The rename puts a new file in the old one's place: it keeps the old permissions.
    if (has_old && ::fchmod(fd.get(), old.st_mode & 0777) != 0) return err(last_os_error());
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(last_os_error());
      }
      done += static_cast<std::size_t>(n);
    }
    // Without this a power cut after the rename can leave an empty file in the target's place.
    if (::fsync(fd.get()) != 0) return err(last_os_error());
    if (!fd.close()) return err(last_os_error());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return err(last_os_error());
  return {};
}

}  // namespace

Result<void, std::string> replace_file(const std::filesystem::path& target,
                                       std::string_view bytes) {
  const std::filesystem::path tmp = temp_path_for(target);
  if (auto cleared = clear_folder_at(tmp); !cleared) return cleared;
  if (auto written = write_and_rename(tmp, target, bytes); !written) {
    // A full disk must not leave a half-written temporary beside the target.
    (void)::unlink(tmp.c_str());
    return written;
  }
  // The rename is durable only once the folder is flushed; the new content is
  // already in place, so a failure here is not reported as a failed write.
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  (void)flush_to_device(dir);
  return {};
}

}  // namespace dazo
