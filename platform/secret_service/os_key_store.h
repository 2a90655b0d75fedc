// The key store on the desktop's Secret Service (libsecret): one item per
// secret with the attributes service "org.zandrik.dazo" and the user name.
#pragma once

#include "app/keys/key_store.h"

namespace dazo {

// Holds no handle: each operation talks to the Secret Service and is done.
// An entry that exists but cannot be read (its collection stays locked, its
// secret is no UTF-8 text) is a failure, never "no entry".
class OsKeyStore final : public KeyStore {
 public:
  Result<std::optional<std::string>, SettingsError> get(std::string_view user) override;
  Result<void, SettingsError> set(std::string_view user, std::string_view secret) override;
  Result<void, SettingsError> remove(std::string_view user) override;
};

}  // namespace dazo
