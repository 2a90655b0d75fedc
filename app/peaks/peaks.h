// The waveform under the meeting player: 1600 bars, each the loudest sample of
// any track within its stretch of the meeting, cached as "peaks.json" in the
// meeting folder and keyed by the duration alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dazo {

inline constexpr std::size_t kPeakCount = 1600;

// The content of "peaks.json".
struct Peaks {
  std::uint64_t duration_ms = 0;
  std::vector<float> peaks;  // kPeakCount values from 0 to 1
};

// The stored values when "peaks.json" holds exactly kPeakCount of them for
// this duration; otherwise every track is read (a file in the WAV form in 10 s
// ranges, any other decoded as a stream) and the result is written back.
// Blocking; takes no lock. Errors: the platform's I/O text, or the
// ImportError text of a track that cannot be decoded.
Result<Peaks, std::string> peaks(const std::filesystem::path& meeting_dir,
                                 const std::vector<std::filesystem::path>& tracks,
                                 std::uint64_t duration_ms);

// The compact JSON form {"duration_ms":..,"peaks":[..]}, each value the
// shortest text that reads back as the same float.
std::string peaks_json(const Peaks& p);
// Reads that form (or the record's array form); a missing or repeated key, or
// a value of the wrong type, gives none. Other keys are ignored.
std::optional<Peaks> parse_peaks(std::string_view text);

}  // namespace dazo
