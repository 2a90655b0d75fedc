/*
 * Brings the desktop program up and runs it until its window closes. The configuration is built
 * first on a helper thread, then GTK, the local media server, the window with its web view and the
 * page bridge follow, and the page is loaded only once the bridge has its state. The media scope
 * is shared by the server and the app object, the queue by the app object and the bridge. A failed
 * step prints one line and ends the process, and destroying the window ends it too, so objects
 * made here are not torn down in order.
 */
#include "platform/webkit/app_window.h"

#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/keys/memory_key_store.h"
#include "app/lib/app_handle.h"
#include "app/lib/setup.h"
#include "config/app_context.h"
#include "platform/pulse/pulse_capture.h"
#include "platform/secret_service/os_key_store.h"
#include "platform/webkit/bridge.h"
#include "platform/webkit/dialogs.h"
#include "platform/webkit/drops.h"
#include "platform/webkit/glib_handles.h"
#include "platform/webkit/light_theme.h"
#include "platform/webkit/main_queue.h"
#include "platform/webkit/media_server.h"
#include "platform/webkit/navigation.h"
#include "platform/webkit/scheme_handler.h"
#include "platform/webkit/window_app.h"
#include "platform/xdg_shell/xdg_shell_opener.h"

namespace dazo {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kStartFailure = 101;

// Only the exact value "1" switches on: unset, empty, "true" and "01" all count as off.
bool switched_on(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// NoThread covers every failure before the thread runs, a refused stack size included; Failed
// means make_context threw.
enum class Built { Done, NoThread, Failed };

// The configuration, built on a thread with an 8 MiB stack as start-up
// requires.
Built build_context(config::AppContext& out) {
  // Lives on the caller's stack, which is sound only because the join below waits for the thread
  // before this function returns.
  struct Job {
    config::AppContext* out;
    bool failed = false;
  } job{&out};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Built::NoThread;
  pthread_t thread;
  // The && order matters: if the stack size is refused, no thread is created, so the build never
  // runs on a default-sized stack.
  bool made = pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
              pthread_create(
                  &thread, &attr,
                  [](void* data) -> void* {
                    auto* j = static_cast<Job*>(data);
                    // An exception leaving a thread's start function would terminate the process,
                    // so it is turned into a flag the caller reads after the join.
                    try {
                      *j->out = config::make_context(page_assets());
                    } catch (...) {
                      j->failed = true;
                    }
                    return nullptr;
                  },
                  &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return Built::NoThread;
  pthread_join(thread, nullptr);
  return job.failed ? Built::Failed : Built::Done;
}

// Start-up failures end the process at once: nothing of the half-built
// window or state is torn down, as with a closed window.
[[noreturn]] int fail(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  // _Exit need not flush stdio buffers, so all output streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(kStartFailure);
}

// The icon is optional: empty or undecodable data leaves the window without one and start-up goes
// on.
void set_icon(GtkWindow* window, std::span<const unsigned char> png) {
  if (png.empty()) return;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return;
  bool ok = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
  // The close call stands before && so that it runs even after a failed write; a loader must be
  // closed before its last reference goes.
  ok = gdk_pixbuf_loader_close(loader.get(), nullptr) && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  // The pixbuf belongs to the loader; the window takes its own reference before the loader is
  // released.
  if (pixbuf != nullptr) gtk_window_set_icon(window, pixbuf);
}

// Answers the session's request for a web view with the existing page view, so a driver controls
// the real window and no second view is made.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(config::kIdentity.product_name).c_str());
  webkit_application_info_set_version(info, 1, 5, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer v) -> WebKitWebView* {
                     return WEBKIT_WEB_VIEW(v);
                   }),
                   view);
}

}  // namespace

