// The credential-store interface that holds the OpenRouter key. The key lives
// only there: every use reads it afresh and nothing keeps a copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/store/settings.h"
#include "base/result.h"

namespace dazo {

// Every entry of the system is stored under this service and a user name.
inline constexpr std::string_view kKeyService = "org.zandrik.dazo";
inline constexpr std::string_view kOpenRouterUser = "openrouter";

// Any thread may call; failures are `SettingsError` `Credentials` carrying the
// store's own text.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The secret exactly as stored, or none when there is no entry.
  virtual Result<std::optional<std::string>, SettingsError> get(std::string_view user) = 0;
  // Creates the entry or replaces its secret.
  virtual Result<void, SettingsError> set(std::string_view user, std::string_view secret) = 0;
  // A missing entry counts as success. (`delete` is a C++ keyword.)
  virtual Result<void, SettingsError> remove(std::string_view user) = 0;
};

}  // namespace dazo
