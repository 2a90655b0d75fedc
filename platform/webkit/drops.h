// Files dropped on the window: the web view never loads them; the page gets
// their absolute paths, once per drop, as the event "window://drag-drop"
// {"paths": [...]}. Nothing is sent for entering, moving over or leaving.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace dazo {

inline constexpr std::string_view kDropEvent = "window://drag-drop";

// The local paths of a text/uri-list, in order; other URIs are skipped.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris);

// The event's payload: {"paths": [...]}.
std::string drop_payload(const std::vector<std::string>& paths);

// Takes over the view's file drops; `deliver` gets the payload of each drop.
void take_file_drops(WebKitWebView* view, std::function<void(std::string payload)> deliver);

}  // namespace dazo
