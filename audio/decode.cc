// Import decoding on FFmpeg. Every FFmpeg handle is owned by one RAII holder
// here and no FFmpeg type leaves this file.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

#include "audio/pcm.h"
#include "base/c_handle.h"
#include "base/unique_fd.h"

namespace dazo {

std::string ImportError::text() const {
  switch (kind_) {
    case Kind::Open:
      return "файл не открывается: " + detail_;
    case Kind::Unsupported:
      return "формат не поддерживается — подойдут mp3, m4a, wav, aiff, flac, ogg";
    case Kind::NoTrack:
      return "в файле нет звуковой дорожки";
    case Kind::Decode:
      return "файл повреждён: " + detail_;
  }
  return {};
}

namespace {

constexpr int kReadAhead = 65536;
// Blocks handed to the sink: about one second, so a writer behind it does
// few large writes instead of one per codec frame.
constexpr std::size_t kSinkBlock = kSampleRate;

// Only the containers the import promises. Probing picks among every demuxer
// FFmpeg has, many of them rarely exercised; anything else is refused.
constexpr const char* kContainers = "wav,aiff,mov,caf,matroska,ogg,aac,mp3,flac";

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// FFmpeg's release functions take the address of the pointer.
void free_avio(AVIOContext* c) {
  av_freep(&c->buffer);  // the context may have replaced the buffer we gave it
  avio_context_free(&c);
}
void free_format(AVFormatContext* f) { avformat_close_input(&f); }
void free_codec(AVCodecContext* c) { avcodec_free_context(&c); }
void free_packet(AVPacket* p) { av_packet_free(&p); }
void free_frame(AVFrame* f) { av_frame_free(&f); }

// The file we opened ourselves; FFmpeg reads it only through these callbacks.
class InputFile {
 public:
  explicit InputFile(int fd) : fd_(fd) {}

  static int read(void* opaque, std::uint8_t* buf, int size) {
    const int fd = static_cast<InputFile*>(opaque)->fd_.get();
    for (;;) {
      ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }

  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    const int fd = static_cast<InputFile*>(opaque)->fd_.get();
    if (whence & AVSEEK_SIZE) {
      struct stat st {};
      return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return r < 0 ? AVERROR(errno) : static_cast<std::int64_t>(r);
  }

 private:
  UniqueFd fd_;
};

// A container may name other resources (playlists, references); an import
// reads the one file it was given and nothing else.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

void quiet_ffmpeg() {
  // The system keeps no log; FFmpeg's complaints about damaged data would
  // only litter the error stream.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Collects converted samples and hands them on in blocks.
class BlockedSink {
 public:
  explicit BlockedSink(const SampleSink& sink) : sink_(sink) { buffer_.reserve(2 * kSinkBlock); }
  Samples& buffer() { return buffer_; }
  // False once the sink asked to stop.
  bool hand_on(bool all) {
    if (buffer_.empty() || (!all && buffer_.size() < kSinkBlock)) return true;
    total_ += buffer_.size();
    bool go_on = sink_(std::span<const std::int16_t>(buffer_));
    buffer_.clear();
    return go_on;
  }
  std::uint64_t total() const { return total_; }

 private:
  const SampleSink& sink_;
  Samples buffer_;
  std::uint64_t total_ = 0;
};

// Below this a stream is no audio anyone recorded: a few bytes at 1 Hz would
// decode into hours at 16 kHz.
constexpr int kMinRate = 1000;
constexpr int kMaxFailedFrames = 64;
constexpr std::size_t kMaxPieceValues = std::size_t{1} << 18;

// Samples of one FFmpeg sample format as floats, scaled as FFmpeg's own
// converter scales them (by a power of two, so exactly).
template <class T>
float scaled(T v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return static_cast<float>(static_cast<int>(v) - 0x80) * (1.0f / (1 << 7));
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<float>(v) * (1.0f / (1 << 15));
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return static_cast<float>(v) * (1.0f / static_cast<float>(1U << 31));
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return static_cast<float>(v) * (1.0f / static_cast<float>(std::uint64_t{1} << 63));
  } else {
    return static_cast<float>(v);  // float and double
  }
}

// Frames [first, first + count) of every channel, interleaved, into out.
template <class T>
void gather(const AVFrame& frame, bool planar, std::size_t first, std::size_t count,
            std::size_t channels, float* out) {
  auto at = [](const std::uint8_t* base, std::size_t index) {
    T v;
    std::memcpy(&v, base + index * sizeof(T), sizeof(T));
    return scaled(v);
  };
  if (!planar) {
    const std::uint8_t* base = frame.extended_data[0];
    for (std::size_t k = 0; k < count * channels; ++k) out[k] = at(base, first * channels + k);
    return;
  }
  for (std::size_t c = 0; c < channels; ++c) {
    const std::uint8_t* base = frame.extended_data[c];
    for (std::size_t i = 0; i < count; ++i) out[i * channels + c] = at(base, first + i);
  }
}

// False for a sample format this reads nowhere.
bool gather_any(const AVFrame& frame, std::size_t first, std::size_t count, std::size_t channels,
                float* out) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format) != 0;
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8:
      gather<std::uint8_t>(frame, planar, first, count, channels, out);
      return true;
    case AV_SAMPLE_FMT_S16:
      gather<std::int16_t>(frame, planar, first, count, channels, out);
      return true;
    case AV_SAMPLE_FMT_S32:
      gather<std::int32_t>(frame, planar, first, count, channels, out);
      return true;
    case AV_SAMPLE_FMT_S64:
      gather<std::int64_t>(frame, planar, first, count, channels, out);
      return true;
    case AV_SAMPLE_FMT_FLT:
      gather<float>(frame, planar, first, count, channels, out);
      return true;
    case AV_SAMPLE_FMT_DBL:
      gather<double>(frame, planar, first, count, channels, out);
      return true;
    default:
      return false;
  }
}

