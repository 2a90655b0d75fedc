// The bridge in a real web view (needs a display; run through
// tests/window/with_display.py): events emitted from worker threads reach
// the page's listeners on the main thread, all of them, in emission order;
// the pickers are the dialogs the page's options describe.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "app/keys/memory_key_store.h"
#include "app/lib/setup.h"
#include "core/json.h"
#include "platform/webkit/bridge.h"
#include "platform/webkit/dialogs.h"
#include "platform/webkit/light_theme.h"
#include "platform/webkit/scheme_handler.h"
#include "platform/webkit/window_app.h"
#include "platform/xdg_shell/xdg_shell_opener.h"
#include "tests/support/temp_dir.h"

namespace dazo {
namespace {

using namespace std::chrono_literals;

// Runs the main loop until `done` or the deadline; false on the deadline.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  // A steady clock, so a change of the system time neither cuts the wait short nor stretches it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // FALSE returns at once when nothing is pending, so the deadline is still checked on an idle
    // loop; the short sleep then leaves the processor to other threads.
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Starts `load` and runs the main loop until the view has finished loading;
// false on the deadline.
bool load_and_wait(WebKitWebView* view, const std::function<void()>& load) {
  bool loaded = false;
  // Connected before load() runs, so a quick finish is not missed. The handler holds the address
  // of a local variable and must be disconnected before this function returns.
  const gulong handler = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
        // WebKit ends a failed load with this event too, so true means that loading is over, not
        // that it succeeded.
        if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
      }),
      &loaded);
  load();
  const bool done = spin_until([&] { return loaded; });
  g_signal_handler_disconnect(view, handler);
  return done;
}

// A script's answer: its value as JSON text ("" when it failed), once done.
struct Evaluation {
  bool done = false;
  std::string text;
};

// Starts the script; `out` is filled when it answers, while the main loop runs.
void start_evaluation(WebKitWebView* view, const std::string& script, Evaluation& out) {
  // The callback keeps just the address of out, which must stay alive and in place until done is
  // set.
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* v, GAsyncResult* r, gpointer data) {
        auto* o = static_cast<Evaluation*>(data);
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(v), r, nullptr);
        // A script that threw gives no value, and a value such as undefined has no JSON form. Both
        // leave text empty, yet done is set either way, so a waiter is not held until its
        // deadline.
        if (value != nullptr) {
          gchar* json = jsc_value_to_json(value, 0);
          if (json != nullptr) o->text = json;
          g_free(json);
          g_object_unref(value);
        }
        o->done = true;
      },
      &out);
}

// The script's value as JSON text, or "" when it failed or never answered.
std::string evaluate(WebKitWebView* view, const std::string& script) {
  // Numbers and booleans come back bare, as 400 or true, but a string would keep its JSON quotes;
  // the comparisons in the tests rely on this.
  Evaluation out;
  start_evaluation(view, script, out);
  spin_until([&] { return out.done; });
  return out.text;
}

