/*
 * Turns the page's dialog requests into GTK dialogs and brings the user's choice back as a
 * callback or a script answer. For files, read_dialog_options checks the request, open_file_dialog
 * builds and shows the chooser, and on_response later passes the JSON to the caller. For confirm
 * questions, ask_page_questions hooks the view's signal, on_script_dialog shows the question and
 * on_answer releases the waiting script. Nothing here blocks: what a response needs travels as the
 * signal's data, and the response handler releases it.
 */
#include "platform/webkit/dialogs.h"

#include <cctype>
#include <memory>
#include <string>

#include "config/app_config.h"
#include "platform/webkit/glib_handles.h"

namespace dazo {
namespace {

// Absent and null mean false, but there is no conversion: 1 or "true" is an error that names the
// key.
Result<bool, std::string> flag(const json::Value& options, std::string_view key) {
  const json::Value* v = options.find(key);
  if (v == nullptr || v->is_null()) return false;
  if (v->kind != json::Value::Kind::Bool)
    return err(std::string(key) + ": " + json::invalid_type(*v, "a boolean"));
  return v->boolean;
}

}  // namespace

// Missing or null options give the defaults. Otherwise the first value refused ends the reading,
// and its error replaces the whole result, so a caller never gets half-read options.
Result<DialogOptions, std::string> read_dialog_options(const json::Value& args) {
  DialogOptions out;
  const json::Value* options = args.find("options");
  if (options == nullptr || options->is_null()) return out;
  if (options->kind != json::Value::Kind::Object)
    return err("options: " + json::invalid_type(*options, "an object"));
  auto directory = flag(*options, "directory");
  if (!directory) return err(std::move(directory).error());
  auto multiple = flag(*options, "multiple");
  if (!multiple) return err(std::move(multiple).error());
  out.directory = *directory;
  out.multiple = *multiple;
  // A title of another kind is passed over and the toolkit's own is used, whereas filters of a
  // wrong kind refuse the call.
  if (const json::Value* title = options->find("title");
      title && title->kind == json::Value::Kind::String)
    out.title = title->string;
  if (const json::Value* filters = options->find("filters"); filters && !filters->is_null()) {
    if (filters->kind != json::Value::Kind::Array)
      return err("filters: " + json::invalid_type(*filters, "a list"));
    for (const auto& f : filters->items) {
      const json::Value* name = f.find("name");
      const json::Value* extensions = f.find("extensions");
      if (f.kind != json::Value::Kind::Object || name == nullptr ||
          name->kind != json::Value::Kind::String || extensions == nullptr ||
          extensions->kind != json::Value::Kind::Array) {
        return err("filters: " + json::invalid_type(f, "a filter {name, extensions}"));
      }
      FileFilter filter{name->string, {}};
      // An empty list is accepted and yields a filter without patterns.
      for (const auto& e : extensions->items) {
        if (e.kind != json::Value::Kind::String)
          return err("extensions: " + json::invalid_type(e, "a string"));
        filter.extensions.push_back(e.string);
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

// Each letter becomes a bracket pair because the toolkit's glob is case-sensitive; digits and
// other plain characters are copied. "7z" gives "*.7[zZ]" and "tar.gz" gives
// "*.[tT][aA][rR].[gG][zZ]".
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    // The character functions are undefined for negative values, which a plain char can hold for
    // bytes above 127.
    auto u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      // Characters the glob would read as syntax are matched literally.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

// The caller owns the returned reference. A native chooser is no widget, so no parent container
// releases it; on_response does so for a dialog that was shown.
GtkFileChooserNative* make_file_chooser(GtkWindow* parent, const DialogOptions& options) {
  GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple);
  // The answer is made of file names, so places without a local path are kept out of the choice.
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  // Filters describe files and are left out when a folder is chosen. Patterns added to one filter
  // are alternatives: a name that fits one of them is shown.
  if (!options.directory) {
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& e : f.extensions)
        gtk_file_filter_add_pattern(filter, extension_pattern(e).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);  // takes the floating ref
    }
  }
  return chooser;
}

namespace {

// Lives on the heap from open_file_dialog until the response, since the function that creates it
// returns while the dialog is still open.
struct PendingDialog {
  GtkFileChooserNative* chooser;
  bool multiple;
  std::function<void(std::string)> done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Takes ownership back from the signal's data, so the record is freed when this handler returns.
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  std::string answer = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json::Writer w;
    if (pending->multiple) w.begin_array();
    std::size_t count = 0;
    for (GSList* f = files; f != nullptr; f = f->next) {
      if (!pending->multiple && count == 1) break;
      w.string(static_cast<const char*>(f->data));
      ++count;
    }
    if (pending->multiple) w.end_array();
    // An accepted dialog with no file name gives [] for multiple and stays null for a single
    // choice. With /a and /b chosen, multiple gives ["/a","/b"].
    if (pending->multiple || count == 1) answer = w.take();
    g_slist_free_full(files, g_free);
  }
  // The answer goes out before the chooser's last reference held here is dropped.
  pending->done(std::move(answer));
  g_object_unref(pending->chooser);
}

}  // namespace

// Returns at once; done runs later from the main loop. Only multiple and done are kept, so the
// options need not outlive this call.
void open_file_dialog(GtkWindow* parent, const DialogOptions& options,
                      std::function<void(std::string json)> done) {
  auto* pending =
      new PendingDialog{make_file_chooser(parent, options), options.multiple, std::move(done)};
  g_signal_connect(pending->chooser, "response", G_CALLBACK(on_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->chooser));
}

GtkWidget* make_question_dialog(GtkWindow* parent, const char* question) {
  // The question is passed as an argument to "%s", so a percent sign in the page's text is shown
  // and not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", question);
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(config::kIdentity.product_name).c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Нет", GTK_RESPONSE_NO, "Да", GTK_RESPONSE_YES,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
  return dialog;
}

namespace {

void on_answer(GtkDialog* dialog, gint response, gpointer data) {
  auto* script = static_cast<WebKitScriptDialog*>(data);
  // Escape and the window's close button are a no.
  webkit_script_dialog_confirm_set_confirmed(script, response == GTK_RESPONSE_YES);
  webkit_script_dialog_close(script);
  // Gives back the reference taken when the response signal was connected.
  webkit_script_dialog_unref(script);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* script, gpointer parent) {
  // FALSE leaves alerts, prompts and the other kinds to the engine's own handling; TRUE below
  // keeps it from showing a second dialog.
  if (webkit_script_dialog_get_dialog_type(script) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* dialog =
      make_question_dialog(GTK_WINDOW(parent), webkit_script_dialog_get_message(script));
  // Answered later: the page's script stays stopped in its question until then.
  g_signal_connect(dialog, "response", G_CALLBACK(on_answer), webkit_script_dialog_ref(script));
  gtk_widget_show(dialog);
  return TRUE;
}

}  // namespace

// The parent is passed on as a bare pointer, so it must exist for as long as the view can ask.
void ask_page_questions(WebKitWebView* view, GtkWindow* parent) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), parent);
}

}  // namespace dazo
