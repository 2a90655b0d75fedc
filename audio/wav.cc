/*
 * Writes, reads and repairs the WAV form through POSIX descriptors at explicit offsets, so no
 * transfer depends on the file position. A writer starts with a header declaring no data, appends
 * samples behind it and rewrites the header from its count when finalized or closed. Opening walks
 * the chunks once and keeps only the path, data offset and sample count, which later range reads
 * use on descriptors of their own. Repair takes the length from the file's size instead of the
 * header, but only where the header matches the one built here.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>

#include "audio/pcm.h"
#include "base/unique_fd.h"

namespace dazo {
namespace {

// RIFF size = data size + 36 must fit 32 bits.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFDBull;

// Takes the code as an argument so that errno is captured at the failing call, before any later
// call can change it.
std::string errno_text(int e) { return std::system_category().message(e); }

// Low byte first whatever the sign of char: 16000 (0x3E80) is stored as 80 3E.
void put_u16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}
void put_u32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint16_t get_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t get_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Builds the header from the data size alone. The caller keeps data_bytes at or below 0xFFFFFFDB,
// where the RIFF size reaches exactly 0xFFFFFFFF; one more would wrap it to 0. The other fields
// are constant: PCM, one channel, 32000 bytes per second, 2 bytes per frame, 16 bits.
std::array<char, kWavHeaderBytes> make_header(std::uint32_t data_bytes) {
  std::array<char, kWavHeaderBytes> h{};
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, data_bytes + 36);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h.data() + 16, 16);
  put_u16(h.data() + 20, 1);
  put_u16(h.data() + 22, 1);
  put_u32(h.data() + 24, kSampleRate);
  put_u32(h.data() + 28, kSampleRate * 2);
  put_u16(h.data() + 32, 2);
  put_u16(h.data() + 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h.data() + 40, data_bytes);
  return h;
}

// Samples go to and from disk as they lie in memory.
static_assert(std::endian::native == std::endian::little, "the WAV form is little-endian");

// Writes at an explicit offset until done: continues partial writes, retries EINTR.
Result<void, std::string> write_all_at(int fd, const char* data, std::size_t size,
                                       std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    // A write that makes no progress sets no errno, so it is reported as an I/O error instead of
    // looping forever.
    if (n == 0) return err(errno_text(EIO));
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Reads exactly size bytes at offset; a short read is "unexpected end of file".
Result<void, std::string> read_exact_at(int fd, void* buf, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    if (n == 0) return err(std::string("unexpected end of file"));
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Returns -1 with errno still set on failure, so callers must look at errno before making another
// call.
int open_read(const std::filesystem::path& path) {
  int fd;
  do {
    // Non-blocking so that a FIFO in a track's place fails instead of
    // hanging; regular files ignore the flag.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// ----- WavWriter

Result<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err(errno_text(errno));
  auto header = make_header(0);
  if (auto r = write_all_at(fd, header.data(), header.size(), 0); !r) {
    ::close(fd);
    return err(r.error());
  }
  return WavWriter(fd);
}

WavWriter::WavWriter(WavWriter&& other) noexcept : fd_(other.fd_), samples_(other.samples_) {
  other.fd_ = -1;
}

// The target finalizes and closes its own file first, or its header would stay stale and its
// descriptor leak. Clearing other.fd_ leaves one owner. The self-check matters because
// close_file() would otherwise close the very file being kept.
WavWriter& WavWriter::operator=(WavWriter&& other) noexcept {
  if (this != &other) {
    close_file();
    fd_ = other.fd_;
    samples_ = other.samples_;
    other.fd_ = -1;
  }
  return *this;
}

WavWriter::~WavWriter() { close_file(); }

// The header goes out before the close because finalize() writes through fd_. A moved-from writer
// holds -1 and does nothing here. Callers that need to know whether the last header was written
// must call finalize() themselves.
void WavWriter::close_file() {
  if (fd_ < 0) return;
  (void)finalize();
  ::close(fd_);
  fd_ = -1;
}

Result<void, std::string> WavWriter::append(std::span<const std::int16_t> samples) {
  if (samples.empty()) return {};
  // Always at the offset the count implies: after a partly failed write the
  // next block overwrites the stray bytes instead of landing behind them.
  auto r = write_all_at(fd_, reinterpret_cast<const char*>(samples.data()), samples.size() * 2,
                        kWavHeaderBytes + 2 * samples_);
  // The count stays put on failure, so the same block can be appended again at the same offset:
  // with 1600 samples written, that is byte 3244.
  if (!r) return r;
  samples_ += samples.size();
  return {};
}

Result<void, std::string> WavWriter::finalize() {
  auto data_bytes =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(2 * samples_, kMaxDataBytes));
  auto header = make_header(data_bytes);
  if (auto r = write_all_at(fd_, header.data(), header.size(), 0); !r) return r;
  // Leave the file position where the next sample belongs, not at the file's
  // end, which a partly failed write may have moved.
  if (::lseek(fd_, static_cast<off_t>(kWavHeaderBytes + 2 * samples_), SEEK_SET) < 0) {
    return err(errno_text(errno));
  }
  return {};
}

// ----- reading

Result<WavReader, std::string> open_wav(const std::filesystem::path& path) {
  UniqueFd fd(open_read(path));
  if (fd.get() < 0) return err(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(errno_text(errno));
  const auto length = static_cast<std::uint64_t>(st.st_size);

  unsigned char riff[12];
  if (!read_exact_at(fd.get(), riff, sizeof riff, 0) || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return err(std::string("не WAV"));
  }

  bool have_fmt = false;
  std::uint64_t offset = 12;
  for (;;) {
    if (offset + 8 > length) return err(std::string("нет блока data"));
    unsigned char chunk[8];
    if (auto r = read_exact_at(fd.get(), chunk, sizeof chunk, offset); !r) return err(r.error());
    const std::string_view id(reinterpret_cast<const char*>(chunk), 4);
    const std::uint64_t size = get_u32(chunk + 4);
    if (id == "fmt ") {
      unsigned char fmt[16];
      if (!read_exact_at(fd.get(), fmt, sizeof fmt, offset + 8)) {
        return err(std::string("короткий fmt"));
      }
      if (get_u16(fmt) != 1 || get_u16(fmt + 2) != 1 || get_u32(fmt + 4) != kSampleRate ||
          get_u16(fmt + 14) != 16) {
        return err(std::string("нужен WAV 16 кГц, моно, 16 бит"));
      }
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) return err(std::string("data раньше fmt"));
      const std::uint64_t data_offset = offset + 8;
      const std::uint64_t present = length > data_offset ? length - data_offset : 0;
      // The smaller of declared and present bytes wins, so a truncated file yields only what it
      // holds, and a header declaring 0 yields no samples even if data follows. Halving drops an
      // odd last byte: 1001 bytes give 500 samples.
      return WavReader(path, data_offset, std::min(present, size) / 2);
    }
    // Chunks are padded to an even length that the size field leaves out: a chunk of size 5 moves
    // the offset by 8 + 5 + 1 = 14. Without the pad byte, the next id would be read one byte
    // early.
    offset += 8 + size + (size & 1);
  }
}

Result<Samples, std::string> WavReader::read_range(std::uint64_t start, std::uint64_t count) const {
  UniqueFd fd(open_read(path_));
  if (fd.get() < 0) return err(errno_text(errno));
  // Clamped by subtraction, since start + count could overflow for a huge count. Of 100 samples,
  // start 90 and count 50 give 10. The file is opened even when nothing is to be read, so a
  // missing file is still an error.
  const std::uint64_t n = start >= samples_ ? 0 : std::min(count, samples_ - start);
  Samples out(n);
  if (n == 0) return out;
  if (auto r = read_exact_at(fd.get(), out.data(), 2 * n, data_offset_ + 2 * start); !r) {
    return err(r.error());
  }
  return out;
}

Result<std::uint64_t, std::string> mend_wav_length(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  UniqueFd fd(raw);
  if (fd.get() < 0) return err(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string("не WAV"));
  const auto length = static_cast<std::uint64_t>(st.st_size);

  std::array<char, kWavHeaderBytes> header{};
  // The length test comes first and the lambda runs only after a full read, so the comparison sees
  // real header bytes. It covers bytes 0-3 and 8-39, skipping the RIFF size at 4 and the data size
  // at 40.
  const bool ours = length >= kWavHeaderBytes &&
                    read_exact_at(fd.get(), header.data(), header.size(), 0).ok() && [&] {
                      // Equal to the writer's header in everything but the two sizes.
                      auto model = make_header(0);
                      return std::memcmp(header.data(), model.data(), 4) == 0 &&
                             std::memcmp(header.data() + 8, model.data() + 8, 32) == 0;
                    }();
  if (!ours) {
    auto wav = open_wav(path);
    if (!wav) return err(std::move(wav).error());
    return wav->samples();
  }
  // Clearing the lowest bit drops half a sample left by an interrupted write: a file of 1047 bytes
  // has 1003 after the header, so 1002 are declared and 501 samples returned.
  const std::uint64_t data = std::min((length - kWavHeaderBytes) & ~std::uint64_t{1}, kMaxDataBytes);
  auto mended = make_header(static_cast<std::uint32_t>(data));
  // A header that is already right is not rewritten, so repeating the repair leaves the file
  // untouched.
  if (std::memcmp(mended.data(), header.data(), header.size()) != 0) {
    if (auto r = write_all_at(fd.get(), mended.data(), mended.size(), 0); !r) return err(r.error());
  }
  return data / 2;
}

// ----- in-memory form and level

std::string wav_bytes(std::span<const std::int16_t> samples) {
  std::string out(kWavHeaderBytes + 2 * samples.size(), '\0');
  auto header = make_header(static_cast<std::uint32_t>(2 * samples.size()));
  std::memcpy(out.data(), header.data(), header.size());
  if (!samples.empty()) {
    std::memcpy(out.data() + kWavHeaderBytes, samples.data(), 2 * samples.size());
  }
  return out;
}

float level_dbfs(std::span<const std::int16_t> samples) {
  if (samples.empty()) return -90.0f;
  double sum = 0.0;
  // Summed in double, because two full-scale squares already exceed a 32-bit int. A block of
  // constant 16384 has that same RMS and comes out at about -6 dBFS.
  for (std::int16_t s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  if (rms < 1.0) return -90.0f;
  return static_cast<float>(20.0 * std::log10(rms / 32767.0));
}

}  // namespace dazo
