// Generated speech for the voice tests and benchmarks: espeak-ng and flite
// voices read sentences, sox turns them into the system's WAV form without
// dither, so every run hears the same samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/pcm.h"

namespace dazo::testing {

// Builds spoken test audio by running command-line speech and sound tools and reading the result
// back into memory. conversation() picks its texts from the fixed list here, and speech() has
// speak() render each one to a WAV in the caller's folder before loading the samples. The turns
// are joined with silence and timed from the running sample count, at 16 samples per millisecond.
// A step that fails ends the chain: speak() returns false, the other two an empty optional. The
// texts hold no apostrophe, because speak() puts them between single quotes in a shell command.
inline const std::vector<std::string>& sentences() {
  static const std::vector<std::string> s = {
      "The quarterly report is ready and the numbers look better than expected.",
      "We should call the supplier tomorrow morning about the late delivery.",
      "Please check the settings page before we publish the new version.",
      "I think the meeting with the design team went quite well today.",
      "Our budget for the next month does not include any new hardware.",
      "Could you send me the notes from the last call with the customer?",
      "The test servers were restarted twice during the night.",
      "Let us move the planning session to Thursday afternoon.",
      "Nobody has answered the question about the translation yet.",
      "The sound quality improved a lot after the new microphone arrived.",
      "I will write the summary and share it with everyone by evening.",
      "We need two more people for the support team before summer.",
      "The new office has a kitchen, two meeting rooms and a quiet corner.",
      "Somebody forgot to renew the certificate, so the site was down for an hour.",
      "Last year we spent far too much on travel and too little on training.",
      "Can we agree that the first version ships without the export feature?",
      "The printer on the third floor has been broken since Monday.",
      "Our biggest customer wants a demonstration before the end of the week.",
      "I tried the beta on my phone and the battery lasted the whole day.",
      "Three candidates applied for the position and two of them look strong.",
      "Remember to book the room for the workshop at least a week ahead.",
      "The backup finished at four in the morning without a single error.",
      "We could save money if we moved the old servers to the cloud.",
      "Thank you all, that was a useful discussion, see you next Tuesday.",
  };
  return s;
}

// A voice: "espeak:en+m2" or "flite:rms".
inline bool speak(const std::string& voice, const std::string& text,
                  const std::filesystem::path& wav) {
  std::filesystem::path raw = wav.string() + ".raw.wav";
  // "flite:rms" splits into "flite" and "rms". Without a colon both parts are the whole string,
  // since npos + 1 wraps to 0, and an engine other than "flite" goes to espeak-ng.
  std::string engine = voice.substr(0, voice.find(':'));
  std::string name = voice.substr(voice.find(':') + 1);
  std::string cmd = engine == "flite"
                        ? "flite -voice " + name + " -t '" + text + "' -o '" + raw.string() + "'"
                        : "espeak-ng -v " + name + " -w '" + raw.string() + "' '" + text + "'";
  // sox runs only if the synthesizer exited with 0, so a failed voice is not hidden by a later
  // step.
  bool ok = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0 &&
            std::system(("sox -D -V1 '" + raw.string() + "' -r 16000 -c 1 -b 16 '" + wav.string() +
                         "' >/dev/null 2>&1")
                            .c_str()) == 0;
  // Removed on failure too; a file that was never written is no error here.
  std::filesystem::remove(raw);
  return ok;
}

inline std::optional<Samples> speech(const std::string& voice, const std::string& text,
                                     const std::filesystem::path& dir) {
  // The name is fixed, so each call overwrites the last utterance. Calls running at the same time
  // need folders of their own.
  auto wav = dir / "utterance.wav";
  if (!speak(voice, text, wav)) return std::nullopt;
  auto reader = open_wav(wav);
  if (!reader) return std::nullopt;
  auto samples = reader->read_range(0, reader->len());
  if (!samples) return std::nullopt;
  return std::move(samples).value();
}

// Turns of several voices on one timeline, 400 ms of silence between them.
struct Turn {
  std::size_t voice = 0;  // index into the voices given
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};
struct Conversation {
  Samples audio;
  std::vector<Turn> turns;
};

// `turns` turns, the voices taking turns in order, each reading the next
// sentence.
inline std::optional<Conversation> conversation(const std::vector<std::string>& voices,
                                                std::size_t turns,
                                                const std::filesystem::path& dir) {
  Conversation c;
  // 400 ms at 16 samples per millisecond, 6400 zero samples.
  const Samples gap(400 * 16, 0);
  for (std::size_t t = 0; t < turns; ++t) {
    // Both indexes wrap around, so `voices` must not be empty when turns are asked for.
    auto s = speech(voices[t % voices.size()], sentences()[t % sentences().size()], dir);
    if (!s) return std::nullopt;
    c.audio.insert(c.audio.end(), gap.begin(), gap.end());
    // Taken after the gap and before the speech is appended, so start_ms points at the utterance.
    // With a first utterance of 32000 samples, turn 0 is 400 to 2400 ms and turn 1 starts at 2800.
    Turn turn{t % voices.size(), c.audio.size() / 16, (c.audio.size() + s->size()) / 16};
    c.audio.insert(c.audio.end(), s->begin(), s->end());
    c.turns.push_back(turn);
  }
  c.audio.insert(c.audio.end(), gap.begin(), gap.end());
  return c;
}

}  // namespace dazo::testing
