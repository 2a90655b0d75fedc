#include "app/openrouter/hallucination.h"

#include <gtest/gtest.h>

namespace dazo {
namespace {

TEST(IsHallucination, KnownPhrasesInShortTexts) {
  const struct {
    std::string_view text;
    bool invented;
  } cases[] = {
      {"Продолжение следует...", true},
      {"Спасибо за просмотр!", true},
      {"Спасибо!", false},
      {"Субтитры сделал DimaTorzok", true},
      {"Редактор субтитров А.Синецкая", true},
      {"с субтитрами", true},
      {"ПОДПИСЫВАЙТЕСЬ НА КАНАЛ", true},
      {"Ставьте лайк и подписывайтесь", true},
      {"Thanks for watching!", true},
      {"THANK YOU FOR WATCHING", true},
      {"Давайте обсудим план на квартал", false},
      {"", false},
      // 12 words still count as a short invented line, 13 do not.
      {"раз два три четыре пять шесть семь восемь девять подпишись на канал", true},
      {"раз два три четыре пять шесть семь восемь девять десять подпишись на канал", false},
      // Every Unicode white space separates words: a no-break space and an em space.
      {"раз\u00a0два\u2003три четыре пять шесть семь восемь девять десять подпишись на канал",
       false},
      // Spaces around and between words are not words.
      {"   раз  два три четыре пять шесть семь восемь девять подпишись на канал   ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hallucination(c.text), c.invented) << c.text;
}

}  // namespace
}  // namespace dazo
