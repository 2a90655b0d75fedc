#include "app/peaks/peaks.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "app/store/record_reader.h"
#include "audio/pcm.h"
#include "core/files.h"
#include "core/json.h"

namespace dazo {
namespace {

constexpr std::uint64_t kReadBlock = 160000;  // 10 s of the WAV form

// Raises each bucket to the loudest sample that falls into it.
class Bucketer {
 public:
  explicit Bucketer(std::uint64_t duration_ms)
      : group_(group_for(duration_ms)), values_(kPeakCount, 0.0f) {}

  // ceil(max(duration_ms * 16, 1) / 1600), which is ceil(duration_ms / 100):
  // the duration comes from meeting.json, and the product could wrap to a
  // group of 0 for a huge one.
  static std::uint64_t group_for(std::uint64_t duration_ms) {
    if (duration_ms == 0) return 1;
    return duration_ms / 100 + (duration_ms % 100 != 0 ? 1 : 0);
  }

  void add(std::span<const std::int16_t> block) {
    for (std::int16_t s : block) {
      const std::uint64_t bucket = std::min<std::uint64_t>(index_ / group_, kPeakCount - 1);
      // |s| / 32768 is exact in single precision, so -32768 gives 1.0.
      const float v = static_cast<float>(std::abs(static_cast<int>(s))) * (1.0f / 32768.0f);
      if (v > values_[bucket]) values_[bucket] = v;
      ++index_;
    }
  }
  const std::vector<float>& values() const { return values_; }

 private:
  std::uint64_t group_;
  std::uint64_t index_ = 0;
  std::vector<float> values_;
};

Result<std::vector<float>, std::string> track_peaks(const std::filesystem::path& track,
                                                    std::uint64_t duration_ms) {
  Bucketer bucketer(duration_ms);
  if (auto reader = open_wav(track)) {
    for (std::uint64_t pos = 0; pos < reader->len();) {
      auto block = reader->read_range(pos, kReadBlock);
      if (!block) return err(std::move(block).error());
      if (block->empty()) break;
      bucketer.add(*block);
      pos += block->size();
    }
    return bucketer.values();
  }
  // Not the WAV form (an import, or a WAV at another rate): decoded as a
  // stream, so a long file is never held whole.
  auto decoded = decode_stream(track, [&](std::span<const std::int16_t> block) {
    bucketer.add(block);
    return true;
  });
  if (!decoded) return err(decoded.error().text());
  return bucketer.values();
}

// In place, not through a temporary file: the cache is disposable and a
// damaged one is simply computed again. A fresh file, so that a link planted
// at its name cannot make the cache overwrite a file elsewhere.
void write_in_place(const std::filesystem::path& path, const std::string& text) {
  auto fd = create_fresh_file(path);
  if (!fd) return;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd->get(), p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string peaks_json(const Peaks& p) {
  json::Writer w(json::Style::Compact);
  w.begin_object().key("duration_ms").unsigned_number(p.duration_ms).key("peaks").begin_array();
  for (float v : p.peaks) w.float_number(v);
  w.end_array().end_object();
  return w.take();
}

std::optional<Peaks> parse_peaks(std::string_view text) {
  static constexpr RecordNames kNames{"struct Peaks", "struct Peaks with 2 elements"};
  static constexpr RecordField<Peaks> kFields[] = {
      {"duration_ms", &read_member<&Peaks::duration_ms>},
      {"peaks", &read_member<&Peaks::peaks>},
  };
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto record = read_record<Peaks>(*value, kNames, kFields);
  if (!record) return std::nullopt;
  return std::move(record).value();
}

Result<Peaks, std::string> peaks(const std::filesystem::path& meeting_dir,
                                 const std::vector<std::filesystem::path>& tracks,
                                 std::uint64_t duration_ms) {
  const auto cache = meeting_dir / "peaks.json";
  // Only a regular file can be the cache: reading a FIFO or a device in its
  // place would block or never end.
  std::error_code ec;
  if (std::filesystem::is_regular_file(cache, ec)) {
    if (auto text = read_file(cache)) {
      if (auto stored = parse_peaks(*text);
          stored && stored->duration_ms == duration_ms && stored->peaks.size() == kPeakCount) {
        return std::move(*stored);
      }
    }
  }

  Peaks result{duration_ms, std::vector<float>(kPeakCount, 0.0f)};
  for (const auto& track : tracks) {
    auto values = track_peaks(track, duration_ms);
    if (!values) return err(std::move(values).error());
    for (std::size_t k = 0; k < kPeakCount; ++k) {
      result.peaks[k] = std::max(result.peaks[k], (*values)[k]);
    }
  }
  write_in_place(cache, peaks_json(result));
  return result;
}

}  // namespace dazo
