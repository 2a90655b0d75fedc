/*
 * Reads, checks, stores, masks and deletes the one secret kept under kOpenRouterUser. Setting a
 * key runs trim, then the request to OpenRouter, then the store, while checking takes the stored
 * key through require_key and sends the same request. Store and request failures both become
 * display text here.
 */
#include "app/keys/key_commands.h"

#include "core/text.h"

namespace dazo {

namespace {

// Equals head plus tail (8 + 4), so the shown parts cannot overlap and a key of 13 characters
// still hides one.
constexpr std::size_t kMaskAbove = 12;
constexpr std::size_t kMaskHead = 8;
constexpr std::size_t kMaskTail = 4;

}  // namespace

Result<std::string, std::string> require_key(KeyStore& keys) {
  auto stored = keys.get(kOpenRouterUser);
  // Two separate misses: the store failed, or it answered that there is no entry. Past both tests
  // the double dereference below is valid.
  if (!stored) return err(display_text(stored.error()));
  if (!*stored) return err(std::string("Не подключён ИИ: добавь ключ OpenRouter в настройках"));
  return std::move(**stored);
}

std::string mask_key(std::string_view key) {
  const std::size_t chars = count_chars(key);
  if (chars > kMaskAbove) {
    std::string_view head = first_chars(key, kMaskHead);
    // Skips all but the last 4 characters, measured in bytes: for 20 characters, the byte size of
    // the first 16. A multi-byte character is thus not split.
    std::string_view tail = key.substr(first_chars(key, chars - kMaskTail).size());
    return std::string(head) + "…" + std::string(tail);
  }
  std::string out;
  for (std::size_t i = 0; i < chars; ++i) out += "•";
  return out;
}

Result<KeyInfo, std::string> set_openrouter_key(KeyStore& keys, std::string_view key,
                                                const OpenRouterConfig& config,
                                                std::stop_token stop) {
  const std::string_view clean = trim(key);
  if (clean.empty()) return err(std::string("Вставь ключ OpenRouter"));
  // A line break inside a pasted key would reach the Authorization header.
  // The client refuses such a key as a send failure before anything leaves,
  // so the user sees the same text as for any other key the request cannot carry.
  const OpenRouterClient client = new_openrouter_client(std::string(clean), config);
  auto info = fetch_key_info(client, std::move(stop));
  if (!info) return err(info.error().display_text());
  // Reached only after the check succeeded, so a refused key leaves the previously stored one in
  // place.
  if (auto stored = keys.set(kOpenRouterUser, clean); !stored) {
    return err(display_text(stored.error()));
  }
  return std::move(info).value();
}

Result<KeyInfo, std::string> check_openrouter_key(KeyStore& keys, const OpenRouterConfig& config,
                                                  std::stop_token stop) {
  auto key = require_key(keys);
  if (!key) return err(std::move(key).error());
  const OpenRouterClient client = new_openrouter_client(std::move(key).value(), config);
  auto info = fetch_key_info(client, std::move(stop));
  if (!info) return err(info.error().display_text());
  return std::move(info).value();
}

Result<void, std::string> delete_openrouter_key(KeyStore& keys) {
  if (auto removed = keys.remove(kOpenRouterUser); !removed) {
    return err(display_text(removed.error()));
  }
  return {};
}

}  // namespace dazo
