// The window never leaves the application's own pages: a link the user
// clicks to the web or to mail opens in the system's handler instead, and
// every other navigation away is refused.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/lib/shell_opener.h"

namespace dazo {

inline constexpr std::string_view kAppOrigin = "dazo://app";
inline constexpr std::string_view kAppScheme = "dazo";

enum class Navigation { Allow, OpenOutside, Refuse };

// A navigation of the window to `uri`; `link_clicked` when the user clicked
// a link (not a script, a form, a reload or a drop).
Navigation judge_navigation(std::string_view uri, bool link_clicked);

// Whether the URI is one of the application's own pages.
bool is_app_uri(std::string_view uri);

// Hands the address to the system's handler on a thread of its own: the
// opener may wait seconds for a browser that runs in the foreground, and the
// window must not freeze meanwhile. Returns at once.
void open_outside(std::shared_ptr<ShellOpener> shell, std::string uri);

// Connects the guard to the view ("decide-policy"), and trims the view's
// context menu of what would navigate, download, open a window or copy a
// media address (it holds the media server's token): editing and copying
// stay, and a menu left empty is not shown.
void guard_navigation(WebKitWebView* view, std::shared_ptr<ShellOpener> shell);

}  // namespace dazo
