/*
 * Answers requests for the embedded page: serve_asset turns a URL path into a table key, tries
 * fallbacks, decompresses the entry found and names its content type. HTML then goes through
 * config::apply_policy, so each request draws new nonces and gets a matching policy. The
 * decompressed body is not kept between requests.
 */
#include "config/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>

#include "base/c_handle.h"
#include "core/text.h"

namespace dazo {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Binary search, so it relies on the table's byte order by key. lower_bound stops at the first key
// not less than the one wanted, hence the equality test before an entry is returned.
const AssetEntry* find(const AssetTable& table, std::string_view key) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == table.entries.end() || it->key != key) return nullptr;
  return &*it;
}

}  // namespace

std::string_view asset_content_type(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  // Module scripts are refused under any type but a script one.
  static constexpr Type kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},     {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".ico", "image/x-icon"}, {".json", "application/json"},
  };
  // The comparison is case-sensitive and includes the dot: "app.JS" gets the generic type below.
  for (const auto& t : kTypes) {
    if (ends_with(key, t.extension)) return t.type;
  }
  return "application/octet-stream";
}

// An entry does not record its decompressed size, so the output grows by up to 64 KiB a round. The
// handle releases the decoder on every return.
Result<std::string, std::string> brotli_decompress(std::span<const unsigned char> data) {
  CHandle<BrotliDecoderState, BrotliDecoderDestroyInstance> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return err(std::string("no memory for the decoder"));
  std::string out;
  const std::uint8_t* next_in = data.data();
  std::size_t available_in = data.size();
  char buffer[64 * 1024];
  for (;;) {
    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
    std::size_t available_out = sizeof buffer;
    auto r = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(buffer, sizeof buffer - available_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The first call was already given the whole entry, so a wish for more input means the data
    // ends early.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return err(std::string("entry is cut short"));
    return err(std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder.get()))));
  }
}

Result<ServedAsset, std::string> serve_asset(const AssetTable& table, std::string_view url_path,
                                             const std::vector<config::Directive>& directives) {
  std::string_view raw = url_path;
  // Done before decoding, so just a literal slash is dropped. "/" becomes empty here and turns
  // into "index.html" below.
  if (ends_with(raw, "/")) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) path = "index.html";
  if (path.front() == '/') path.erase(0, 1);

  // "/notes" tries "/notes", "/notes.html", "/notes/index.html" and then "/index.html". The last
  // makes an unknown path answer with the start page, so the error below needs a table without
  // "/index.html".
  const AssetEntry* entry = nullptr;
  for (const std::string& candidate :
       {path, path + ".html", path + "/index.html", std::string("index.html")}) {
    entry = find(table, "/" + candidate);
    if (entry != nullptr) break;
  }
  if (entry == nullptr) return err("asset not found: " + path);

  auto body = brotli_decompress(entry->brotli);
  if (!body) return err(std::string(entry->key) + ": " + body.error());

  ServedAsset served;
  served.key = std::string(entry->key);
  // Typed by the entry that answered, not by the path asked for: "/notes" served from
  // "/index.html" is still HTML and gets a policy.
  served.content_type = std::string(asset_content_type(entry->key));
  if (served.content_type == "text/html") {
    std::vector<std::string> hashes(table.script_hashes.begin(), table.script_hashes.end());
    auto policed = config::apply_policy(directives, std::move(body).value(), hashes);
    served.body = std::move(policed.document);
    served.policy = std::move(policed.policy);
  } else {
    served.body = std::move(body).value();
  }
  return served;
}

}  // namespace dazo
