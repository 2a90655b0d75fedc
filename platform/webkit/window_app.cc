/*
 * Carries events to the page and builds the web view that shows it. An event goes from the
 * caller's thread through the main queue to the bridge, whose script the view injects before the
 * page's own scripts run.
 */
#include "platform/webkit/window_app.h"

namespace dazo {

Result<void, std::string> WindowApp::deliver(std::string_view name, std::string payload_json) {
  PageBridge* bridge = bridge_.load();
  if (bridge == nullptr) return err(std::string("the window is not ready"));
  // `name` is only a view of the caller's text, so the task takes a copy. Success means that the
  // event was queued, not that the page has seen it.
  queue_->post([bridge, name = std::string(name), payload = std::move(payload_json)] {
    bridge->emit(name, payload);
  });
  return {};
}

WebKitWebView* make_page_view(WebKitWebContext* context, const MediaServer& media,
                              bool automation) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"dazo://app/*", nullptr};
  std::string script = bridge_script(media.file_url(""));
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  // Test runs read the page's console in their logs.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automation, nullptr));
  // The view holds its own references to both objects, so ours are dropped here.
  g_object_unref(content);
  g_object_unref(settings);
  return view;
}

}  // namespace dazo
