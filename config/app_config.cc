/*
 * Builds the content security policy of a served HTML page. policy_directives gives the base list;
 * apply_policy stamps fresh nonces into the document, extends script-src and style-src with them
 * and joins the list into one header string. Text and header come out of the same call because the
 * nonces in one must match those in the other.
 */
#include "config/app_config.h"

#include <algorithm>
#include <random>

#include "core/base64.h"

namespace dazo::config {
namespace {

// Replaces each placeholder by its own fresh number and collects the sources.
std::vector<std::string> fill_nonces(std::string& document, std::string_view placeholder) {
  std::vector<std::string> sources;
  std::random_device random;
  std::uniform_int_distribution<unsigned long long> pick;
  for (std::size_t at = document.find(placeholder); at != std::string::npos;
       at = document.find(placeholder, at)) {
    std::string nonce = std::to_string(pick(random));
    document.replace(at, placeholder.size(), nonce);
    // Resumes after the number just written, so each pass looks at text not yet searched.
    at += nonce.size();
    sources.push_back("'nonce-" + nonce + "'");
  }
  return sources;
}

// Extends the named directive, or appends it when the list lacks it, as with script-src after
// policy_directives. With no nonces and no hashes nothing is added, and a missing script-src
// leaves scripts under default-src.
void add_sources(std::vector<Directive>& directives, std::string_view name,
                 const std::vector<std::string>& nonces, const std::vector<std::string>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const Directive& d) { return d.name == name; });
  if (it == directives.end()) {
    directives.push_back({std::string(name), {}});
    // push_back may have moved the elements, so the old iterator cannot be used.
    it = directives.end() - 1;
  }
  auto& sources = it->sources;
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end())
    sources.push_back("'self'");
  sources.insert(sources.end(), nonces.begin(), nonces.end());
  sources.insert(sources.end(), hashes.begin(), hashes.end());
}

}  // namespace

std::vector<Directive> policy_directives(std::string_view media_origin) {
  return {
      {"default-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'"}},
      {"img-src", {"'self'", "data:"}},
      {"media-src", {"'self'", std::string(media_origin)}},
  };
}

PolicedDocument apply_policy(std::vector<Directive> directives, std::string document,
                             const std::vector<std::string>& script_hashes) {
  auto script_nonces = fill_nonces(document, kScriptNoncePlaceholder);
  auto style_nonces = fill_nonces(document, kStyleNoncePlaceholder);
  add_sources(directives, "script-src", script_nonces, script_hashes);
  // Browsers that know nonces ignore 'unsafe-inline' in a directive that holds one, so style
  // placeholders in the document tighten style-src.
  add_sources(directives, "style-src", style_nonces, {});

  std::string policy;
  for (const auto& d : directives) {
    if (!policy.empty()) policy += "; ";
    policy += d.name;
    for (const auto& s : d.sources) policy += " " + s;
  }
  return {std::move(document), std::move(policy)};
}

std::string hash_source(std::string_view sha256_digest) {
  return "'sha256-" + base64_encode(sha256_digest) + "'";
}

}  // namespace dazo::config
