// The page, compiled into the executable: one Brotli-compressed entry per
// file of the front end's build folder, keyed by its path in the
// application's protocol ("/index.html"), with the hash source of every
// script file. tools/embed_assets writes the table at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/app_config.h"

namespace dazo {

struct AssetEntry {
  std::string_view key;
  std::span<const unsigned char> brotli;
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by key
  std::span<const std::string_view> script_hashes;
};

// The page of this build (the generated table).
const AssetTable& page_assets();

// The window icon of this build: PNG bytes.
std::span<const unsigned char> window_icon_png();

struct ServedAsset {
  std::string key;  // the entry that answered
  std::string content_type;
  std::string body;
  std::optional<std::string> policy;  // the Content-Security-Policy header, HTML only
};

// Answers one request of the page's own protocol by its path (as in the URL,
// percent-encoded): the path without one trailing "/", decoded, empty meaning
// "index.html", without one leading "/"; then that key, the key plus ".html",
// plus "/index.html", and finally "index.html". Fails when none is in the
// table or the entry does not decompress.
Result<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view url_path,
                                             const std::vector<config::Directive>& directives);

// The content type the page's protocol gives a file, by its extension.
std::string_view asset_content_type(std::string_view key);

// Brotli's decompression of one entry.
Result<std::string, std::string> brotli_decompress(std::span<const unsigned char> data);

}  // namespace dazo
