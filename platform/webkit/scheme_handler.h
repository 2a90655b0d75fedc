// The application's own protocol, "dazo://app/...", answered from the
// embedded asset table, with the content security policy on HTML.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "config/embedded_assets.h"

namespace dazo {

// Registers the scheme on the context (once per process); the policy's
// media-src names `media_origin`. The table must outlive the process's
// requests (it is static data).
void register_app_scheme(WebKitWebContext* context, const AssetTable& table,
                         std::string media_origin);

}  // namespace dazo