int start_app() {
  config::AppContext context;
  switch (build_context(context)) {
    case Built::Done:
      break;
    case Built::NoThread:
      return fail("unable to create thread with 8MiB stack");
    case Built::Failed:
      return fail("Zandrik Dazo: creating the generated configuration failed");
  }

  keep_light_before_init();
  int argc = 0;
  char** argv = nullptr;
  // Unlike gtk_init, this returns on failure, so the program can report it with its own text and
  // exit status.
  if (!gtk_init_check(&argc, &argv)) {
    const char* display = std::getenv("DISPLAY");
    // With DISPLAY=":1" the line ends in "cannot open display :1"; unset or empty, it ends at
    // "display".
    return fail(std::string("Zandrik Dazo не запустился: cannot open display") +
                (display && *display ? std::string(" ") + display : std::string()));
  }
  // Must come after the init, since the default settings object needs an open display.
  keep_light(gtk_settings_get_default());

  auto scope = std::make_shared<MediaScope>();
  auto media = MediaServer::start(scope);
  if (!media) return fail("Zandrik Dazo не запустился: " + media.error());
  std::unique_ptr<MediaServer> server = std::move(media).value();

  bool automation = switched_on(kAutomationVariable);
  WebKitWebContext* web = webkit_web_context_get_default();
  // Needs the server's origin, so the server starts first; the scheme must be registered before
  // the page is loaded.
  register_app_scheme(web, *context.assets, server->origin());

  const config::WindowConfig& cfg = context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), std::string(cfg.title).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), cfg.width, cfg.height);
  gtk_window_set_resizable(GTK_WINDOW(window), cfg.resizable);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  // The mask makes GTK read only the two minimum fields; the zeros elsewhere in the struct are
  // ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(GTK_WINDOW(window), context.icon_png);
  // No close handler of the program's own: the process ends with the window,
  // cutting off whatever still runs, as a recording's files allow.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     std::fflush(nullptr);
                     std::_Exit(0);
                   }),
                   nullptr);

  WebKitWebView* view = make_page_view(web, *server, automation);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // When the page closes itself, the window is destroyed, which leads into the destroy handler
  // above and ends the process.
  g_signal_connect(
      view, "close",
      G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }), window);
  // Resetting the zoom raises the same signal again, and the comparison stops the loop: 1.2 is set
  // to 1.0, the second call sees 1.0 and does nothing.
  if (!cfg.page_zoom) {
    g_signal_connect(view, "notify::zoom-level", G_CALLBACK(+[](GObject* v, GParamSpec*, gpointer) {
                       if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(v)) != 1.0)
                         webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(v), 1.0);
                     }),
                     nullptr);
  }
  if (automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), view);
  }

  auto queue = MainQueue::create();
  auto app = std::make_shared<WindowApp>(queue, scope);
  auto* bridge = new PageBridge(view, GTK_WINDOW(window), queue);  // lives until exit
  app->attach(bridge);
  if (switched_on(kStartupMarkVariable)) {
    bridge->on_first_answer([] {
      std::fprintf(stderr, "%s\n", kStartupMarkLine);
      std::fflush(stderr);
    });
  }
  if (cfg.file_drops) {
    take_file_drops(view, [app](std::string payload) {
      (void)app->emit_event(kDropEvent, std::move(payload));
    });
  }
  // One opener serves both the navigation guard and the app's services.
  auto shell = std::make_shared<XdgShellOpener>();
  guard_navigation(view, shell);
  ask_page_questions(view, GTK_WINDOW(window));

  // The set-up step: the window exists, the page is not loaded yet, so no
  // call can come before the state.
  auto folders = resolve_folders(Environment::from_process());
  if (!folders)
    return fail("Failed to setup app: error encountered during setup hook: " + folders.error());
  Services services;
  if (switched_on(kMemoryKeysVariable)) {
    services.keys = std::make_shared<MemoryKeyStore>();
  } else {
    services.keys = std::make_shared<OsKeyStore>();
  }
  services.shell = shell;
  services.capture = std::make_shared<PulseCapture>();
  auto state = setup_state(app, *folders, std::move(services));
  bridge->serve(std::move(state), app);

  std::string page = std::string(kAppOrigin) + "/" + std::string(cfg.page);
  webkit_web_view_load_uri(view, page.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  // Blocks here; closing the window exits with status 0 from inside this loop, without reaching
  // the return.
  gtk_main();
  return 0;
}

}  // namespace dazo
