/*
 * Checks how requests are turned into served page files and which content security policy goes
 * with them. Each test builds the directives for a media origin, passes them with a table and a
 * request to serve_asset, and inspects the key, body, type or policy that comes back. Most tests
 * use a small fixture page, and one uses the page of the build itself. Bodies and script hashes
 * are compared with values computed from the files on disk, so a stale embedded table fails.
 */
#include "config/embedded_assets.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <regex>
#include <set>

#include "config/app_config.h"
#include "config/app_context.h"
#include "core/files.h"

namespace dazo {

// Declared before the unnamed namespace opens: inside it the name would have internal linkage and
// could not refer to a definition in another source.
const AssetTable& fixture_assets();

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMediaOrigin = "http://127.0.0.1:4321";

// Returns the raw digest bytes, not hex. The length is passed to the string because a digest may
// contain zero bytes.
std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// The hash sources of every script file below `dir`, computed afresh.
std::set<std::string> script_hashes_of(const fs::path& dir) {
  // A set, so neither the order of the directory walk nor two identical scripts affect the
  // comparison.
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file() || e.path().extension() != ".js") continue;
    out.insert(config::hash_source(sha256(read_file(e.path()).value())));
  }
  return out;
}

// The policy before any script hash or nonce is added. It is compared as text, so the order of the
// directives matters.
std::string configured_policy() {
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; "
         "img-src 'self' data:; media-src 'self' " +
         std::string(kMediaOrigin);
}

TEST(EmbeddedAssets, LookupFallsBackAsThePageExpects) {
  struct Case {
    std::string_view request;
    std::string_view key;
  };
  // The rows follow the lookup: the exact name, then with ".html", then with "/index.html", and at
  // last the main page. Escapes are decoded first, so %61pp.css finds app.css. A decoded %00 stays
  // part of the name, so that row gets the main page and not app.js.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/app.js/", "/assets/app.js"},  // one trailing slash dropped
      {"/about", "/about.html"},              // + ".html"
      {"/docs", "/docs/index.html"},          // + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/meeting/2024-05-01-abc", "/index.html"},  // a route without "#": the page
      {"/assets/two%20words.txt", "/assets/two words.txt"},
      {"/assets/%61pp.css", "/assets/app.css"},
      {"/../index.html", "/index.html"},  // no file of that name: the page
      {"/assets/app.js%00.png", "/index.html"},
  };
  auto directives = config::policy_directives(kMediaOrigin);
  for (const auto& c : cases) {
    auto served = serve_asset(fixture_assets(), c.request, directives);
    ASSERT_TRUE(served) << c.request << ": " << served.error();
    EXPECT_EQ(served->key, c.key) << c.request;
  }
}

TEST(EmbeddedAssets, BodiesDecompressToTheFiles) {
  auto directives = config::policy_directives(kMediaOrigin);
  // The main page is left out because its nonce makes the body differ from the file.
  for (std::string_view name :
       {"assets/app.js", "assets/app.css", "assets/font.woff2", "about.html", "docs/index.html"}) {
    auto served = serve_asset(fixture_assets(), "/" + std::string(name), directives);
    ASSERT_TRUE(served) << name;
    EXPECT_EQ(served->body, read_file(fs::path(FIXTURE_PAGE_DIR) / name).value()) << name;
  }
}

TEST(EmbeddedAssets, ContentTypesAndThePolicyOnHtmlOnly) {
  struct Case {
    std::string_view request;
    std::string_view type;
    bool policy;
  };
  // The policy goes with the HTML documents alone. The .txt row shows the type given to an
  // extension without one of its own.
  const Case cases[] = {
      {"/", "text/html", true},
      {"/about", "text/html", true},
      {"/assets/app.js", "text/javascript", false},
      {"/assets/lazy.js", "text/javascript", false},
      {"/assets/app.css", "text/css", false},
      {"/assets/font.woff2", "font/woff2", false},
      {"/assets/two%20words.txt", "application/octet-stream", false},
  };
  auto directives = config::policy_directives(kMediaOrigin);
  for (const auto& c : cases) {
    auto served = serve_asset(fixture_assets(), c.request, directives);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    EXPECT_EQ(served->policy.has_value(), c.policy) << c.request;
  }
}

