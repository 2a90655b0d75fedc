// Speech-to-text models invent stock phrases over silence and noise (video
// outros, subtitle credits); segments holding them are dropped.
#pragma once

#include <string_view>

namespace dazo {

// True for a text of at most 12 words that, fully lower-cased, contains one
// of the known phrases anywhere, inside a longer word too.
bool is_hallucination(std::string_view text);

}  // namespace dazo
