// The native open-file and choose-folder dialog that the page opens with
// "plugin:dialog|open".
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "base/result.h"

namespace dazo {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct DialogOptions {
  bool directory = false;
  bool multiple = false;
  std::string title;  // empty: the toolkit's own
  std::vector<FileFilter> filters;
};

// The "options" object as the page sends it; absent keys keep the defaults.
Result<DialogOptions, std::string> read_dialog_options(const json::Value& args);

// A glob that matches the extension in any case: "mp3" -> "*.[mM][pP]3".
std::string extension_pattern(std::string_view extension);

// Builds the dialog the options describe (not shown yet).
GtkFileChooserNative* make_file_chooser(GtkWindow* parent, const DialogOptions& options);

// Shows the dialog and answers once: the chosen path as a JSON string, a
// JSON list of paths for `multiple`, or null when cancelled.
void open_file_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::string json)> done);

}  // namespace dazo
