// The configuration record the window is built from: built once at start-up
// and read-only afterwards.
#pragma once

#include <span>

#include "config/app_config.h"
#include "config/embedded_assets.h"

namespace dazo::config {

struct AppContext {
  Identity identity;
  WindowConfig window;
  const AssetTable* assets = nullptr;
  std::span<const unsigned char> icon_png;  // empty: the window has no icon of its own
};

inline AppContext make_context(const AssetTable& assets) {
  return {kIdentity, kMainWindow, &assets, window_icon_png()};
}

}  // namespace dazo::config