// Turns decoded frames of any sample format and channel count into
// interleaved floats and then into the system's form, restarting the
// resampler whenever the stream's rate or channel count changes. FFmpeg's
// own converter is not used: it refuses more than 64 channels.
class FrameConverter {
 public:
  // Hands the output on through `out` in pieces, so that a low rate cannot
  // turn one frame into one huge block.
  Result<void, ImportError> convert(const AVFrame& frame, BlockedSink& out) {
    const int channels = frame.ch_layout.nb_channels > 0 ? frame.ch_layout.nb_channels : 1;
    if (frame.sample_rate > 0 && frame.sample_rate < kMinRate) {
      return err(ImportError::decode("частота " + std::to_string(frame.sample_rate) +
                                     " Гц — ниже " + std::to_string(kMinRate) + " Гц"));
    }
    const auto rate = static_cast<std::uint32_t>(frame.sample_rate > 0 ? frame.sample_rate : 0);
    if (!resampler_ || resampler_->channels() != static_cast<std::size_t>(channels) ||
        resampler_->rate() != rate) {
      // A chained Ogg or a changing MP3 must not be resampled with the first
      // section's parameters: that is wrong speed and pitch.
      resampler_.emplace(static_cast<std::size_t>(channels), rate);
    }
    const int n = frame.nb_samples;
    if (n <= 0) return {};
    const auto ch = static_cast<std::size_t>(channels);
    // At most about one block of output per piece, whatever the rate, and a
    // bounded piece of input whatever the channel count.
    std::size_t piece = rate == 0 ? static_cast<std::size_t>(n) : kSinkBlock * rate / kSampleRate;
    piece = std::clamp<std::size_t>(piece, 1, std::max<std::size_t>(1, kMaxPieceValues / ch));
    for (std::size_t first = 0; first < static_cast<std::size_t>(n); first += piece) {
      const std::size_t count = std::min(piece, static_cast<std::size_t>(n) - first);
      floats_.resize(count * ch);
      if (!gather_any(frame, first, count, ch, floats_.data())) {
        return err(ImportError::decode(av_error_text(AVERROR(EINVAL))));
      }
      resampler_->push(std::span<const float>(floats_), out.buffer());
      if (!out.hand_on(false)) {
        stopped_ = true;
        return {};
      }
    }
    return {};
  }

  // The sink asked to stop during the last convert.
  bool stopped() const { return stopped_; }

 private:
  std::optional<Resampler> resampler_;
  std::vector<float> floats_;  // reused for every piece
  bool stopped_ = false;
};

}  // namespace

