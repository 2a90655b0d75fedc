#include "platform/secret_service/os_key_store.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace dazo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process started with the test's environment, stopped by its pid.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // `stdin_text`: written to the child's standard input, which is then closed.
  bool start(std::vector<std::string> argv, const fs::path& log,
             const std::string* stdin_text = nullptr) {
    int in[2] = {-1, -1};
    if (stdin_text != nullptr && ::pipe(in) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_text != nullptr) {
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      posix_spawn_file_actions_addclose(&actions, in[1]);
      posix_spawn_file_actions_addclose(&actions, in[0]);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (stdin_text != nullptr) {
      ::close(in[0]);
      if (rc == 0) {
        const ssize_t written = ::write(in[1], stdin_text->data(), stdin_text->size());
        (void)written;
      }
      ::close(in[1]);
    }
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool name_has_owner(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      &error);
  if (reply == nullptr) {
    g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// A private session bus with gnome-keyring's Secret Service, unlocked, over a
// fresh data folder: nothing of the machine's own keyring is touched. Without
// the keyring the bus knows no services at all, so that nothing starts one.
class SecretServiceSession {
 public:
  enum class Keyring { Running, None };

  explicit SecretServiceSession(Keyring keyring = Keyring::Running) {
    char pattern[] = "/tmp/dazo-secret-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    if (dir == nullptr) return;
    root_ = dir;
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "config");
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    const fs::path socket = root_ / "runtime" / "bus";
    address_ = "unix:path=" + socket.string();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);

    std::vector<std::string> daemon = {"dbus-daemon", "--nofork"};
    if (keyring == Keyring::Running) {
      daemon.insert(daemon.end(), {"--session", "--address=" + address_});
    } else {
      // The machine's session services would start gnome-keyring on the first call.
      const fs::path config = root_ / "bus.conf";
      std::FILE* f = std::fopen(config.c_str(), "w");
      if (f == nullptr) return;
      std::fprintf(f,
                   "<busconfig><type>session</type><listen>%s</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                   "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                   address_.c_str());
      std::fclose(f);
      daemon.push_back("--config-file=" + config.string());
    }
    if (!bus_.start(daemon, root_ / "dbus.log")) return;
    for (int i = 0; i < 1000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    // An empty password leaves no collection; any other unlocks a new one.
    const std::string password = "dazo-test-password\n";
    if (keyring == Keyring::Running && !keyring_.start({"gnome-keyring-daemon", "--unlock",
                                                        "--foreground", "--components=secrets"},
                                                       root_ / "keyring.log", &password)) {
      return;
    }
    // The socket's file can appear before the bus accepts on it.
    GDBusConnection* bus = nullptr;
    for (int i = 0; i < 500 && bus == nullptr; ++i) {
      GError* error = nullptr;
      bus = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (bus == nullptr) {
        g_error_free(error);
        std::this_thread::sleep_for(20ms);
      }
    }
    if (bus == nullptr) return;
    if (keyring == Keyring::None) {
      ready_ = !name_has_owner(bus, "org.freedesktop.secrets");
    }
    for (int i = 0; i < 500 && !ready_; ++i) {
      ready_ = name_has_owner(bus, "org.freedesktop.secrets");
      if (!ready_) std::this_thread::sleep_for(20ms);
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }

  ~SecretServiceSession() {
    keyring_.stop();
    bus_.stop();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  bool ready() const { return ready_; }
  std::string logs() const {
    std::string out;
    for (const char* name : {"dbus.log", "keyring.log"}) {
      std::FILE* f = std::fopen((root_ / name).c_str(), "r");
      if (f == nullptr) continue;
      char buf[4096];
      std::size_t n = 0;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      std::fclose(f);
    }
    return out;
  }

 private:
  fs::path root_;
  std::string address_;
  Child bus_;
  Child keyring_;
  bool ready_ = false;
};

// What another Secret Service client sees under the entry's two attributes.
std::string secret_tool(const std::string& args) {
  std::string out;
  std::FILE* p = ::popen(("secret-tool " + args + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Locks the default collection, as the desktop does when the screen locks.
// With no prompter to unlock it again, it stays locked.
bool lock_default_collection() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return false;
  }
  auto call = [&](const char* method, GVariant* args, const GVariantType* type) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                       "org.freedesktop.Secret.Service", method, args, type,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  };
  bool locked = false;
  if (GVariant* alias = call("ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"))) {
    const gchar* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    const gchar* paths[] = {path, nullptr};
    if (GVariant* reply = call("Lock", g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"))) {
      locked = true;
      g_variant_unref(reply);
    }
    g_variant_unref(alias);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(bus);
  return locked;
}

// How many locked items the Secret Service holds under the key's two attributes.
std::size_t locked_item_count() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return 0;
  }
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", "org.zandrik.dazo");
  g_variant_builder_add(&attributes, "{ss}", "username", "openrouter");
  std::size_t count = 0;
  if (GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
          "org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes),
          G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)) {
    GVariant* locked = g_variant_get_child_value(reply, 1);
    count = g_variant_n_children(locked);
    g_variant_unref(locked);
    g_variant_unref(reply);
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(bus);
  return count;
}

// How many items the Secret Service holds under the key's two attributes.
std::size_t item_count() {
  const std::string items =
      secret_tool("search --all --unlock service org.zandrik.dazo username openrouter");
  std::size_t count = 0;
  for (std::size_t at = items.find("secret = "); at != std::string::npos;
       at = items.find("secret = ", at + 1)) {
    ++count;
  }
  return count;
}

std::optional<std::string> get(OsKeyStore& store, std::string_view user) {
  auto r = store.get(user);
  EXPECT_TRUE(r) << display_text(r.error());
  return r ? *r : std::nullopt;
}

TEST(OsKeyStore, RoundTripThroughSecretService) {
  SecretServiceSession session;
  ASSERT_TRUE(session.ready()) << session.logs();
  OsKeyStore store;

  EXPECT_EQ(get(store, kOpenRouterUser), std::nullopt);

  const std::string first = "  sk-or-v1-первый ключ\t";  // stored and read back unchanged
  ASSERT_TRUE(store.set(kOpenRouterUser, first));
  EXPECT_EQ(get(store, kOpenRouterUser), first);
  EXPECT_EQ(secret_tool("lookup service org.zandrik.dazo username openrouter"), first);

  ASSERT_TRUE(store.set(kOpenRouterUser, "sk-or-v1-second"));
  EXPECT_EQ(get(store, kOpenRouterUser), "sk-or-v1-second");
  // Overwriting replaced the secret instead of adding a second item.
  EXPECT_EQ(item_count(), 1u);

  ASSERT_TRUE(store.set("other", "keep me"));
  ASSERT_TRUE(store.remove(kOpenRouterUser));
  EXPECT_EQ(get(store, kOpenRouterUser), std::nullopt);
  ASSERT_TRUE(store.remove(kOpenRouterUser));  // nothing left to remove: still a success
  EXPECT_EQ(get(store, "other"), "keep me");

  EXPECT_FALSE(store.set(kOpenRouterUser, std::string("a\0b", 3)));

  // Another program may store bytes that are no UTF-8 text under the entry:
  // the entry exists but cannot be read as a key, so this is no "no key".
  ASSERT_EQ(::system("printf 'sk-\\377\\376' | secret-tool store --label=x "
                     "service org.zandrik.dazo username openrouter"),
            0);
  auto unreadable = store.get(kOpenRouterUser);
  ASSERT_FALSE(unreadable) << (unreadable && *unreadable ? **unreadable : "<none>");
  EXPECT_EQ(unreadable.error().kind, SettingsError::Kind::Credentials);
  EXPECT_TRUE(display_text(unreadable.error()).starts_with("хранилище ключей ОС: "));
  // Storing a good key over it repairs that item rather than adding one
  // beside it, which a later read could pick instead.
  ASSERT_TRUE(store.set(kOpenRouterUser, "sk-or-v1-good"));
  EXPECT_EQ(item_count(), 1u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(store, kOpenRouterUser), "sk-or-v1-good");

  // Nor is a secret with a zero byte: as a C string it would be sent cut short.
  ASSERT_EQ(::system("printf 'sk-or-v1-a\\000tail' | secret-tool store --label=x "
                     "service org.zandrik.dazo username openrouter"),
            0);
  auto with_zero = store.get(kOpenRouterUser);
  ASSERT_FALSE(with_zero) << (with_zero && *with_zero ? **with_zero : "<none>");
  EXPECT_EQ(with_zero.error(),
            SettingsError::credentials("сохранённый ключ содержит нулевой байт"));
  ASSERT_TRUE(store.set(kOpenRouterUser, "sk-or-v1-good"));

  // A locked collection holds the key out of reach: that is a failure of the
  // store, not "no key" (which would send the user to add one again).
  ASSERT_TRUE(lock_default_collection());
  auto locked = store.get(kOpenRouterUser);
  ASSERT_FALSE(locked) << (locked && *locked ? **locked : "<none>");
  EXPECT_EQ(locked.error().kind, SettingsError::Kind::Credentials);
  EXPECT_TRUE(display_text(locked.error()).starts_with("хранилище ключей ОС: "));
  auto refused = store.set(kOpenRouterUser, "sk-or-v1-new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SettingsError::Kind::Credentials);
  // A delete that cannot reach the item is no success: the key stays stored.
  auto kept = store.remove(kOpenRouterUser);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error(), SettingsError::credentials("связка ключей заблокирована"));
  EXPECT_EQ(locked_item_count(), 1u);
  EXPECT_EQ(get(store, "nobody"), std::nullopt);  // an absent entry is still none
  EXPECT_TRUE(store.remove("nobody"));
}

// What the user reads when the session has no Secret Service: what is
// missing and what to start, whatever the platform tried.
constexpr std::string_view kNoService =
    "хранилище ключей ОС: в сеансе нет службы ключей Secret Service — запусти в сеансе "
    "рабочего стола GNOME Keyring, KWallet или KeePassXC с включённой интеграцией Secret Service";

void expect_no_service(OsKeyStore& store) {
  auto got = store.get(kOpenRouterUser);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, SettingsError::Kind::Credentials);
  EXPECT_EQ(display_text(got.error()), kNoService);
  auto set = store.set(kOpenRouterUser, "x");
  ASSERT_FALSE(set);
  EXPECT_EQ(display_text(set.error()), kNoService);
  auto removed = store.remove(kOpenRouterUser);
  ASSERT_FALSE(removed);
  EXPECT_EQ(display_text(removed.error()), kNoService);
}

// Each case runs in a process of its own: the session connection is one per process.
TEST(OsKeyStore, ASessionBusWithoutAKeyringNamesWhatToStart) {
  SecretServiceSession session(SecretServiceSession::Keyring::None);
  ASSERT_TRUE(session.ready()) << session.logs();
  OsKeyStore store;
  expect_no_service(store);
}

TEST(OsKeyStore, NoSessionBusAtItsAddressNamesWhatToStart) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/dazo/bus", 1);
  OsKeyStore store;
  expect_no_service(store);
}

TEST(OsKeyStore, NoSessionBusAtAllNamesWhatToStart) {
  // No address, no bus in the runtime folder, no display to start one for.
  char pattern[] = "/tmp/dazo-nobus-XXXXXX";
  const char* runtime = ::mkdtemp(pattern);
  ASSERT_NE(runtime, nullptr);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("DISPLAY");
  ::setenv("XDG_RUNTIME_DIR", runtime, 1);
  OsKeyStore store;
  expect_no_service(store);
  fs::remove_all(runtime);
}

}  // namespace
}  // namespace dazo
