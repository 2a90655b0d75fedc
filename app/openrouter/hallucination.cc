#include "app/openrouter/hallucination.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <string>

namespace dazo {

namespace {

constexpr std::size_t kMaxWords = 12;

// Stock phrases seen over silence; the second is the credit name that
// invented Russian subtitle credits carry.
constexpr std::array<std::string_view, 10> kPhrases = {
    "субтитр",
    "dimatorzok",
    "продолжение следует",
    "спасибо за просмотр",
    "подписывайтесь на канал",
    "подпишись на канал",
    "ставьте лайк",
    "редактор субтитров",
    "thank you for watching",
    "thanks for watching",
};

}  // namespace

bool is_hallucination(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::size_t words = 0;
  bool in_word = false;
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    const bool space = u_isUWhiteSpace(u.char32At(i));
    if (!space && !in_word && ++words > kMaxWords) return false;
    in_word = !space;
  }
  // Root-locale lowering is the language-neutral full mapping (final sigma included).
  u.toLower(icu::Locale::getRoot());
  std::string lower;
  u.toUTF8String(lower);
  for (std::string_view phrase : kPhrases) {
    if (lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace dazo
