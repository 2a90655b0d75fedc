// The stored OpenRouter key as the commands use it, and the bodies of the
// three key commands. The command layer reads the arguments, runs these and
// writes the reply (`serialize_key_info` for a `KeyInfo`, null for none); an
// error is the text to reply, unchanged.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "app/keys/key_store.h"
#include "app/openrouter/openrouter_client.h"
#include "base/result.h"

namespace dazo {

// The stored key unchanged, or "Не подключён ИИ: …" when none is stored, or the
// credential store's failure text. Sends nothing.
Result<std::string, std::string> require_key(KeyStore& keys);

// The settings view's form of a key: more than 12 characters show the first 8,
// "…" and the last 4; a shorter key one "•" per character.
std::string mask_key(std::string_view key);

// Trims the key, refuses a blank one, checks it with OpenRouter (a key holding
// a control character fails that check before anything is sent) and only
// then stores it. `config` is for tests
// (timeouts); the base address still follows the environment.
Result<KeyInfo, std::string> set_openrouter_key(KeyStore& keys, std::string_view key,
                                                const OpenRouterConfig& config = {},
                                                std::stop_token stop = {});

Result<KeyInfo, std::string> check_openrouter_key(KeyStore& keys,
                                                  const OpenRouterConfig& config = {},
                                                  std::stop_token stop = {});

// Success also when no key was stored.
Result<void, std::string> delete_openrouter_key(KeyStore& keys);

}  // namespace dazo