TEST(EmbeddedAssets, PolicyCarriesTheScriptHashesAndAFreshNoncePerResponse) {
  auto directives = config::policy_directives(kMediaOrigin);
  auto first = serve_asset(fixture_assets(), "/", directives).value();
  // The same request again: only a nonce made per response can make the two bodies differ.
  auto second = serve_asset(fixture_assets(), "/", directives).value();

  // The placeholder is gone from the document and named in script-src.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.body, m, std::regex("nonce=\"([0-9]+)\"")));
  std::string nonce = m[1];
  EXPECT_EQ(first.body.find(config::kScriptNoncePlaceholder), std::string::npos);
  EXPECT_NE(first.body, second.body);

  // The script sources come in a fixed order: 'self', the nonce found in the body, then the hashes
  // in table order.
  std::string expected = configured_policy() + "; script-src 'self' 'nonce-" + nonce + "'";
  for (const auto& h : fixture_assets().script_hashes) expected += " " + std::string(h);
  EXPECT_EQ(*first.policy, expected);

  std::set<std::string> table(fixture_assets().script_hashes.begin(),
                              fixture_assets().script_hashes.end());
  // Compared as sets, since the table may list the hashes in another order than the walk over the
  // files.
  EXPECT_EQ(table, script_hashes_of(FIXTURE_PAGE_DIR));
  EXPECT_EQ(table.size(), 2u);
}

TEST(EmbeddedAssets, ThePageOfThisBuildIsServedUnderItsPolicy) {
  const AssetTable& page = config::make_context(page_assets()).assets[0];
  auto served = serve_asset(page, "/", config::policy_directives(kMediaOrigin));
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(served->key, "/index.html");

  // A build whose page has no script files gets no script-src at all. The text built here has no
  // nonce either, so the page must not contain a nonce placeholder.
  std::set<std::string> hashes = script_hashes_of(DAZO_PAGE_DIR);
  std::string expected = configured_policy();
  if (!hashes.empty()) {
    expected += "; script-src 'self'";
    for (const auto& h : page.script_hashes) expected += " " + std::string(h);
  }
  EXPECT_EQ(*served->policy, expected);
  EXPECT_EQ(std::set<std::string>(page.script_hashes.begin(), page.script_hashes.end()), hashes);
  EXPECT_FALSE(window_icon_png().empty());
}

TEST(EmbeddedAssets, DirectivesKeepTheirOrderAndGainScriptSrcOnlyWhenNeeded) {
  // With no hashes and no placeholder, both the policy and the document pass through unchanged.
  auto bare = config::apply_policy(config::policy_directives(kMediaOrigin), "<p>x</p>", {});
  EXPECT_EQ(bare.policy, configured_policy());
  EXPECT_EQ(bare.document, "<p>x</p>");

  // A style placeholder extends the existing style-src and must not bring in a script-src.
  auto styled = config::apply_policy(config::policy_directives(kMediaOrigin),
                                     "<style nonce=\"__DAZO_STYLE_NONCE__\"></style>", {});
  EXPECT_NE(styled.policy.find("style-src 'self' 'unsafe-inline' 'nonce-"), std::string::npos);
  EXPECT_EQ(styled.policy.find("script-src"), std::string::npos);
}

TEST(EmbeddedAssets, DamagedEntryFailsInsteadOfServingGarbage) {
  // These bytes do not decompress, and the result must be an error instead of a partial body.
  static const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00};
  static const AssetEntry entries[] = {{"/index.html", junk}};
  AssetTable table{entries, {}};
  auto served = serve_asset(table, "/", config::policy_directives(kMediaOrigin));
  EXPECT_FALSE(served);
  // With an empty table even the fallback to the main page finds nothing.
  AssetTable empty{};
  EXPECT_FALSE(serve_asset(empty, "/", config::policy_directives(kMediaOrigin)));
}

}  // namespace
}  // namespace dazo