TEST(BridgeWindow, WorkerThreadEventsArriveInEmissionOrder) {
  testing::TempDir dir;
  auto scope = std::make_shared<MediaScope>();
  auto server = MediaServer::start(scope).value();
  WebKitWebContext* context = webkit_web_context_get_default();
  // The context must know the scheme before the view loads a page from it.
  register_app_scheme(context, page_assets(), server->origin());
  WebKitWebView* view = make_page_view(context, *server, false);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);

  auto queue = MainQueue::create();
  // The app that emits and the bridge that delivers share one queue, which carries events from the
  // worker threads to the main loop.
  auto app = std::make_shared<WindowApp>(queue, scope);
  PageBridge bridge(view, GTK_WINDOW(window), queue);
  app->attach(&bridge);
  // Settings and data go into the temporary folder, away from the user's own.
  Folders folders{dir / "config", dir / "data", std::nullopt};
  Services services;
  services.keys = std::make_shared<MemoryKeyStore>();
  services.shell = std::make_shared<XdgShellOpener>();
  auto state = setup_state(app, folders, std::move(services));
  // Serving starts before the page loads, since the page may make calls as soon as its scripts
  // run.
  bridge.serve(state, app);

  ASSERT_TRUE(
      load_and_wait(view, [&] { webkit_web_view_load_uri(view, "dazo://app/index.html"); }));

  // The listen call answers through a promise, after this script has returned, so its result is
  // kept in window.listener for later scripts to read.
  evaluate(view,
           "window.got = []; const cb = window.__DAZO__.transformCallback(e => got.push(e));"
           "window.__DAZO__.invoke('plugin:event|listen', {event: 'dazo://progress', handler: cb})"
           ".then(id => { window.listener = id; });");
  // While listener is undefined the comparison is false. Emitting before it is set could lose
  // events that had no listener yet.
  ASSERT_TRUE(spin_until([&] { return evaluate(view, "window.listener > 0") == "true"; }));

  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::mutex order;
  int seq = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Taking the number and emitting happen under one lock. With the lock released between
        // them, number 8 could be emitted before number 7 and the check below would fail for no
        // fault of the queue.
        std::lock_guard lock(order);  // one global order of emission to compare with
        std::string payload =
            "{\"seq\":" + std::to_string(seq++) + ",\"thread\":" + std::to_string(t) + "}";
        // A failed ASSERT here leaves just this thread's function; the other threads go on.
        ASSERT_TRUE(app->emit_event("dazo://progress", payload));
      }
    });
  }
  // Emission from the main thread goes through the same queue.
  ASSERT_FALSE(app->emit_event("dazo progress", "{}"));
  // The main loop stands still during the join, so the workers can finish only if emit_event does
  // not wait for the page.
  for (auto& th : threads) th.join();

  // 4 threads of 100 events make 400; the refused name, which has a space, must add nothing.
  ASSERT_TRUE(spin_until([&] { return evaluate(view, "window.got.length") == "400"; }))
      << evaluate(view, "window.got.length");
  // The number must equal the position, so with 400 entries this rules out a lost, repeated or
  // swapped event at once.
  EXPECT_EQ(evaluate(view, "window.got.every((e, i) => e.payload.seq === i)"), "true");
  EXPECT_EQ(
      evaluate(view,
               "window.got.every(e => e.event === 'dazo://progress' && e.id === window.listener)"),
      "true");
  gtk_widget_destroy(window);
}

TEST(BridgeWindow, ADarkThemeChosenWhileTheWindowIsOpenReachesNeitherPageNorDialogs) {
  GtkSettings* settings = gtk_settings_get_default();
  // Set up before the page exists; the settings are then changed as a desktop's theme switch would
  // change them.
  keep_light(settings);
  auto scope = std::make_shared<MediaScope>();
  auto server = MediaServer::start(scope).value();
  WebKitWebView* view = make_page_view(webkit_web_context_get_default(), *server, false);
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  // The base address makes this small page count as one of the app's own without loading a file.
  ASSERT_TRUE(
      load_and_wait(view, [&] { webkit_web_view_load_html(view, "<p>x</p>", "dazo://app/"); }));

  g_object_set(settings, "gtk-theme-name", "Adwaita-dark", nullptr);
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  // The condition is never true: this just runs the loop for 300 ms, so that change handlers and
  // the page can react. The false it returns is expected.
  spin_until([] { return false; }, 300ms);
  gchar* name = nullptr;
  // Starts as TRUE, so a FALSE below must have come from the settings.
  gboolean dark = TRUE;
  g_object_get(settings, "gtk-theme-name", &name, "gtk-application-prefer-dark-theme", &dark,
               nullptr);
  EXPECT_STREQ(name, "Adwaita");
  EXPECT_FALSE(dark);
  g_free(name);
  // The page is asked as well, because it reports the colour scheme it really sees, not the GTK
  // setting.
  EXPECT_EQ(evaluate(view, "matchMedia('(prefers-color-scheme: dark)').matches"), "false");
  gtk_widget_destroy(window);
}

// The visible question dialog among the toplevels, or null.
GtkMessageDialog* shown_question() {
  // The list is the caller's to free, the windows in it are not. Hidden dialogs are passed over,
  // and with several visible ones the last in the list is returned.
  GList* windows = gtk_window_list_toplevels();
  GtkMessageDialog* found = nullptr;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_MESSAGE_DIALOG(w->data);
  }
  g_list_free(windows);
  return found;
}

