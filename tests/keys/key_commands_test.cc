/*
 * Checks the commands that mask, require, set, check and delete the OpenRouter key, using an
 * in-memory key store and an HTTP server with scripted replies. The tests compare the text that
 * comes back, the number of requests that reached the server and what the store holds afterwards.
 * Together these pin the order of work when a key is set: trim it, refuse a malformed one without
 * a request, ask the server, and store only after a good answer. Stores and servers are created
 * inside the tests, so no state passes from one test to the next.
 */
#include "app/keys/key_commands.h"

#include <gtest/gtest.h>

#include "app/keys/memory_key_store.h"
#include "core/text.h"
#include "tests/openrouter/fake_openrouter.h"

namespace dazo {
namespace {

using testing::FakeOpenRouter;
using testing::FakeReply;

constexpr std::string_view kKey = "sk-or-v1-1234567890abcdef";
// limit_remaining is the integer 10 here, while the replies below expect 10.0: the value is parsed
// and serialised again, not passed through.
constexpr std::string_view kInfo =
    R"({"data":{"label":"sk-or-v1-123...def","limit_remaining":10,"usage":2.5,"is_free_tier":false}})";

OpenRouterConfig config_for(const FakeOpenRouter& fake) {
  OpenRouterConfig c;
  c.base = fake.base_url();
  return c;
}

// A failing store is recorded as a test failure and then read as no key, so call this only while
// the store works.
std::optional<std::string> stored(MemoryKeyStore& keys) {
  auto r = keys.get(kOpenRouterUser);
  EXPECT_TRUE(r);
  return r ? *r : std::nullopt;
}

// Turns success and failure into one string, so a table needs a single column for the expected
// outcome.
std::string reply(const Result<KeyInfo, std::string>& r) {
  return r ? serialize_key_info(*r) : r.error();
}

TEST(MaskKey, ByCharacters) {
  // Up to 12 characters become one dot each; from 13 on the first 8 and the last 4 stay around an
  // ellipsis, so 1234567890123 loses just its 9. Lengths count characters, not bytes: twelve
  // Cyrillic letters take 24 bytes in UTF-8 and are still dotted in full.
  const struct {
    std::string_view key, masked;
  } cases[] = {
      {"", ""},
      {"abc", "•••"},
      {"123456789012", "••••••••••••"},
      {"1234567890123", "12345678…0123"},
      {"sk-or-v1-0123456789abcdef", "sk-or-v1…cdef"},
      {"ключ-длинный-ёж", "ключ-дли…й-ёж"},
      {"ёжёжёжёжёжёж", "••••••••••••"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_key(c.key), c.masked) << c.key;
}

// The key comes back exactly as stored, spaces and line break included, and a missing key gives a
// different error from a failing store.
TEST(RequireKey, ReadsTheStoreOnly) {
  MemoryKeyStore keys;
  EXPECT_EQ(require_key(keys).error(), "Не подключён ИИ: добавь ключ OpenRouter в настройках");
  ASSERT_TRUE(keys.set(kOpenRouterUser, "  spaced key \n"));
  EXPECT_EQ(require_key(keys).value(), "  spaced key \n");
  keys.fail_with("Cannot autolaunch D-Bus");
  EXPECT_EQ(require_key(keys).error(), "хранилище ключей ОС: Cannot autolaunch D-Bus");
}

TEST(SetOpenRouterKey, Cases) {
  const std::string key(kKey);
  struct Case {
    const char* name;
    std::string given;
    FakeReply answer;
    std::string reply;
    std::size_t requests;
    std::optional<std::string> stored_after;  // the store starts with "old-key"
  };
  // A request count of 0 means the key was stopped before anything was sent, 1 that the server's
  // answer decided. Outer whitespace, the no-break space included, is trimmed, so a trailing CR LF
  // is accepted, while a line break inside is refused: in a header it would begin a new line.
  const Case cases[] = {
      {"trimmed, checked, stored", " \t" + key + "\r\n", FakeReply::json(200, std::string(kInfo)),
       R"({"label":"sk-or-v1-123...def","limit_remaining":10.0,"usage":2.5,"is_free_tier":false})",
       1, key},
      {"blank", " \u00a0\n", FakeReply::json(200, std::string(kInfo)), "Вставь ключ OpenRouter", 0,
       "old-key"},
      {"empty", "", FakeReply::json(200, std::string(kInfo)), "Вставь ключ OpenRouter", 0,
       "old-key"},
      {"rejected", key, FakeReply::json(401, ""),
       "OpenRouter не принял ключ — проверь его в настройках", 1, "old-key"},
      {"no money", key, FakeReply::json(402, ""), "На счёте OpenRouter не хватает средств", 1,
       "old-key"},
      {"line break inside", key + "\nX-Injected: 1", FakeReply::json(200, std::string(kInfo)),
       "Нет связи с OpenRouter: ключ содержит управляющий символ", 0, "old-key"},
      {"carriage return inside", "sk-or\rv1", FakeReply::json(200, std::string(kInfo)),
       "Нет связи с OpenRouter: ключ содержит управляющий символ", 0, "old-key"},
  };
  for (const auto& c : cases) {
    FakeOpenRouter fake;
    fake.on("/api/v1/key", c.answer);
    MemoryKeyStore keys;
    ASSERT_TRUE(keys.set(kOpenRouterUser, "old-key"));
    EXPECT_EQ(reply(set_openrouter_key(keys, c.given, config_for(fake))), c.reply) << c.name;
    // Stops the test on a mismatch, because requests()[0] is read next.
    ASSERT_EQ(fake.request_count(), c.requests) << c.name;
    if (c.requests > 0) {
      EXPECT_EQ(*fake.requests()[0].header("Authorization"), "Bearer " + trimmed(c.given))
          << c.name;
    }
    EXPECT_EQ(stored(keys), c.stored_after) << c.name;
  }
}

TEST(SetOpenRouterKey, StoreFailureAfterTheCheck) {
  FakeOpenRouter fake;
  fake.on("/api/v1/key", FakeReply::json(200, std::string(kInfo)));
  MemoryKeyStore keys;
  keys.fail_with("collection is locked");
  EXPECT_EQ(reply(set_openrouter_key(keys, kKey, config_for(fake))),
            "хранилище ключей ОС: collection is locked");
  // One request shows that the key was checked before the store's failure ended the command.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST(CheckOpenRouterKey, Cases) {
  {
    FakeOpenRouter fake;
    fake.on("/api/v1/key", FakeReply::json(200, std::string(kInfo)));
    MemoryKeyStore keys;
    EXPECT_EQ(reply(check_openrouter_key(keys, config_for(fake))),
              "Не подключён ИИ: добавь ключ OpenRouter в настройках");
    EXPECT_EQ(fake.request_count(), 0u);
    // Same server and store, now with a key; the call before sent nothing, so the count of 1 below
    // belongs to the next one.
    ASSERT_TRUE(keys.set(kOpenRouterUser, kKey));
    EXPECT_EQ(
        reply(check_openrouter_key(keys, config_for(fake))),
        R"({"label":"sk-or-v1-123...def","limit_remaining":10.0,"usage":2.5,"is_free_tier":false})");
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(*fake.requests()[0].header("Authorization"), "Bearer " + std::string(kKey));
  }
  {
    // Stored by another program with a line break inside: refused before sending.
    FakeOpenRouter fake;
    fake.on("/api/v1/key", FakeReply::json(200, std::string(kInfo)));
    MemoryKeyStore keys;
    ASSERT_TRUE(keys.set(kOpenRouterUser, "sk-a\r\nX-Evil: 1"));
    auto r = check_openrouter_key(keys, config_for(fake));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Нет связи с OpenRouter: ")) << r.error();
    EXPECT_EQ(fake.request_count(), 0u);
  }
}

TEST(KeyCommands, KeyNeverInAReplyOrErrorText) {
  const std::string key(kKey);
  // Each answer echoes the key in another place: the label of a success, a JSON error message and
  // a plain text body.
  const FakeReply answers[] = {
      FakeReply::json(200, R"({"data":{"label":")" + key + R"("}})"),
      FakeReply::json(500, R"({"error":{"message":"bad )" + key + R"("}})"),
      FakeReply::text(400, "text/plain", key),
  };
  for (const auto& answer : answers) {
    FakeOpenRouter fake;
    fake.on("/api/v1/key", answer);
    MemoryKeyStore keys;
    EXPECT_EQ(reply(set_openrouter_key(keys, key, config_for(fake))).find(key), std::string::npos);
    // Stored directly, because an error answer can leave the store empty after the command above,
    // and the check would then end without a request.
    ASSERT_TRUE(keys.set(kOpenRouterUser, key));
    EXPECT_EQ(reply(check_openrouter_key(keys, config_for(fake))).find(key), std::string::npos);
  }
  // Nothing listens on this port, so the error text comes from a failed connection instead of a
  // reply.
  OpenRouterConfig closed;
  closed.base = "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/api/v1";
  MemoryKeyStore keys;
  auto r = set_openrouter_key(keys, key, closed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find(key), std::string::npos);
  // Only the head and the tail are shown, never the middle.
  EXPECT_EQ(mask_key(key), key.substr(0, 8) + "…" + key.substr(key.size() - 4));
  // The key has 25 characters: 8 shown, 13 hidden, 4 shown. It is plain ASCII, so substr by bytes
  // cuts where mask_key cuts by characters.
  EXPECT_EQ(mask_key(key).find(key.substr(8, key.size() - 12)), std::string::npos);
}

// Deleting a key that is not there succeeds, so the command can be repeated. It leaves entries
// under other names in place, and a store failure still comes back as an error.
TEST(DeleteOpenRouterKey, Cases) {
  MemoryKeyStore keys;
  EXPECT_TRUE(delete_openrouter_key(keys));  // nothing stored
  ASSERT_TRUE(keys.set(kOpenRouterUser, kKey));
  ASSERT_TRUE(keys.set("other", "keep"));
  EXPECT_TRUE(delete_openrouter_key(keys));
  EXPECT_TRUE(delete_openrouter_key(keys));
  EXPECT_EQ(stored(keys), std::nullopt);
  EXPECT_EQ(*keys.get("other").value(), "keep");
  keys.fail_with("no bus");
  EXPECT_EQ(delete_openrouter_key(keys).error(), "хранилище ключей ОС: no bus");
}

}  // namespace
}  // namespace dazo
