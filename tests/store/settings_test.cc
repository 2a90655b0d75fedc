/*
 * Checks the settings record from text to disk: reading, validation, the messages shown to the
 * user, the file functions and the compact form. Reading and validation are separate steps.
 * Reading accepts blank values and fills in defaults, and the rules on content apply when settings
 * are saved. The file test ties them together by saving, reloading, and then putting damaged
 * content in the same path, so its steps depend on their order.
 */
#include "app/store/settings.h"

#include <gtest/gtest.h>

#include "tests/store/test_support.h"

namespace dazo {
namespace {

using testing::TempDir;

// Leaves the other members at their defaults, which is what reading must give for members that the
// text doesn't name.
Settings with_ai(std::string ai) {
  Settings s;
  s.ai_model = std::move(ai);
  return s;
}

TEST(Settings, Reading) {
  struct Case {
    std::string text;
    std::string error;  // "" when it must read
    Settings expected;
  };
  // Filled by position: ai_model, stt_model, language, warning_text, storage_dir. The array form
  // of the record uses the same order.
  Settings all_given{"a", "b", "en", "w", "/m"};
  // Positions count from 1 and point at the last character of the offending value. In
  // {"stt_model":5} the key ends at column 12, the colon is 13 and the 5 is 14. A duplicate is
  // placed at the end of its second value, and an array that is too long at its opening bracket.
  const Case cases[] = {
      {"{}", "", Settings{}},
      {" [] \n", "", Settings{}},
      {R"(["m"])", "", with_ai("m")},
      {R"(["a","b","en","w","/m"])", "", all_given},
      {R"({"analysis_model":"x"})", "", with_ai("x")},
      {R"({"other":{"a":[1]},"more":[{}],"n":1,"ai_model":"y"})", "", with_ai("y")},
      {R"({"storage_dir":"/m","warning_text":"w","language":"en","stt_model":"b","ai_model":"a"})",
       "", all_given},
      {R"({"ai_model":"  "})", "", with_ai("  ")},  // no validation on reading
      {R"({"analysis_model":"x","ai_model":"y"})",
       "duplicate field `ai_model` at line 1 column 36",
       {}},
      {R"({"ai_model":"x","ai_model":"y"})", "duplicate field `ai_model` at line 1 column 30", {}},
      {R"({"language":null})", "invalid type: null, expected a string at line 1 column 16", {}},
      {R"({"stt_model":5})",
       "invalid type: integer `5`, expected a string at line 1 column 14",
       {}},
      {R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3", {}},
      {R"(5)", "invalid type: integer `5`, expected struct Settings at line 1 column 1", {}},
      {R"(["a","b","c","d","e","f"])",
       "invalid length 6, expected fewer elements in array at line 1 column 1",
       {}},
      {R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 6", {}},
      {"{\n  \"language\": \"ru\",\n  \"ai_model\": 12.5\n}",
       "invalid type: floating point `12.5`, expected a string at line 3 column 18",
       {}},
      {R"({} x)", "*", {}},
  };
  for (const Case& c : cases) {
    auto r = parse_settings(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << " -> " << r.error();
      EXPECT_EQ(*r, c.expected) << c.text;
    } else if (c.error == "*") {
      EXPECT_FALSE(r.ok()) << c.text;
    } else {
      EXPECT_EQ(r ? "<ok>" : r.error(), c.error) << c.text;
    }
  }
  // analysis_model is a second name for ai_model, which is why giving both counts as a duplicate,
  // reported under ai_model. Names are matched with case, so Ai_model is just an unknown member.
  EXPECT_EQ(settings_field("analysis_model"), SettingsField::AiModel);
  EXPECT_EQ(settings_field("Ai_model"), std::nullopt);
}

// The language is judged after trimming but quoted untrimmed in the message, and blank counts as
// not set. Two Cyrillic letters don't pass as a code. Blank includes Unicode spaces such as U+00A0
// and U+3000.
TEST(Settings, Validation) {
  auto make = [](std::string ai, std::string stt, std::string lang, std::string warn) {
    return Settings{std::move(ai), std::move(stt), std::move(lang), std::move(warn), ""};
  };
  struct Case {
    Settings s;
    std::string shown;  // "" when valid
  };
  // Two rows break two rules at once to pin which one is reported: the AI model comes before the
  // language, and the recognition model before the warning text.
  const Case cases[] = {
      {Settings{}, ""},
      {make("m", "s", " ru ", "w"), ""},
      {make("m", "s", "", "w"), ""},
      {make("m", "s", "  ", "w"), ""},
      {make("   ", "s", "ru", "w"), "поле «модель ИИ» не может быть пустым"},
      {make("\u00a0\u3000", "s", "RU", "w"), "поле «модель ИИ» не может быть пустым"},
      {make("m", "\t", "ru", ""), "поле «модель распознавания» не может быть пустым"},
      {make("m", "s", "ru", "\n"), "поле «текст предупреждения» не может быть пустым"},
      {make("m", "s", "RU", "w"), "язык «RU» — нужен двухбуквенный код вроде ru или en, или пусто"},
      {make("m", "s", " rus", "w"),
       "язык « rus» — нужен двухбуквенный код вроде ru или en, или пусто"},
      {make("m", "s", "r", "w"), "язык «r» — нужен двухбуквенный код вроде ru или en, или пусто"},
      {make("m", "s", "ру", "w"), "язык «ру» — нужен двухбуквенный код вроде ru или en, или пусто"},
  };
  for (const Case& c : cases) {
    auto r = validate_settings(c.s);
    EXPECT_EQ(r ? "" : display_text(r.error()), c.shown) << c.s.ai_model << "|" << c.s.language;
  }
}

TEST(Settings, DisplayTexts) {
  struct Case {
    SettingsError e;
    const char* shown;
  };
  const Case cases[] = {
      {SettingsError::io("Permission denied"),
       "не удалось прочитать или записать настройки: Permission denied"},
      {SettingsError::json("x"), "файл настроек повреждён: x"},
      {SettingsError::credentials("locked"), "хранилище ключей ОС: locked"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_text(c.e), c.shown);
}

TEST(Settings, Files) {
  TempDir dir;
  const auto path = dir / "config/dazo/settings.json";

  // A missing file is no error: the defaults come back, and neither the file nor its folders are
  // created by the attempt.
  auto missing = load_settings(path);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, default_settings());
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));

  // The padded values pass validation and must reach the file as they are, since trimming is done
  // for the check and not for the stored text.
  Settings s{" m ", "s", " ru ", "w\n", ""};
  ASSERT_TRUE(write_settings(path, s).ok());
  EXPECT_FALSE(std::filesystem::exists(dir / "config/dazo/settings.json.tmp"));
  EXPECT_EQ(testing::slurp(path),
            "{\n  \"ai_model\": \" m \",\n  \"stt_model\": \"s\",\n  \"language\": \" ru \",\n"
            "  \"warning_text\": \"w\\n\",\n  \"storage_dir\": \"\"\n}");
  auto back = load_settings(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, s);

  // A refused save leaves the file as it was.
  auto refused = write_settings(path, with_ai(" "));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), SettingsError::empty_field("модель ИИ"));
  EXPECT_EQ(*load_settings(path), s);