std::string button_label(GtkMessageDialog* dialog, GtkResponseType response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  // No button for the response gives an empty label, so a comparison fails with a message instead
  // of a crash.
  return button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

TEST(BridgeWindow, ThePagesQuestionsAreAskedInTheProgramsOwnDialogAndWaitForTheAnswer) {
  auto scope = std::make_shared<MediaScope>();
  auto server = MediaServer::start(scope).value();
  WebKitWebView* view = make_page_view(webkit_web_context_get_default(), *server, false);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Connected before the page loads, so that its first question already goes to this dialog.
  ask_page_questions(view, GTK_WINDOW(window));
  gtk_widget_show_all(window);
  ASSERT_TRUE(
      load_and_wait(view, [&] { webkit_web_view_load_html(view, "<p>x</p>", "dazo://app/"); }));

  // How the user answers, and what the page's confirm() then returns.
  const std::pair<int, const char*> cases[] = {
      {GTK_RESPONSE_YES, "true"}, {GTK_RESPONSE_NO, "false"}, {GTK_RESPONSE_DELETE_EVENT, "false"}};
  // GTK sends DELETE_EVENT when the dialog is closed without a button, and the page must take that
  // as no.
  for (auto [response, answer] : cases) {
    Evaluation out;
    // Not evaluate(): confirm() holds the script until the dialog is answered, and the answer
    // comes from this same thread further down.
    start_evaluation(view, "confirm('Удалить «Планёрка»? Это не отменить.')", out);
    ASSERT_TRUE(spin_until([] { return shown_question() != nullptr; })) << response;
    GtkMessageDialog* dialog = shown_question();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Zandrik Dazo");
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    EXPECT_STREQ(text, "Удалить «Планёрка»? Это не отменить.");
    g_free(text);
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_YES), "Да");
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_NO), "Нет");
    // Enter alone answers no.
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog)),
              gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window));
    // The page's script waits in its question.
    spin_until([] { return false; }, 200ms);
    // The 200 ms before this give a wrongly early answer the time to show itself.
    EXPECT_FALSE(out.done);
    gtk_dialog_response(GTK_DIALOG(dialog), response);
    ASSERT_TRUE(spin_until([&] { return out.done; }));
    EXPECT_EQ(out.text, answer) << response;
    // The dialog must be gone by now, or the next round would find this one instead of its own.
    EXPECT_EQ(shown_question(), nullptr);
  }
  gtk_widget_destroy(window);
}

TEST(BridgeWindow, PickersAreBuiltFromThePagesOptions) {
  auto audio = read_dialog_options(json::parse(R"({"options":{"multiple":false,
      "filters":[{"name":"Аудио","extensions":["mp3","wav"]}]}})")
                                       .value())
                   .value();
  // The chooser is never shown; its properties are read directly. It is not a widget, so it is
  // released with g_object_unref, not destroyed.
  GtkFileChooserNative* chooser = make_file_chooser(nullptr, audio);
  auto* fc = GTK_FILE_CHOOSER(chooser);
  EXPECT_EQ(gtk_file_chooser_get_action(fc), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(fc));
  // The list is freed here but its filters belong to the chooser, so they are used before the
  // chooser is released.
  GSList* filters = gtk_file_chooser_list_filters(fc);
  ASSERT_EQ(g_slist_length(filters), 1u);
  auto* filter = GTK_FILE_FILTER(filters->data);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Аудио");
  // GTK itself judges the names. The extension must end the name, so d.mp3.txt is left out
  // although it contains .mp3.
  for (auto [name, shown] : {std::pair{"a.mp3", true},
                             {"b.MP3", true},
                             {"c.Wav", true},
                             {"d.mp3.txt", false},
                             {"e.ogg", false}}) {
    GtkFileFilterInfo info{};
    // Tells GTK which fields are filled in; a filter made of patterns needs just the display name.
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    EXPECT_EQ(gtk_file_filter_filter(filter, &info), shown) << name;
  }
  g_slist_free(filters);
  g_object_unref(chooser);

  DialogOptions folder;
  folder.directory = true;
  folder.multiple = true;
  chooser = make_file_chooser(nullptr, folder);
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)),
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
  g_object_unref(chooser);
}

}  // namespace
}  // namespace dazo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // gtk_init_check reports a missing display instead of ending the process. The non-zero exit
  // makes such a run a failure, not a pass with nothing tested.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run through tests/window/with_display.py\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
