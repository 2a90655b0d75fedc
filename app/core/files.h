// Whole-file reads and the one safe way to replace a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace dazo {

// Errors are the platform's own texts ("No such file or directory"), passed
// on unchanged inside the callers' Russian display texts.
Result<std::string, std::string> read_file(const std::filesystem::path& path);
// As read_file, and the content must be valid UTF-8 (a byte-order mark is kept).
Result<std::string, std::string> read_text_file(const std::filesystem::path& path);

// The platform's text for the current errno.
std::string last_os_error();

// Flushes a file's or a folder's content to the device.
Result<void, std::string> flush_to_device(const std::filesystem::path& path);

// "meeting.json" -> "meeting.json.tmp": the temporary file beside a target.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Writes the bytes to temp_path_for(target), flushes them to the device,
// renames over the target and flushes the folder, so that a crash or a full
// disk leaves either the old file or the new one. On failure the target is
// untouched and the temporary file may remain. The folder must exist.
Result<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace dazo