Result<DecodeSummary, ImportError> decode_stream(const std::filesystem::path& path,
                                                 const SampleSink& sink) {
  quiet_ffmpeg();
  int fd;
  do {
    // Non-blocking only so that opening a FIFO cannot hang; it is refused below.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(ImportError::open(std::system_category().message(errno)));
  InputFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(ImportError::open(std::system_category().message(errno)));
  if (S_ISDIR(st.st_mode)) return err(ImportError::open(std::system_category().message(EISDIR)));
  // A FIFO or a device would block the decoder or never end.
  if (!S_ISREG(st.st_mode)) return err(ImportError::open("это не обычный файл"));

  auto* buffer = static_cast<unsigned char*>(av_malloc(kReadAhead));
  if (buffer == nullptr) return err(ImportError::decode(av_error_text(AVERROR(ENOMEM))));
  CHandle<AVIOContext, free_avio> io(avio_alloc_context(
      buffer, kReadAhead, 0, &file, &InputFile::read, nullptr, &InputFile::seek));
  if (!io) {
    av_free(buffer);
    return err(ImportError::decode(av_error_text(AVERROR(ENOMEM))));
  }

  AVFormatContext* raw_format = avformat_alloc_context();
  if (raw_format == nullptr) return err(ImportError::decode(av_error_text(AVERROR(ENOMEM))));
  raw_format->pb = io.get();
  raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw_format->io_open = &refuse_nested_open;
  raw_format->format_whitelist = av_strdup(kContainers);
  raw_format->protocol_whitelist = av_strdup("none");
  // The name only carries the extension as a hint for probing; the bytes come
  // from our own file through `io`.
  const std::string hint = path.filename().string();
  // On failure FFmpeg frees the context itself.
  if (avformat_open_input(&raw_format, hint.c_str(), nullptr, nullptr) < 0) {
    return err(ImportError::unsupported());
  }
  CHandle<AVFormatContext, free_format> format(raw_format);
  // Some containers state the codec parameters only in the packets; a failure
  // here is not final, the decoder still sees every packet.
  (void)avformat_find_stream_info(format.get(), nullptr);

  int index = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters* par = format->streams[i]->codecpar;
    if (index < 0 && par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id != AV_CODEC_ID_NONE) {
      index = static_cast<int>(i);
    } else {
      format->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  if (index < 0) return err(ImportError::no_track());

  const AVCodecParameters* par = format->streams[index]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (codec == nullptr) return err(ImportError::unsupported());
  CHandle<AVCodecContext, free_codec> decoder(avcodec_alloc_context3(codec));
  if (!decoder || avcodec_parameters_to_context(decoder.get(), par) < 0 ||
      avcodec_open2(decoder.get(), codec, nullptr) < 0) {
    return err(ImportError::unsupported());
  }

  CHandle<AVPacket, free_packet> packet(av_packet_alloc());
  CHandle<AVFrame, free_frame> frame(av_frame_alloc());
  if (!packet || !frame) return err(ImportError::decode(av_error_text(AVERROR(ENOMEM))));

  FrameConverter converter;
  BlockedSink out(sink);
  bool stopped = false;

  // Pulls every frame the decoder has ready. Damaged data costs only its own
  // audio; other failures end the import.
  auto drain = [&]() -> Result<void, ImportError> {
    for (int failures = 0;;) {
      int r = avcodec_receive_frame(decoder.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r == AVERROR(ENOMEM)) return err(ImportError::decode(av_error_text(r)));
      if (r < 0) {
        // A frame that failed to decode; a decoder that keeps failing
        // without taking input must not hold the import for ever.
        if (++failures > kMaxFailedFrames) return {};
        continue;
      }
      auto c = converter.convert(*frame, out);
      av_frame_unref(frame.get());
      if (!c) return c;
      if (converter.stopped()) {
        stopped = true;
        return {};
      }
    }
  };

  for (;;) {
    int r = av_read_frame(format.get(), packet.get());
    if (r == AVERROR_EOF) break;
    if (r < 0) return err(ImportError::decode(av_error_text(r)));
    if (packet->stream_index != index) {
      av_packet_unref(packet.get());
      continue;
    }
    r = avcodec_send_packet(decoder.get(), packet.get());
    av_packet_unref(packet.get());
    // Decoders report damage in many ways (the AAC decoder as -1, ALAC as
    // "patch welcome"): any failure but a lack of memory costs only the packet.
    if (r == AVERROR(ENOMEM)) return err(ImportError::decode(av_error_text(r)));
    if (auto d = drain(); !d) return err(std::move(d).error());
    if (stopped) return DecodeSummary{out.total(), true};
  }
  // Codecs with delay hold their last frames until told the input has ended.
  if (avcodec_send_packet(decoder.get(), nullptr) == 0) {
    if (auto d = drain(); !d) return err(std::move(d).error());
    if (stopped) return DecodeSummary{out.total(), true};
  }
  if (!out.hand_on(true)) return DecodeSummary{out.total(), true};
  return DecodeSummary{out.total(), false};
}

Result<Samples, ImportError> decode_file(const std::filesystem::path& path) {
  Samples all;
  auto r = decode_stream(path, [&](std::span<const std::int16_t> block) {
    all.insert(all.end(), block.begin(), block.end());
    return true;
  });
  if (!r) return err(std::move(r).error());
  return all;
}

}  // namespace dazo
