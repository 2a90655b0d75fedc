#include "app/transcribe/transcript.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "core/text.h"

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

std::string speaker_label(const Speaker& speaker) {
  switch (speaker.kind) {
    case Speaker::Kind::Me:
      return "Я";
    case Speaker::Kind::Others:
      return "Собеседники";
    case Speaker::Kind::Unknown:
      return "Спикер 1";
    case Speaker::Kind::Voice:
      return "Спикер " + std::to_string(speaker.n);
  }
  return {};
}

std::string format_clock(std::uint64_t ms) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu",
                static_cast<unsigned long long>(ms / 3600000),
                static_cast<unsigned long long>(ms / 60000 % 60),
                static_cast<unsigned long long>(ms / 1000 % 60));
  return buf;
}

namespace {

// A line break inside an utterance would let its text open a heading ("## ")
// or a code fence in the note and so break the note's sections: every run of
// line breaks (LF, CR, VT, FF, NEL, LS, PS) becomes one blank. The other C0
// controls but tab (NUL, BEL, ESC from the service) have no place in a note
// and are dropped.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_break = false;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      len = 1;
    } else if (text.substr(i, 2) == "\u0085") {
      len = 2;
    } else if (text.substr(i, 3) == "\u2028" || text.substr(i, 3) == "\u2029") {
      len = 3;
    }
    if (len == 0 && c < 0x20 && c != '\t') {
      ++i;
      continue;
    }
    if (len == 0) {
      out.push_back(text[i++]);
      in_break = false;
      continue;
    }
    if (!in_break) out.push_back(' ');
    in_break = true;
    i += len;
  }
  return out;
}

}  // namespace

std::string render_transcript_line(const Segment& segment) {
  return "**" + format_clock(segment.start_ms) + " " + speaker_label(segment.speaker) + ":** " +
         one_line(segment.text);
}

std::string render_progress_line(const Segment& segment) {
  if (segment.speaker.kind == Speaker::Kind::Me) return render_transcript_line(segment);
  return "**" + format_clock(segment.start_ms) + "** " + one_line(segment.text);
}

namespace {

bool same_speaker(const Speaker& a, const Speaker& b) {
  return a.kind == b.kind && (a.kind != Speaker::Kind::Voice || a.n == b.n);
}

}  // namespace

std::string render_transcript_markdown(const std::vector<Segment>& segments) {
  constexpr std::uint64_t kJoinGapMs = 1500;
  constexpr std::size_t kMaxJoinedChars = 599;
  std::string out = "## " + std::string(kTranscriptHeading);
  const Segment* prev = nullptr;
  std::size_t count = 0;
  for (const Segment& s : segments) {
    const bool join =
        prev != nullptr && same_speaker(s.speaker, prev->speaker) &&
        s.start_ms <= saturating_add(std::max(prev->start_ms, prev->end_ms), kJoinGapMs) &&
        count <= kMaxJoinedChars;
    if (join) {
      out += ' ';
      out += one_line(s.text);
      count += count_chars(s.text) + 1;
    } else {
      out += "\n\n";
      out += render_transcript_line(s);
      count = count_chars(s.text);
    }
    prev = &s;
  }
  if (segments.empty()) out += "\n\nРечи в записи не нашлось.";
  out += '\n';
  return out;
}

}  // namespace dazo
