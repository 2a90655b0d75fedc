/*
 * Loads a speaker model into a sherpa-onnx extractor and turns 16-bit samples into one voice
 * vector. Loading opens the path once, reads the file through that descriptor, has
 * check_speaker_model judge the bytes, and lets the library see the model only after that. The
 * resulting VoiceExtractor carries the library handle and the vector's dimension, and embed_voice
 * uses both with a new stream per call. Load failures come back as VoicesError, failures during
 * computation as a plain string.
 */
#include "voices/extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>

#include "base/unique_fd.h"
#include "core/text.h"
#include "voices/model_check.h"

namespace dazo {
namespace {

constexpr std::int32_t kSampleRate = 16000;
constexpr unsigned kMaxThreads = 16;

std::string displayed(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// Loops because one read may return fewer bytes than asked. Bytes appended to the file after its
// size was taken are not read.
Result<std::string, std::string> read_all(int fd, std::uintmax_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(std::string("read failed"));
    if (n == 0) break;  // shrank meanwhile: what is there is checked
    done += static_cast<std::size_t>(n);
  }
  // Cuts off the zero filler behind the last byte read, so the check sees only file content.
  bytes.resize(done);
  return bytes;
}

using Stream = CHandle<const SherpaOnnxOnlineStream, SherpaOnnxDestroyOnlineStream>;
using Embedding = CHandle<const float, SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding>;

}  // namespace

std::string VoicesError::text() const {
  switch (kind_) {
    case Kind::NotFound:
      return "модель голосов не найдена: " + detail_;
    case Kind::LoadFailed:
      return "модель голосов не загрузилась: " + detail_;
  }
  return {};
}

// 0 gives 1, 8 stays 8, and 40 gives 16.
unsigned model_threads(unsigned requested) { return std::clamp(requested, 1u, kMaxThreads); }

Result<VoiceExtractor, VoicesError> new_voice_extractor(const std::filesystem::path& model,
                                                        unsigned threads) {
  const std::string shown = displayed(model);
  const std::string& native = model.native();
  // c_str() ends at the first zero byte for open, which would then look up a shorter path than the
  // caller gave.
  if (native.find('\0') != std::string::npos) {
    return err(VoicesError::load_failed("путь к модели содержит нулевой байт"));
  }
  if (native.empty()) return err(VoicesError::not_found(shown));

  // Non-blocking, so that a FIFO in the model's place cannot hang the pass.
  UniqueFd fd(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return err(VoicesError::not_found(shown));
  struct stat st {};
  // A directory opens without error when read-only, so only this test turns it into NotFound.
  if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return err(VoicesError::not_found(shown));
  }
  if (!S_ISREG(st.st_mode)) return err(VoicesError::load_failed(shown, "not a regular file"));
  // Must come before read_all, which allocates the whole size at once.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxModelBytes) {
    return err(VoicesError::load_failed(shown, "larger than any speaker model"));
  }
  auto bytes = read_all(fd.get(), static_cast<std::uintmax_t>(st.st_size));
  if (!bytes) return err(VoicesError::load_failed(shown, bytes.error()));
  auto info = check_speaker_model(*bytes);
  if (!info) return err(VoicesError::load_failed(shown, info.error()));

  // The library reads the very file that was checked, through the open
  // descriptor: a file swapped in meanwhile is never what it loads.
  std::string checked = "/proc/self/fd/" + std::to_string(fd.get());
  SherpaOnnxSpeakerEmbeddingExtractorConfig config{};
  // The config holds a bare pointer, so `checked` and the open descriptor must both last until the
  // create call returns.
  config.model = checked.c_str();
  config.num_threads = static_cast<std::int32_t>(model_threads(threads));
  config.debug = 0;
  config.provider = "cpu";
  VoiceExtractor::Handle handle(SherpaOnnxCreateSpeakerEmbeddingExtractor(&config));
  if (!handle) return err(VoicesError::load_failed(shown, "the library refused the model"));
  std::int32_t dim = SherpaOnnxSpeakerEmbeddingExtractorDim(handle.get());
  // embed_voice copies dim() floats from a bare pointer, so the size the library reports has to
  // match the one that was checked.
  if (dim != info->output_dim) {
    return err(VoicesError::load_failed(shown, "the library reports another dimension"));
  }
  return VoiceExtractor(std::move(handle), static_cast<std::size_t>(dim));
}

Result<std::vector<float>, std::string> embed_voice(const VoiceExtractor& extractor,
                                                    std::span<const std::int16_t> samples) {
  std::vector<float> floats(samples.size());
  // Maps -32768 to -1.0, 16384 to 0.5, and 32767 to just under 1.0.
  std::transform(samples.begin(), samples.end(), floats.begin(),
                 [](std::int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); });
  // A model that passed every check can still fail while it runs (a node
  // whose shapes only clash on real input): the library then throws through
  // its C functions, and that must not end the pass's task.
  try {
    Stream stream(SherpaOnnxSpeakerEmbeddingExtractorCreateStream(extractor.handle_.get()));
    if (!stream) return std::vector<float>{};
    constexpr std::size_t kMaxBlock = std::numeric_limits<std::int32_t>::max();
    // The library takes a 32-bit count, so longer audio goes in as consecutive blocks; with no
    // samples the loop does not run.
    for (std::size_t at = 0; at < floats.size(); at += kMaxBlock) {
      std::size_t n = std::min(kMaxBlock, floats.size() - at);
      SherpaOnnxOnlineStreamAcceptWaveform(stream.get(), kSampleRate, floats.data() + at,
                                           static_cast<std::int32_t>(n));
    }
    // Has to follow the last block and precede the readiness test, since it tells the stream that
    // no more audio will come.
    SherpaOnnxOnlineStreamInputFinished(stream.get());
    if (!SherpaOnnxSpeakerEmbeddingExtractorIsReady(extractor.handle_.get(), stream.get())) {
      return std::vector<float>{};
    }
    Embedding v(
        SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(extractor.handle_.get(), stream.get()));
    if (!v) return std::vector<float>{};
    // Copies the floats out before `v` goes out of scope and the library's array is released.
    return std::vector<float>(v.get(), v.get() + extractor.dim());
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  } catch (...) {
    return err(std::string("the library failed without a message"));
  }
}

}  // namespace dazo
