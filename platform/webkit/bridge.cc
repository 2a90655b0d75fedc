/*
 * Carries calls from the page's script into the program, and answers and events back. on_message
 * wraps the pending reply in a respond callback and gives the text to handle, which parses it,
 * refuses pages that are not the application's, serves subscriptions and the open dialog itself
 * and passes the rest to the dispatcher. An answer may come later and is sent from a task on the
 * main queue. listen and unlisten change listeners_, emit reads it and a newly committed page
 * empties it. Dispatcher commands are refused until serve has supplied the state.
 */
#include "platform/webkit/bridge.h"

#include <span>

#include "core/text.h"
#include "platform/webkit/dialogs.h"
#include "platform/webkit/glib_handles.h"
#include "platform/webkit/navigation.h"

namespace dazo {

// bridge_script.js, embedded at build time.
std::span<const unsigned char> bridge_script_template();

namespace {

constexpr std::string_view kMediaPlaceholder = "@MEDIA_PREFIX@";
// Every command of the framework's own is named "plugin:<plugin>|<command>".
constexpr std::string_view kFrameworkPrefix = "plugin:";

// What reaches the page's script engine must be UTF-8; a file name need not
// be. JSON's own characters are ASCII, so the text stays the same JSON.
std::string page_text(std::string text) {
  if (is_valid_utf8(text)) return text;
  return utf8_lossy(text);
}

// A reply the page still waits for; the boxed reply and the script context
// it answers into are kept until it is sent.
struct PendingReply {
  // Takes its own reference to both objects, because the signal lends them only for the call and
  // the answer may come after it has returned.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() { webkit_script_message_reply_unref(reply); }
  // A copy would release the boxed reply twice.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  WebKitScriptMessageReply* reply;
  GObjectPtr<JSCContext> context;

  void send(const std::string& envelope) {
    GObjectPtr<JSCValue> value(jsc_value_new_string(context.get(), page_text(envelope).c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }
};

}  // namespace

std::string acl_refusal(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string unserved_refusal(std::string_view name) {
  if (name.starts_with(kFrameworkPrefix)) return acl_refusal(name);
  return not_found_text(name);
}

std::string bridge_script(std::string_view media_prefix) {
  auto bytes = bridge_script_template();
  std::string script(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Only the first placeholder is replaced; without one the script is returned unchanged.
  if (auto at = script.find(kMediaPlaceholder); at != std::string::npos)
    script.replace(at, kMediaPlaceholder.size(), media_prefix);
  return script;
}

Result<BridgeRequest, std::string> read_bridge_request(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return err(std::move(value).error());
  const json::Value* cmd = value->find("cmd");
  if (value->kind != json::Value::Kind::Object || cmd == nullptr ||
      cmd->kind != json::Value::Kind::String) {
    return err(json::invalid_type(*value, "a call {\"cmd\", \"args\"}"));
  }
  // Missing and null args both become {}, so {"cmd":"x"} and {"cmd":"x","args":null} read the
  // same.
  BridgeRequest request{cmd->string, json::Value::object()};
  if (const json::Value* args = value->find("args"); args != nullptr && !args->is_null())
    request.args = *args;
  return request;
}

// A successful answer is JSON already and goes in as it stands; an error is plain text and gets
// quoted. The answer 7 gives {"ok":7}, the error no gives {"err":"no"}.
std::string reply_envelope(const Answer& answer) {
  if (answer) return "{\"ok\":" + answer.value() + "}";
  return "{\"err\":" + json::quote(answer.error()) + "}";
}

PageBridge::PageBridge(WebKitWebView* view, GtkWindow* window, std::shared_ptr<MainQueue> queue)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))), window_(window), queue_(std::move(queue)) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  // Connected before the handler is registered, so that no message can arrive while nothing is
  // there to receive it.
  g_signal_connect(content, "script-message-with-reply-received::dazo", G_CALLBACK(on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kMessageHandler).c_str(), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

PageBridge::~PageBridge() {
  *alive_ = false;
  // The signals carry a bare pointer to this object, so they are disconnected while view_ still
  // keeps the web view and its content manager alive.
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
}

void PageBridge::serve(std::shared_ptr<AppState> state, App app) {
  state_ = std::move(state);
  app_ = std::move(app);
}

// Waits for the commit, because a load that has merely started can still fail and leave the old
// page in place with its listeners.
void PageBridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document: the old page's callbacks are gone with it.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageBridge*>(self)->listeners_.clear();
}

gboolean PageBridge::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<PageBridge*>(data);
  // Shared because std::function needs copyable captures; the last copy of respond to go releases
  // the reply.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  std::weak_ptr<bool> alive = self->alive_;
  auto respond = [self, pending, alive](Answer answer) {
    std::string envelope = reply_envelope(answer);
    self->queue_->post([self, pending, alive, envelope = std::move(envelope)] {
      if (alive.expired() || !*alive.lock()) return;
      pending->send(envelope);
      // The exchange empties the hook before it runs, so it cannot run twice. A refusal counts as
      // a first answer too.
      if (self->first_answer_) std::exchange(self->first_answer_, nullptr)();
    });
  };

