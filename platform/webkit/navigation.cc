/*
 * Confines a WebKit view to the app's own pages. guard_navigation hooks two signals: one handler
 * rules on navigations and main-page responses, the other prunes the context menu. For a
 * navigation, the URI and whether the user really clicked a link go to judge_navigation, whose
 * verdict is allow, refuse or open outside; the last hands the URI to the shell on a separate
 * thread. In the policy handler FALSE leaves the decision to WebKit, while TRUE means it was
 * settled here.
 */
#include "platform/webkit/navigation.h"

#include <cctype>
#include <string>
#include <thread>

namespace dazo {
namespace {

std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme;
  for (char c : uri.substr(0, colon))
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

struct GuardData {
  std::shared_ptr<ShellOpener> shell;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The page's own script or font shown as text in place of the page
    // would leave the window with no way back: only a document replaces it.
    auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(answer)) return FALSE;
    const char* mime =
        webkit_uri_response_get_mime_type(webkit_response_policy_decision_get_response(answer));
    // A missing MIME type counts as not a document, so that response is ignored too.
    if (mime != nullptr && std::string_view(mime) == "text/html") return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Both remaining decision types, navigation and new window, carry a navigation decision, so the
  // cast holds for either.
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // The gesture is required as well as the type, so a link activated by script alone does not
  // launch an outside program.
  bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      webkit_navigation_action_is_user_gesture(action);
  switch (judge_navigation(uri, clicked)) {
    case Navigation::Allow:
      if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // The one window stays the only one.
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    case Navigation::OpenOutside: {
      auto* guard = static_cast<GuardData*>(data);
      if (guard->shell) open_outside(guard->shell, uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case Navigation::Refuse:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

// A deny list: stock actions not named here stay in the menu, including ones a newer WebKit may
// add.
bool kept_in_context_menu(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_VIDEO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_AUDIO_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      return false;
    default:
      return true;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // Removing an item changes the menu's own list, so the loop walks a shallow copy.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  bool after_item = false;  // no separator first or twice in a row
  for (GList* i = items; i != nullptr; i = i->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(i->data);
    // Copy, separator, Reload, separator: Reload goes and leaves after_item false, so the second
    // separator goes too.
    bool keep = webkit_context_menu_item_is_separator(item)
                    ? after_item
                    : kept_in_context_menu(webkit_context_menu_item_get_stock_action(item));
    if (!keep) {
      webkit_context_menu_remove(menu, item);
      continue;
    }
    after_item = !webkit_context_menu_item_is_separator(item);
  }
  g_list_free(items);
  guint count = webkit_context_menu_get_n_items(menu);
  // The loop can leave one separator at the end, never two, so a single removal is enough.
  if (count > 0) {
    WebKitContextMenuItem* last = webkit_context_menu_get_item_at_position(menu, count - 1);
    if (webkit_context_menu_item_is_separator(last)) webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: nothing to show
}

}  // namespace

bool is_app_uri(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  // The prefix alone would also match a longer host or port that merely begins with the same text;
  // the origin must end here.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Navigation judge_navigation(std::string_view uri, bool link_clicked) {
  if (is_app_uri(uri)) return Navigation::Allow;
  std::string scheme = scheme_of(uri);
  if (link_clicked && (scheme == "http" || scheme == "https" || scheme == "mailto"))
    return Navigation::OpenOutside;
  return Navigation::Refuse;
}

// Detached so that a slow open cannot stall the caller. The thread owns its shell reference and
// string, and a failure goes unreported.
void open_outside(std::shared_ptr<ShellOpener> shell, std::string uri) {
  std::thread([shell = std::move(shell), uri = std::move(uri)] {
    (void)shell->open_uri(uri);
  }).detach();
}

void guard_navigation(WebKitWebView* view, std::shared_ptr<ShellOpener> shell) {
  auto* data = new GuardData{std::move(shell)};
  // The destroy callback frees the data, and its shell reference, once the handler is disconnected
  // or the view is gone.
  g_signal_connect_data(
      view, "decide-policy", G_CALLBACK(on_decide_policy), data,
      [](gpointer d, GClosure*) { delete static_cast<GuardData*>(d); }, GConnectFlags(0));
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace dazo
