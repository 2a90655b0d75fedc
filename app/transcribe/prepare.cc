#include "app/transcribe/prepare.h"

#include <system_error>

namespace dazo {

namespace fs = std::filesystem;

fs::path temp_wav_path(const fs::path& track) {
  std::string name = track.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) {
    name.resize(dot + 1);
  } else {
    name += '.';
  }
  return track.parent_path() / (name + "transcribe.wav");
}

namespace {

// Removes a partial copy unless it was handed on.
class PartialCopy {
 public:
  explicit PartialCopy(fs::path path) : path_(std::move(path)) {}
  ~PartialCopy() {
    if (!kept_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  PartialCopy(const PartialCopy&) = delete;
  PartialCopy& operator=(const PartialCopy&) = delete;
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

// Whatever stands at the copy's name goes first: opening it for writing would
// follow a link out of the folder or block on a FIFO. A folder stays, and
// creating the file then fails with the system's text.
void clear_entry(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) fs::remove(path, ec);
}

}  // namespace

Result<PreparedAudio, std::string> prepare_audio(const fs::path& path) {
  if (auto reader = open_wav(path)) return PreparedAudio{std::move(reader).value(), std::nullopt};

  const fs::path temp = temp_wav_path(path);
  std::optional<WavWriter> writer;
  std::optional<PartialCopy> partial;
  std::optional<std::string> write_error;
  // The copy is made when the first samples come, so that the decoder's
  // verdict on a file it cannot open comes before any trouble with the copy.
  auto open_copy = [&]() -> bool {
    clear_entry(temp);
    auto created = WavWriter::create(temp);
    if (!created) {
      write_error = temp.string() + ": " + created.error();
      return false;
    }
    partial.emplace(temp);
    writer.emplace(std::move(created).value());
    return true;
  };
  auto decoded = decode_stream(path, [&](std::span<const std::int16_t> block) {
    if (!writer && !open_copy()) return false;
    if (auto r = writer->append(block); !r) {
      write_error = r.error();
      return false;
    }
    return true;
  });
  if (write_error) return err(std::move(*write_error));
  if (!decoded) return err(decoded.error().text());
  if (!writer && !open_copy()) return err(std::move(*write_error));
  if (auto r = writer->finalize(); !r) return err(r.error());
  auto reader = open_wav(temp);
  if (!reader) return err(reader.error());
  writer.reset();
  partial->keep();
  return PreparedAudio{std::move(reader).value(), temp};
}

Result<std::vector<ChunkPosition>, std::string> chunk_source(const AudioSource& source,
                                                             const ChunkerConfig& config) {
  constexpr std::uint64_t kBlock = 160000;  // 10 s
  Chunker chunker(config);
  std::vector<ChunkPosition> out;
  auto record = [&](const std::vector<Chunk>& chunks) {
    for (const Chunk& c : chunks) out.push_back({c.start_ms, c.samples.size()});
  };
  std::uint64_t position = 0;
  while (position < source.len()) {
    auto block = source.read_range(position, kBlock);
    if (!block) return err(std::move(block).error());
    if (block->empty()) break;
    position += block->size();
    record(chunker.push_at(position / 16, *block));
  }
  record(chunker.finish());
  return out;
}

}  // namespace dazo