  // The handler stays reachable from whatever the view shows; only the
  // application's own pages may call.
  if (!jsc_value_is_string(value)) {
    respond(err(json::invalid_type(json::Value::null(), "a call {\"cmd\", \"args\"}")));
    return TRUE;
  }
  GCharPtr text(jsc_value_to_string(value));
  const char* uri = webkit_web_view_get_uri(self->view_);
  // A view without an address counts as a foreign page.
  self->handle(text.get(), uri != nullptr && is_app_uri(uri), respond);
  return TRUE;
}

void PageBridge::handle(const std::string& text, bool own_page,
                        const std::function<void(Answer)>& respond) {
  auto request = read_bridge_request(text);
  if (!request) return respond(err(std::move(request).error()));
  const std::string& cmd = request->cmd;
  // Tested before any command name, so a foreign page gets the same refusal whether or not the
  // command exists.
  if (!own_page) return respond(err(acl_refusal(cmd)));
  if (cmd == kListen) return respond(listen(request->args));
  if (cmd == kUnlisten) return respond(unlisten(request->args));
  if (cmd == kDialogOpen) {
    auto options = read_dialog_options(request->args);
    if (!options)
      return respond(err("invalid args `options` for command `" + cmd + "`: " + options.error()));
    // The callback runs after this call has returned, so it holds its own copy of respond; the
    // page's promise stays pending while the dialog is open.
    open_file_dialog(window_, *options, [respond](std::string json) { respond(std::move(json)); });
    return;
  }
  if (!state_) return respond(err(acl_refusal(cmd)));
  Call call{cmd, std::move(request->args), app_, respond};
  // Only args was moved out of the request, so cmd is still whole for the refusal.
  if (dispatch_command(state_, std::move(call)) == Dispatch::NotHandled)
    respond(err(unserved_refusal(cmd)));
}

Answer PageBridge::listen(const json::Value& args) {
  Payload payload = args;
  Args read(payload, kListen);
  auto event = read.string("event");
  if (!event) return err(std::move(event).error());
  if (event->empty() || !AppHandle::is_event_name(*event))
    return err("invalid event name `" + *event + "`");
  auto callback = read.unsigned_number("handler");
  if (!callback) return err(std::move(callback).error());
  // Ids do not restart when a page load clears the listeners: after 1 and 2 the next page begins
  // at 3, so an old id cannot match a new listener.
  std::uint64_t id = next_listener_++;
  listeners_[*event].push_back({id, *callback});
  return std::to_string(id);
}

Answer PageBridge::unlisten(const json::Value& args) {
  Payload payload = args;
  Args read(payload, kUnlisten);
  auto event = read.string("event");
  if (!event) return err(std::move(event).error());
  auto id = read.unsigned_number("eventId");
  if (!id) return err(std::move(id).error());
  if (auto it = listeners_.find(*event); it != listeners_.end()) {
    // An unknown event or id removes nothing and is still answered with null.
    std::erase_if(it->second, [&](const Listener& l) { return l.id == *id; });
    if (it->second.empty()) listeners_.erase(it);
  }
  return std::string("null");
}

void PageBridge::emit(std::string_view name, const std::string& payload_json) {
  // The web view may be touched from the main thread only.
  g_return_if_fail(g_main_context_is_owner(g_main_context_default()));
  auto it = listeners_.find(name);
  if (it == listeners_.end()) return;
  std::string targets = "[";
  for (const auto& l : it->second) {
    if (targets.size() > 1) targets += ",";
    targets += "[" + std::to_string(l.id) + "," + std::to_string(l.callback) + "]";
  }
  targets += "]";
  // The payload goes in unquoted and must be valid JSON. Listeners (1,10) and (2,11) of "x" with
  // payload {"a":1} give __deliver([[1,10],[2,11]],"x",{"a":1}). The leading test makes the call
  // do nothing in a document without the bridge script.
  std::string script = page_text("window.__DAZO__&&window.__DAZO__.__deliver(" + targets + "," +
                                 json::quote(name) + "," + payload_json + ");");
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace dazo
