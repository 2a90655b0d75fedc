#include "platform/secret_service/os_key_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "base/c_handle.h"
#include "core/text.h"

namespace dazo {

namespace {

// SECRET_SCHEMA_DONT_MATCH_NAME: an entry written by another client with the
// same two attributes (say, secret-tool) is still found.
const SecretSchema kSchema = {"org.zandrik.dazo",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

void free_item_list(GList* items) { g_list_free_full(items, g_object_unref); }

using ErrorPtr = CHandle<GError, g_error_free>;
using ItemListPtr = CHandle<GList, free_item_list>;
using ValuePtr = CHandle<SecretValue, secret_value_unref>;
using TablePtr = CHandle<GHashTable, g_hash_table_unref>;
using BusPtr = CHandle<GDBusConnection, g_object_unref>;

// The entry's attributes. The table borrows the strings; `user` must outlive it.
class Entry {
 public:
  explicit Entry(std::string_view user) : user_(user) {
    table_.reset(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table_.get(), const_cast<char*>("service"),
                        const_cast<char*>(service_.c_str()));
    g_hash_table_insert(table_.get(), const_cast<char*>("username"),
                        const_cast<char*>(user_.c_str()));
  }
  GHashTable* attributes() const { return table_.get(); }
  const std::string& user() const { return user_; }

 private:
  std::string service_{kKeyService};
  std::string user_;
  TablePtr table_;
};

constexpr const char* kLocked = "связка ключей заблокирована";
constexpr const char* kNoSecretService =
    "в сеансе нет службы ключей Secret Service — запусти в сеансе рабочего стола "
    "GNOME Keyring, KWallet или KeePassXC с включённой интеграцией Secret Service";

// Whether the session bus is there and someone owns the Secret Service's name.
bool secret_service_running() {
  GError* error = nullptr;
  // The process's one session connection, the same that libsecret uses.
  BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// Without a Secret Service the platform's texts name what it tried (the
// program "dbus-launch", a bus name no .service file provides), not what the
// user is to start; whatever failed, that is what the user needs to know.
SettingsError credentials(GError* raw) {
  ErrorPtr e(raw);
  if (!secret_service_running()) return SettingsError::credentials(kNoSecretService);
  return SettingsError::credentials(e && e->message ? e->message : "неизвестная ошибка");
}

// Texts travel as C strings: a zero byte would silently cut them short.
bool has_zero(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// A lookup that finds nothing gives no error even when the entry exists:
// its collection stayed locked (the unlock prompt was dismissed or could not
// be shown) or its secret is no text. Only a truly absent entry is none.
Result<std::optional<std::string>, SettingsError> unreadable_or_missing(const Entry& entry) {
  GError* error = nullptr;
  ItemListPtr items(secret_service_search_sync(nullptr, &kSchema, entry.attributes(),
                                               SECRET_SEARCH_ALL, nullptr, &error));
  if (error != nullptr) return err(credentials(error));
  if (!items) return std::optional<std::string>();
  for (GList* at = items.get(); at != nullptr; at = at->next) {
    if (secret_item_get_locked(SECRET_ITEM(at->data))) {
      return err(SettingsError::credentials(kLocked));
    }
  }
  return err(SettingsError::credentials("сохранённый ключ не является текстом"));
}

}  // namespace

Result<std::optional<std::string>, SettingsError> OsKeyStore::get(std::string_view user) {
  if (has_zero(user)) return err(SettingsError::credentials("имя записи содержит нулевой байт"));
  Entry entry(user);
  GError* error = nullptr;
  // The value with its length: a password as a C string would be cut at a
  // zero byte another client stored, and the rest sent as the key.
  ValuePtr secret(
      secret_service_lookup_sync(nullptr, &kSchema, entry.attributes(), nullptr, &error));
  if (error != nullptr) return err(credentials(error));
  if (!secret) return unreadable_or_missing(entry);
  gsize length = 0;
  const gchar* bytes = secret_value_get(secret.get(), &length);
  std::string text(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  if (has_zero(text)) {
    return err(SettingsError::credentials("сохранённый ключ содержит нулевой байт"));
  }
  // Another client may have stored bytes that are no text; as a key they
  // would reach the page and the request header garbled.
  if (!is_valid_utf8(text)) {
    return err(SettingsError::credentials("сохранённый ключ не является текстом UTF-8"));
  }
  return std::optional<std::string>(std::move(text));
}

Result<void, SettingsError> OsKeyStore::set(std::string_view user, std::string_view secret) {
  if (has_zero(user) || has_zero(secret)) {
    return err(SettingsError::credentials("ключ или имя записи содержит нулевой байт"));
  }
  Entry entry(user);
  const std::string label = "Zandrik Dazo: " + entry.user();
  const std::string text(secret);
  GError* error = nullptr;
  // An item another client made under the same two attributes carries other
  // attributes too, so storing would add a second item beside it and a later
  // read could find either one: every existing item gets the new secret.
  ItemListPtr items(secret_service_search_sync(
      nullptr, &kSchema, entry.attributes(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &error));
  if (error != nullptr) return err(credentials(error));
  if (items) {
    ValuePtr value(secret_value_new(text.c_str(), -1, "text/plain"));
    for (GList* at = items.get(); at != nullptr; at = at->next) {
      if (!secret_item_set_secret_sync(SECRET_ITEM(at->data), value.get(), nullptr, &error)) {
        if (error != nullptr) return err(credentials(error));
        return err(SettingsError::credentials("Secret Service не сохранил ключ"));
      }
    }
    return {};
  }
  const gboolean stored =
      secret_password_storev_sync(&kSchema, entry.attributes(), SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), text.c_str(), nullptr, &error);
  if (error != nullptr) return err(credentials(error));
  if (!stored) return err(SettingsError::credentials("Secret Service не сохранил ключ"));
  return {};
}

Result<void, SettingsError> OsKeyStore::remove(std::string_view user) {
  if (has_zero(user)) return err(SettingsError::credentials("имя записи содержит нулевой байт"));
  Entry entry(user);
  GError* error = nullptr;
  if (secret_password_clearv_sync(&kSchema, entry.attributes(), nullptr, &error)) return {};
  if (error != nullptr) return err(credentials(error));
  // FALSE without an error is "nothing removed": nothing was there, or the
  // entry is out of reach in a locked collection and stays stored.
  ItemListPtr items(secret_service_search_sync(nullptr, &kSchema, entry.attributes(),
                                               SECRET_SEARCH_ALL, nullptr, &error));
  if (error != nullptr) return err(credentials(error));
  if (!items) return {};
  for (GList* at = items.get(); at != nullptr; at = at->next) {
    if (secret_item_get_locked(SECRET_ITEM(at->data))) {
      return err(SettingsError::credentials(kLocked));
    }
  }
  return err(SettingsError::credentials("Secret Service не удалил ключ"));
}

}  // namespace dazo
