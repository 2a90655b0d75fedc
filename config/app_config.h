// What the program is and how its window looks, fixed at build time. The
// window on each platform reads these values; nothing here knows a toolkit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dazo::config {

struct Identity {
  std::string_view product_name = "Zandrik Dazo";
  std::string_view version = "1.5.0";
  std::string_view identifier = "org.zandrik.dazo";
  std::string_view package_name = "zandrik-meet";
  std::string_view description = "Zandrik Dazo — запись, расшифровка и разбор встреч Zoom";
};

struct WindowConfig {
  std::string_view label = "main";
  std::string_view title = "Zandrik Dazo";
  std::string_view page = "index.html";  // inside the application's own protocol
  int width = 1100;                      // inner size, logical pixels
  int height = 760;
  int min_width = 760;
  int min_height = 520;
  bool resizable = true;
  bool light_theme = true;  // whatever the desktop's theme
  bool page_zoom = false;   // by keyboard, wheel or gesture
  bool file_drops = true;   // dropped files go to the page as paths
};

inline constexpr Identity kIdentity{};
inline constexpr WindowConfig kMainWindow{};

// One directive of the content security policy: its name and its sources.
struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

// The configured policy: five directives. The last one lets the page's
// audio come from the media server, whose origin is known only once it
// listens ("http://127.0.0.1:PORT").
std::vector<Directive> policy_directives(std::string_view media_origin);

// The document with every script and style nonce placeholder replaced by a
// fresh random number, and the policy header to send with it: the
// directives plus 'self', the nonces and the hashes in script-src (and
// style-src for style nonces), when there are any.
struct PolicedDocument {
  std::string document;
  std::string policy;
};
PolicedDocument apply_policy(std::vector<Directive> directives, std::string document,
                             const std::vector<std::string>& script_hashes);

inline constexpr std::string_view kScriptNoncePlaceholder = "__DAZO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__DAZO_STYLE_NONCE__";

// "'sha256-<Base64 of the SHA-256 digest>'" as the policy standard writes a
// hash source.
std::string hash_source(std::string_view sha256_digest);

}  // namespace dazo::config
