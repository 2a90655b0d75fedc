// The native dialogs of the window: the open-file and choose-folder dialog
// that the page opens with "plugin:dialog|open", and the page's yes/no
// questions.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/json.h"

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

// The yes/no question, titled with the program's name, with the buttons "Да" and
// "Нет" (the default: every question the page asks guards an action that cannot
// be undone, so a stray Enter must not confirm it); modal over `parent` (not shown
// yet).
GtkWidget* make_question_dialog(GtkWindow* parent, const char* question);

// The page's questions (window.confirm) are asked in make_question_dialog
// instead of the engine's own English dialog; the page waits for the answer.
void ask_page_questions(WebKitWebView* view, GtkWindow* parent);

}  // namespace dazo
