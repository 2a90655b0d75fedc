/*
 * Keeps the toolkit on its light look, whatever the environment or desktop asks for.
 * keep_light_before_init must run before GTK starts, which reads GTK_THEME then; keep_light works
 * on the settings afterwards and repeats the correction at each change of theme.
 */
#include "platform/webkit/light_theme.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/webkit/glib_handles.h"

namespace dazo {
namespace {

// Case is ignored: with "-", "Adwaita-Dark" matches, while "dark" alone is too short.
bool ends_with_dark(std::string_view name, std::string_view separator) {
  std::string suffix = std::string(separator) + "dark";
  if (name.size() < suffix.size()) return false;
  return g_ascii_strcasecmp(std::string(name.substr(name.size() - suffix.size())).c_str(),
                            suffix.c_str()) == 0;
}

void make_light(GtkSettings* settings) {
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name,
               nullptr);
  GCharPtr owned(name);
  // Set only what is dark: each change notifies again.
  if (dark) g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  if (name != nullptr && ends_with_dark(name, "-")) {
    // Five is the length of "-dark": "Adwaita-dark" has 12 characters and keeps 7, "Adwaita".
    std::string light(name, std::strlen(name) - 5);
    g_object_set(settings, "gtk-theme-name", light.c_str(), nullptr);
  }
}

}  // namespace

void keep_light_before_init() {
  if (const char* theme = std::getenv("GTK_THEME"); theme && ends_with_dark(theme, ":")) {
    // Copied first, because theme points into the environment that setenv changes.
    std::string light(theme, std::strlen(theme) - 5);
    setenv("GTK_THEME", light.c_str(), 1);
  }
}

void keep_light(GtkSettings* settings) {
  if (settings == nullptr) return;
  make_light(settings);
  // Setting a property in here calls it again; that ends once nothing dark is left.
  auto again = +[](GtkSettings* s, GParamSpec*, gpointer) { make_light(s); };
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(again), nullptr);
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(again),
                   nullptr);
}

}  // namespace dazo
