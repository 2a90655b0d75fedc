// Whole-file reads and the one safe way to replace a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace dazo {

// The bound of a whole-file read unless the caller names another: far above
// any record or note, far below what would exhaust memory.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{64} << 20;
// What a read answers for a FIFO, a device or a socket in a file's place.
inline constexpr std::string_view kNotRegularFile = "это не обычный файл";

// Reads a regular file (a link to one is followed) of at most max_bytes.
// Errors are the platform's own texts ("No such file or directory", "File too
// large") or kNotRegularFile, passed on unchanged inside the callers' Russian
// display texts.
Result<std::string, std::string> read_file(const std::filesystem::path& path,
                                           std::uint64_t max_bytes = kMaxReadBytes);
// As read_file, and the content must be valid UTF-8 (a byte-order mark is kept).
Result<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                std::uint64_t max_bytes = kMaxReadBytes);

// The platform's text for the current errno.
std::string last_os_error();

// Flushes a file's or a folder's content to the device.
Result<void, std::string> flush_to_device(const std::filesystem::path& path);

// "meeting.json" -> "meeting.json.tmp": the temporary file beside a target.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// A new, empty file for writing at the path. Whatever is there first (a
// file, a symbolic or hard link, a FIFO) is removed, never written through.
Result<UniqueFd, std::string> create_fresh_file(const std::filesystem::path& path);

// Writes the bytes to temp_path_for(target), flushes them to the device,
// renames over the target and flushes the folder, so that a crash or a full
// disk leaves either the old file or the new one. A file already at the
// temporary name (a link included) is removed first, never written through,
// and so is an empty folder; a folder with anything in it is an error naming
// it;
// the new file keeps the permission bits of the one it replaces. On failure
// the target is untouched and the temporary file is removed. The folder must
// exist.
Result<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace dazo
