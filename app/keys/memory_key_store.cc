/*
 * Keeps secrets in a map under one mutex. Each operation looks at the failure text before the map,
 * so a simulated failure changes no entry, and the entries are readable again once fail_with is
 * given nothing.
 */
#include "app/keys/memory_key_store.h"

namespace dazo {

Result<std::optional<std::string>, SettingsError> MemoryKeyStore::get(std::string_view user) {
  std::lock_guard lock(mutex_);
  if (failure_) return err(SettingsError::credentials(*failure_));
  auto it = entries_.find(user);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void, SettingsError> MemoryKeyStore::set(std::string_view user, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (failure_) return err(SettingsError::credentials(*failure_));
  entries_.insert_or_assign(std::string(user), std::string(secret));
  return {};
}

Result<void, SettingsError> MemoryKeyStore::remove(std::string_view user) {
  std::lock_guard lock(mutex_);
  if (failure_) return err(SettingsError::credentials(*failure_));
  // Erasing by iterator lets the lookup use the string_view directly, and an absent user falls
  // through to success.
  if (auto it = entries_.find(user); it != entries_.end()) entries_.erase(it);
  return {};
}

void MemoryKeyStore::fail_with(std::optional<std::string> store_text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(store_text);
}

}  // namespace dazo
