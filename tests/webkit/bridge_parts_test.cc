// The window's rules that need no display: what a call may be, how it is
// refused, where navigation may go, what a dialog and a drop are made of.
#include <gtest/gtest.h>

#include <future>

#include "platform/webkit/bridge.h"
#include "platform/webkit/dialogs.h"
#include "platform/webkit/drops.h"
#include "platform/webkit/navigation.h"

namespace dazo {
namespace {

TEST(Bridge, CallsAreJsonObjectsWithACommandName) {
  auto full = read_bridge_request(R"({"cmd":"get_meeting","args":{"id":"x"}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->cmd, "get_meeting");
  EXPECT_EQ(full->args.find("id")->string, "x");

  // Absent args and a null args both read as an object, so code that looks keys up needs no case
  // for either.
  for (std::string_view none :
       {R"({"cmd":"list_meetings"})", R"({"cmd":"list_meetings","args":null})"}) {
    auto r = read_bridge_request(none);
    ASSERT_TRUE(r) << none;
    EXPECT_EQ(r->args.kind, json::Value::Kind::Object) << none;
  }
  // In turn: no text at all, an array instead of an object, no cmd, a cmd that is a number, and an
  // object that is not closed.
  for (std::string_view bad : {"", "[]", R"({"args":{}})", R"({"cmd":5})", "{\"cmd\":\"a\""}) {
    EXPECT_FALSE(read_bridge_request(bad)) << bad;
  }
}

TEST(Bridge, RefusalsAndRepliesAsThePageReadsThem) {
  EXPECT_EQ(acl_refusal("plugin:dialog|message"),
            "Command plugin:dialog|message not allowed by ACL");
  // Of the names nothing serves, only the framework's are a matter of the grant.
  const struct {
    std::string_view name;
    std::string_view answer;
  } unserved[] = {
      {"plugin:dialog|message", "Command plugin:dialog|message not allowed by ACL"},
      {"plugin:window|close", "Command plugin:window|close not allowed by ACL"},
      {"foo", "Command foo not found"},
      {"Get_Settings", "Command Get_Settings not found"},
      {"get_settings ", "Command get_settings  not found"},
      {"plugin", "Command plugin not found"},
      {"", "Command  not found"},
  };
  // Names are compared exactly, so a capital letter or a trailing space makes another name;
  // "get_settings " keeps its space, which gives two before "not found". A bare "plugin" does not
  // count as a framework name.
  for (const auto& c : unserved) EXPECT_EQ(unserved_refusal(c.name), c.answer) << c.name;
  // A success is already JSON text and goes under ok as it stands, so null stays unquoted. An
  // error is plain text and becomes a JSON string: its inner quotes are escaped, its Cyrillic
  // letters are not.
  EXPECT_EQ(reply_envelope(std::string("null")), R"({"ok":null})");
  EXPECT_EQ(reply_envelope(std::string(R"({"a":[1]})")), R"({"ok":{"a":[1]}})");
  EXPECT_EQ(reply_envelope(err(std::string("Встреча \"x\" не найдена"))),
            R"({"err":"Встреча \"x\" не найдена"})");
}

TEST(Bridge, ScriptKnowsTheMediaServerAndOnlyTheAppsOwnPages) {
  std::string script = bridge_script("http://127.0.0.1:5555/abc/");
  // The script is searched as text here, not run. The quotes belong to the match: the prefix has
  // to land inside a JavaScript string literal.
  EXPECT_NE(script.find("'http://127.0.0.1:5555/abc/'"), std::string::npos);
  EXPECT_EQ(script.find("@MEDIA_PREFIX@"), std::string::npos);
  EXPECT_NE(script.find("location.protocol !== 'dazo:'"), std::string::npos);
  EXPECT_NE(script.find("Object.freeze"), std::string::npos);
}

TEST(Navigation, TheWindowStaysOnItsOwnPages) {
  struct Case {
    std::string_view uri;
    // Whether the user's click began the navigation; it decides between OpenOutside and Refuse for
    // web and mail links.
    bool clicked;
    Navigation verdict;
  };
  const Case cases[] = {
      {"dazo://app/index.html", false, Navigation::Allow},
      {"dazo://app/", true, Navigation::Allow},
      {"dazo://app", false, Navigation::Allow},
      {"dazo://app#/meeting/x", false, Navigation::Allow},
      {"dazo://apple/index.html", false, Navigation::Refuse},  // another host
      {"dazo://other/", false, Navigation::Refuse},
      {"https://example.org/a", true, Navigation::OpenOutside},
      {"HTTP://example.org/", true, Navigation::OpenOutside},
      {"mailto:someone@example.org", true, Navigation::OpenOutside},
      {"https://example.org/a", false, Navigation::Refuse},  // a script, not the user
      {"file:///etc/passwd", true, Navigation::Refuse},
      {"file:///home/u/a.wav", false, Navigation::Refuse},  // a drop must not load it
      {"javascript:alert(1)", true, Navigation::Refuse},
      {"ftp://example.org/", true, Navigation::Refuse},
      {"about:blank", false, Navigation::Refuse},
      {"data:text/html,<p>x</p>", true, Navigation::Refuse},
      {"smb://host/share", true, Navigation::Refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(judge_navigation(c.uri, c.clicked), c.verdict) << c.uri;
}

// An opener that, like xdg-open starting a browser, does not come back soon.
class SlowOpener final : public ShellOpener {
 public:
  Result<void, std::string> open_folder(const std::filesystem::path&) override { return {}; }
  Result<void, std::string> open_uri(std::string_view uri) override {
    // Reports the address before blocking, so the test knows the call is under way. A promise can
    // be set once, so one opener serves one open_uri.
    started.set_value(std::string(uri));
    release.get_future().wait();
    finished.set_value();
    return {};
  }
  std::promise<std::string> started;
  std::promise<void> release;
  std::promise<void> finished;
};

TEST(Navigation, AClickedLinkNeverHoldsTheWindowWhileTheBrowserStarts) {
  auto opener = std::make_shared<SlowOpener>();
  // Both futures are taken before open_outside, while no other thread uses the promises.
  auto started = opener->started.get_future();
  auto finished = opener->finished.get_future();
  open_outside(opener, "https://example.org/a");  // returns while the opener still runs
  EXPECT_EQ(started.get(), "https://example.org/a");
  // A zero wait asks for the state without blocking. Had open_outside run the opener on this
  // thread, it would not have come back, as release is set further down.
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  opener->release.set_value();
  // Keeps the test from ending while the opener is still inside its call.
  finished.wait();
}

TEST(Dialog, OptionsAsThePickersSendThem) {
  auto audio = read_dialog_options(json::parse(R"({"options":{"multiple":false,
      "filters":[{"name":"Аудио","extensions":["mp3","m4a","wav"]}]}})")
                                       .value());
  ASSERT_TRUE(audio);
  // A flag the page leaves out reads as false.
  EXPECT_FALSE(audio->directory);
  EXPECT_FALSE(audio->multiple);
  ASSERT_EQ(audio->filters.size(), 1u);
  EXPECT_EQ(audio->filters[0].name, "Аудио");
  EXPECT_EQ(audio->filters[0].extensions, (std::vector<std::string>{"mp3", "m4a", "wav"}));

  auto folder = read_dialog_options(
      json::parse(R"({"options":{"directory":true,"multiple":false}})").value());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->directory);
  // No options at all is a valid request, unlike options of the wrong type.
  EXPECT_TRUE(read_dialog_options(json::parse("{}").value()));

