// A key store held in memory: for tests and for the driver's --memory-keys.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/keys/key_store.h"

namespace dazo {

class MemoryKeyStore final : public KeyStore {
 public:
  Result<std::optional<std::string>, SettingsError> get(std::string_view user) override;
  Result<void, SettingsError> set(std::string_view user, std::string_view secret) override;
  Result<void, SettingsError> remove(std::string_view user) override;

  // While set, every operation fails with `Credentials` carrying this text:
  // lets tests see how callers report a broken credential store.
  void fail_with(std::optional<std::string> store_text);

 private:
  std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<std::string> failure_;
};

}  // namespace dazo
