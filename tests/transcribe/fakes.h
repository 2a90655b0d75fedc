// Stand-ins for the transcription tests: a track held in memory whose
// samples name the chunk they belong to, and a recognizer whose answers and
// completion order the test scripts.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/openrouter/recognizer.h"
#include "audio/pcm.h"

namespace dazo::testing {

// Every sample is the second of the track it lies in (mod 32768), so the
// first sample of a chunk's WAV tells which chunk it is.
class MarkedSource final : public AudioSource {
 public:
  explicit MarkedSource(std::uint64_t samples, std::int16_t offset = 0)
      : samples_(samples), offset_(offset) {}
  std::uint64_t len() const override { return samples_; }
  Result<Samples, std::string> read_range(std::uint64_t start, std::uint64_t count) const override {
    if (fail_reads) return err(std::string("Input/output error"));
    Samples out;
    for (std::uint64_t i = start; i < std::min(samples_, start + count); ++i) {
      out.push_back(static_cast<std::int16_t>((i / 16000 + offset_) % 32768));
    }
    return out;
  }
  bool fail_reads = false;

 private:
  std::uint64_t samples_;
  std::int16_t offset_;
};

// The mark of a chunk's WAV: its first sample.
inline int wav_mark(const std::string& wav) {
  if (wav.size() < 46) return -1;
  return static_cast<std::int16_t>(static_cast<unsigned char>(wav[44]) |
                                   (static_cast<unsigned char>(wav[45]) << 8));
}

class ScriptedRecognizer final : public Recognizer {
 public:
  using Answer = Result<std::vector<RecognizedSegment>, std::string>;
  struct Script {
    std::vector<Answer> answers;  // per attempt; the last repeats
    bool gated = false;           // waits for release(mark) before answering
    bool fault = false;           // throws instead of answering

    static Script gate(std::vector<Answer> answers = {}) {
      return {std::move(answers), true, false};
    }
    static Script faulty() { return {{}, false, true}; }
    static Script answer(std::vector<Answer> answers) { return {std::move(answers), false, false}; }
  };

  void script(int mark, Script s) {
    std::lock_guard lock(mutex_);
    scripts_[mark] = std::move(s);
  }
  // The script of every mark without one of its own.
  void script_all(Script s) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(s);
  }
  void release(int mark) {
    {
      std::lock_guard lock(mutex_);
      released_.push_back(mark);
    }
    changed_.notify_all();
  }

  Answer recognize(std::string wav, std::stop_token stop) const override {
    const int mark = wav_mark(wav);
    std::unique_lock lock(mutex_);
    started_.push_back(mark);
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    changed_.notify_all();
    Script s = scripts_.count(mark) ? scripts_.at(mark) : fallback_;
    const std::size_t attempt = attempts_[mark]++;
    if (s.gated) {
      const bool released = changed_.wait_for(lock, stop, std::chrono::seconds(20), [&] {
        return std::count(released_.begin(), released_.end(), mark) > 0 || release_all_;
      });
      if (!released) {
        --in_flight_;
        ++abandoned_;
        changed_.notify_all();
        return err(std::string("abandoned"));
      }
    }
    --in_flight_;
    changed_.notify_all();
    if (s.fault) throw std::runtime_error("boom");
    if (s.answers.empty())
      return std::vector<RecognizedSegment>{{"чанк " + std::to_string(mark), 0, 500}};
    return s.answers[std::min(attempt, s.answers.size() - 1)];
  }

  void release_all() {
    {
      std::lock_guard lock(mutex_);
      release_all_ = true;
    }
    changed_.notify_all();
  }

  bool wait_started(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return started_.size() >= n; });
  }
  std::vector<int> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::size_t attempts(int mark) const {
    std::lock_guard lock(mutex_);
    return attempts_.count(mark) ? attempts_.at(mark) : 0;
  }
  std::size_t max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }
  std::size_t abandoned() const {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::map<int, Script> scripts_;
  Script fallback_;
  bool release_all_ = false;
  std::vector<int> released_;
  mutable std::vector<int> started_;
  mutable std::map<int, std::size_t> attempts_;
  mutable std::size_t in_flight_ = 0;
  mutable std::size_t max_in_flight_ = 0;
  mutable std::size_t abandoned_ = 0;
};

}  // namespace dazo::testing