  testing::put(path, "{\"ai_model\": ");
  auto broken = read_settings(path);
  ASSERT_FALSE(broken.ok());
  // Tests for a prefix: rfind with position 0 can match only at the start. The parser's own
  // wording after it is left open.
  EXPECT_EQ(broken.error().rfind("файл настроек повреждён: ", 0), 0u) << broken.error();
  testing::put(path, "{\"ai_model\": \"a\",\n\"analysis_model\": \"b\"}");
  EXPECT_EQ(read_settings(path).error(),
            "файл настроек повреждён: duplicate field `ai_model` at line 2 column 21");

  testing::put(path, "{\"ai_model\": \"\xFF\"}");
  auto bad_utf8 = load_settings(path);
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().kind, SettingsError::Kind::Io);

  // The file has to go first, because a directory can't be created where a regular file stands.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);  // a folder in the file's place is no missing file
  auto folder = load_settings(path);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, SettingsError::Kind::Io);
}

TEST(Settings, CompactForm) {
  json::Writer w;
  // Writes into a writer owned by the caller, without the spaces and line breaks of the file form.
  // Empty members are still written out.
  serialize_settings(Settings{"a", "b", "", "w\"", "/x"}, w);
  EXPECT_EQ(
      w.text(),
      R"({"ai_model":"a","stt_model":"b","language":"","warning_text":"w\"","storage_dir":"/x"})");
}

}  // namespace
}  // namespace dazo
