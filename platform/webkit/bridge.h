// The native side of the page bridge: one script message handler with reply
// carries every call of the page ({"cmd", "args"} as JSON text). The core's
// commands go to the dispatcher; the framework's event subscription and the
// open dialog are served here; any other framework name is refused with the
// text of the permission check, and any other name is no command. Events go to the page's listeners
// on the main thread, in the order they were emitted.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.h"
#include "base/result.h"
#include "core/json.h"
#include "platform/webkit/main_queue.h"

namespace dazo {

inline constexpr std::string_view kMessageHandler = "dazo";

// The framework commands the page may call; everything else of the
// framework is outside its grant.
inline constexpr std::string_view kListen = "plugin:event|listen";
inline constexpr std::string_view kUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kDialogOpen = "plugin:dialog|open";

// "Command {name} not allowed by ACL".
std::string acl_refusal(std::string_view name);

// The answer to a call of the program's own page that nothing serves: a
// framework name ("plugin:...") is outside the grant; any other name is no
// command ("Command {name} not found").
std::string unserved_refusal(std::string_view name);

// The user script that defines window.__DAZO__; media_prefix is the media
// server's "http://127.0.0.1:PORT/TOKEN/".
std::string bridge_script(std::string_view media_prefix);

struct BridgeRequest {
  std::string cmd;
  json::Value args;  // an object; {} when the page sent none
};
Result<BridgeRequest, std::string> read_bridge_request(std::string_view text);

// What the page's promise receives: {"ok": reply} or {"err": text}.
std::string reply_envelope(const Answer& answer);

class PageBridge {
 public:
  PageBridge(WebKitWebView* view, GtkWindow* window, std::shared_ptr<MainQueue> queue);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Until the state exists no call is served (the page is not loaded yet).
  void serve(std::shared_ptr<AppState> state, App app);

  // Main thread: the event to every listener of its name, in order.
  void emit(std::string_view name, const std::string& payload_json);

  // Called once, on the main thread, after the first reply left.
  void on_first_answer(std::function<void()> hook) { first_answer_ = std::move(hook); }

 private:
  struct Listener {
    std::uint64_t id;
    std::uint64_t callback;
  };
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  void handle(const std::string& text, bool own_page, const std::function<void(Answer)>& respond);
  Answer listen(const json::Value& args);
  Answer unlisten(const json::Value& args);

  WebKitWebView* view_;  // a reference of its own
  GtkWindow* window_;
  std::shared_ptr<MainQueue> queue_;
  std::shared_ptr<AppState> state_;
  App app_;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
  std::uint64_t next_listener_ = 1;
  std::function<void()> first_answer_;
  // Replies still due hold this; it goes false when the bridge goes away.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace dazo