  // Wrong in turn: options not an object, directory not a boolean, a filter without extensions, an
  // extension that is a number.
  for (std::string_view bad : {R"({"options":5})", R"({"options":{"directory":"yes"}})",
                               R"({"options":{"filters":[{"name":"a"}]}})",
                               R"({"options":{"filters":[{"name":"a","extensions":[1]}]}})"}) {
    EXPECT_FALSE(read_dialog_options(json::parse(bad).value())) << bad;
  }
}

TEST(Dialog, ExtensionFiltersIgnoreCase) {
  // A letter becomes a bracket pair of both cases and a digit stays bare, so mp3 gives [mM][pP]3.
  // Characters special to a glob go into brackets too, so "*" and "[" match only themselves.
  EXPECT_EQ(extension_pattern("mp3"), "*.[mM][pP]3");
  EXPECT_EQ(extension_pattern("aiff"), "*.[aA][iI][fF][fF]");
  EXPECT_EQ(extension_pattern("a*[b"), "*.[aA][*][[][bB]");
}

TEST(Drops, OnlyLocalFilesInDropOrder) {
  // Percent escapes are decoded as UTF-8 bytes: %20 is a space and %D0%B0 the Cyrillic "а". The
  // web address, the plain text and the file URI naming a host are left out without failing the
  // drop.
  auto paths = dropped_paths({"file:///home/u/b%20c.wav", "https://example.org/x.mp3",
                              "file:///home/u/%D0%B0.mp3", "not a uri", "file://host/remote.wav"});
  EXPECT_EQ(paths, (std::vector<std::string>{"/home/u/b c.wav", "/home/u/а.mp3"}));
  EXPECT_EQ(drop_payload(paths), R"({"paths":["/home/u/b c.wav","/home/u/а.mp3"]})");
}

}  // namespace
}  // namespace dazo
