// Track preparation and chunking: every track of a meeting made readable in
// the WAV form, and cut into speech chunk positions. Blocking; the job runs
// both on the blocking pool, track by track.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/chunker.h"
#include "audio/pcm.h"
#include "base/result.h"

namespace dazo {

struct PreparedAudio {
  WavReader reader;
  std::optional<std::filesystem::path> temp;  // the decoded copy the job must remove
};

// "interview.m4a" -> "interview.transcribe.wav", "voice" -> "voice.transcribe.wav".
std::filesystem::path temp_wav_path(const std::filesystem::path& track);

// A track already in the WAV form is read where it lies; any other file is
// decoded, streaming, into temp_wav_path beside it (an existing entry of that
// name is replaced). The caller has made sure that the track is a file in
// its meeting's place (MeetingStore::track_in_place). Errors are the texts
// the user sees; a failed decoding leaves no partial copy behind.
Result<PreparedAudio, std::string> prepare_audio(const std::filesystem::path& path);

struct ChunkPosition {
  std::uint64_t start_ms = 0;
  std::uint64_t samples = 0;

  friend bool operator==(const ChunkPosition&, const ChunkPosition&) = default;
};

// The track's chunks in order, read in blocks of 10 s; the samples are not
// kept. The error is the failed read's I/O text.
Result<std::vector<ChunkPosition>, std::string> chunk_source(const AudioSource& source,
                                                             const ChunkerConfig& config);

}  // namespace dazo
