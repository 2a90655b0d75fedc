/*
 * Checks decode_file and decode_stream by making audio files in a temporary directory, decoding
 * them to 16 kHz mono and measuring the length, pitch and loudness of the result. Inputs come from
 * ffmpeg, sox or espeak-ng, or are written byte by byte where the header or the damage must be
 * exact. Pitch is the main witness: audio converted at a wrong rate comes out with a wrong
 * frequency as well as a wrong length. Error texts are compared word for word, so rewording a
 * message means changing it here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <optional>

#include "audio/chunker.h"
#include "audio/pcm.h"
#include "tests/audio/fixtures.h"

namespace dazo {
namespace {

using testing::ffmpeg;
using testing::TempDir;

struct Analysis {
  double rms = 0;
  double hz = 0;  // from upward zero crossings
};

// Measures the samples from `from` up to but not including `to`, and gives zeros when fewer than
// two remain. Each cycle of a tone crosses zero upward once, so 880 crossings in 32000 samples
// give 880 * 16000 / 32000 = 440 Hz. Digital silence has no negative sample and gives 0 Hz.
Analysis analyse(const Samples& s, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  // Callers pass r->size() - 2000, which wraps to a huge value for a very short result. The clamp
  // keeps the loop inside the samples, and the check below then returns zeros.
  to = std::min(to, s.size());
  Analysis a;
  if (to <= from + 1) return a;
  double sum = 0;
  std::size_t crossings = 0;
  for (std::size_t i = from; i < to; ++i) {
    sum += double(s[i]) * s[i];
    // The first sample of the window has no predecessor in it; at index 0, s[i - 1] would read
    // before the start.
    if (i > from && s[i - 1] < 0 && s[i] >= 0) ++crossings;
  }
  a.rms = std::sqrt(sum / double(to - from));
  a.hz = double(crossings) * 16000.0 / double(to - from);
  return a;
}

// ffmpeg's sine source: amplitude 1/8, so an RMS near 32767 / 8 / sqrt 2.
constexpr double kSineRms = 32767.0 / 8.0 / 1.41421356;
// The trailing space matters, since further arguments are appended directly.
const std::string kSine2s = "-f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 ";
// The same sine in both channels (ffmpeg's own upmix would lower the level).
const std::string kStereo = "-af 'pan=stereo|c0=c0|c1=c0' ";

struct ContainerCase {
  const char* file;
  std::string args;  // ffmpeg arguments before the output name
};

// Every container and codec an import must take. Each is a 2 s, 440 Hz sine.
TEST(DecodeFile, EveryContainerAndCodec) {
  // ffmpeg picks the container from the extension of the output name, so one codec can appear here
  // in several containers. The source rates differ so that the result is averaged or interpolated
  // down, interpolated up from 8 kHz, or taken as it is at 16 kHz.
  const ContainerCase cases[] = {
      {"pcm16_stereo.wav", kSine2s + kStereo + "-c:a pcm_s16le"},
      {"float.wav", kSine2s + "-c:a pcm_f32le"},
      {"pcm24_48k.wav",
       "-f lavfi -i sine=frequency=440:duration=2:sample_rate=48000 -c:a pcm_s24le"},
      {"adpcm_ms.wav", kSine2s + "-c:a adpcm_ms"},
      {"adpcm_ima.wav", kSine2s + "-c:a adpcm_ima_wav"},
      {"pcm.aiff", kSine2s + "-c:a pcm_s16be"},
      {"aac.m4a", kSine2s + "-c:a aac"},
      {"alac.m4a", kSine2s + "-c:a alac"},
      {"aac.mp4", kSine2s + kStereo + "-c:a aac"},
      {"alac.caf", kSine2s + "-c:a alac"},
      {"pcm.caf", kSine2s + "-c:a pcm_s16be"},
      {"adpcm.caf", kSine2s + "-c:a adpcm_ima_qt"},
      {"flac.mkv", kSine2s + "-c:a flac"},
      {"mp3.mka", kSine2s + "-c:a libmp3lame"},
      {"opus.webm", kSine2s + "-c:a libopus"},
      {"vorbis.webm", kSine2s + "-c:a libvorbis"},
      {"vorbis.ogg", kSine2s + kStereo + "-c:a libvorbis"},
      {"opus.opus", kSine2s + "-c:a libopus"},
      {"opus_in.ogg", kSine2s + "-c:a libopus"},
      {"flac.oga", kSine2s + "-c:a flac"},
      {"adts.aac", kSine2s + "-c:a aac"},
      {"lame.mp3", kSine2s + "-c:a libmp3lame"},
      {"mono_22k.mp3",
       "-f lavfi -i sine=frequency=440:duration=2:sample_rate=22050 -c:a libmp3lame"},
      {"plain.flac", kSine2s + "-c:a flac"},
      {"8k.wav", "-f lavfi -i sine=frequency=440:duration=2:sample_rate=8000 -c:a pcm_s16le"},
      {"16k.wav", "-f lavfi -i sine=frequency=440:duration=2:sample_rate=16000 -c:a pcm_s16le"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = dir / c.file;
    ASSERT_TRUE(ffmpeg(c.args + " " + path.string()));
    auto r = decode_file(path);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Codec delay and padding move the length by a few tens of milliseconds.
    EXPECT_NEAR(double(r->size()), 32000.0, 1600.0);
    // Leaves out 2000 samples, or 125 ms, at each end, where codec delay and padding would disturb
    // the pitch and the level.
    const auto a = analyse(*r, 2000, r->size() - 2000);
    EXPECT_NEAR(a.hz, 440.0, 5.0);
    EXPECT_NEAR(a.rms, kSineRms, kSineRms * 0.1);
  }
}

TEST(DecodeFile, SilenceAndSpeech) {
  TempDir dir;
  ASSERT_TRUE(ffmpeg("-f lavfi -i anullsrc=r=44100:cl=stereo -t 3 -c:a flac " +
                     (dir / "silence.flac").string()));
  auto silence = decode_file(dir / "silence.flac");
  ASSERT_TRUE(silence.ok()) << silence.error().text();
  // 3 s at 16000 samples a second. FLAC is lossless, so the RMS must be exactly zero and no
  // tolerance is given.
  EXPECT_EQ(silence->size(), 48000u);
  EXPECT_EQ(analyse(*silence).rms, 0.0);

  ASSERT_TRUE(testing::run("espeak-ng -w " + (dir / "speech.wav").string() +
                           " 'The meeting starts at ten. Please bring the quarterly report.'"));
  ASSERT_TRUE(ffmpeg("-i " + (dir / "speech.wav").string() + " -c:a libmp3lame " +
                     (dir / "speech.mp3").string()));
  for (const char* name : {"speech.wav", "speech.mp3"}) {
    SCOPED_TRACE(name);
    auto speech = decode_file(dir / name);
    ASSERT_TRUE(speech.ok()) << speech.error().text();
    EXPECT_GT(speech->size(), 32000u);
    EXPECT_GT(level_dbfs(*speech), -40.0f);
    Chunker chunker;
    auto chunks = chunker.push(*speech);
    // The chunker holds back speech that no pause or length limit has ended, so a short recording
    // may come out only here.
    auto last = chunker.finish();
    chunks.insert(chunks.end(), last.begin(), last.end());
    ASSERT_FALSE(chunks.empty());
    // The chunker drops chunks with less than 400 ms of voice, so a first chunk below that would
    // mean the rule was not applied.
    EXPECT_GE(chunks[0].voiced_ms, 400u);
  }
}

// Left channel a sine, right channel silent: the mix is the mean of both.
TEST(DecodeFile, StereoAt44kIsMixedAndResampled) {
  TempDir dir;
  const auto stereo = dir / "call.wav";
  // -D turns off sox's dither, so the silent channel holds exact zeros and adds nothing to the
  // mean.
  ASSERT_TRUE(testing::run("sox -D -n -r 44100 -b 16 -c 1 " + (dir / "left.wav").string() +
                           " synth 2 sine 440 vol 0.5"));
  ASSERT_TRUE(testing::run("sox -D -n -r 44100 -b 16 -c 1 " + (dir / "right.wav").string() +
                           " synth 2 sine 440 vol 0"));
  ASSERT_TRUE(testing::run("sox -D -M " + (dir / "left.wav").string() + " " +
                           (dir / "right.wav").string() + " " + stereo.string()));
  auto left = decode_file(dir / "left.wav");
  auto mixed = decode_file(stereo);
  ASSERT_TRUE(left.ok() && mixed.ok());
  EXPECT_EQ(mixed->size(), 32000u);
  const auto a = analyse(*mixed), l = analyse(*left);
  EXPECT_NEAR(a.hz, 440.0, 3.0);
  // The mean of a sine and zero is half the sine, so its RMS is halved too. Taking only the left
  // channel would give the full level, and summing the channels would as well.
  EXPECT_NEAR(a.rms, l.rms / 2, l.rms * 0.01);
  EXPECT_FALSE(open_wav(stereo).ok());  // not the system's form, hence decoded
}

// A rate or channel change in mid-file must restart the conversion; going on
// with the first section's parameters plays the rest at the wrong speed.
TEST(DecodeFile, RateAndLayoutChangeMidStream) {
  struct Case {
    const char* name;
    const char* codec;
    const char* ext;
    // Follows "duration=2:" directly, so it must begin with an option of the sine source; the
    // output flags come after the space.
    const char* second;  // format of the second section
    const char* tail_flags;
  };
  // Leaves out the Xing frame and the ID3v2 tag, so that in the joined file the second section
  // starts straight with its audio frames.
  const char* kNoHeader = "-write_xing 0 -id3v2_version 0";
  const Case cases[] = {
      {"mp3, rate falls to 22.05 kHz", "libmp3lame", "mp3", "sample_rate=22050 -ac 1", kNoHeader},
      {"mp3, mono becomes stereo", "libmp3lame", "mp3", "sample_rate=44100 -ac 2", kNoHeader},
      {"chained ogg vorbis, 22.05 kHz", "libvorbis", "ogg", "sample_rate=22050 -ac 1", ""},
      {"chained ogg vorbis, 48 kHz stereo", "libvorbis", "ogg", "sample_rate=48000 -ac 2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto a = dir / (std::string("a.") + c.ext), b = dir / (std::string("b.") + c.ext);
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 -c:a " +
                       std::string(c.codec) + " " + a.string()));
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=440:duration=2:" + std::string(c.second) +
                       " -c:a " + c.codec + " " + c.tail_flags + " " + b.string()));
    const auto joined = dir / (std::string("ab.") + c.ext);
    // Both formats allow joining by plain concatenation: MP3 is a run of self-contained headers
    // and frames, and a chained Ogg file is one stream after another.
    testing::write_bytes(joined, testing::read_bytes(a) + testing::read_bytes(b));
    auto r = decode_file(joined);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_NEAR(double(r->size()), 64000.0, 2500.0);
    EXPECT_NEAR(analyse(*r, 4000, 28000).hz, 440.0, 5.0);
    // The join is near sample 32000, and the windows stay 4000 samples away from it. Had the 22.05
    // kHz section been read as 44.1 kHz, its 2 s would last 1 s and sound at 880 Hz.
    EXPECT_NEAR(analyse(*r, 36000, r->size() - 4000).hz, 440.0, 5.0);
  }
}

TEST(DecodeFile, TrackChoice) {
  TempDir dir;
  const std::string video = "-f lavfi -i testsrc=size=64x48:rate=10:duration=2 ";
  const std::string sine440 = "-f lavfi -i sine=frequency=440:duration=2:sample_rate=44100 ";
  const std::string sine1k = "-f lavfi -i sine=frequency=1000:duration=2:sample_rate=44100 ";
  struct Case {
    const char* file;
    std::string args;
    // The tone tells which track was decoded, since the two sources differ only in frequency.
    std::optional<double> hz;  // none: no audio track
  };
  // The order of the -map options is the order of the tracks in the file. The swapped case puts
  // the 1000 Hz input first, which shows that the first audio track is chosen, while the
  // video_first cases show that a video track before it is passed over.
  const Case cases[] = {
      {"video_first.mp4", video + sine440 + "-map 0:v -map 1:a -c:v mpeg4 -c:a aac", 440},
      {"video_first.mkv", video + sine440 + "-map 0:v -map 1:a -c:v mjpeg -c:a flac", 440},
      {"two_audio.mkv", sine440 + sine1k + "-map 0:a -map 1:a -c:a flac", 440},
      {"two_audio_swapped.mka", sine440 + sine1k + "-map 1:a -map 0:a -c:a libvorbis", 1000},
      {"video_only.mp4", video + "-c:v mpeg4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = dir / c.file;
    ASSERT_TRUE(ffmpeg(c.args + " " + path.string()));
    auto r = decode_file(path);
    if (!c.hz) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ImportError::Kind::NoTrack);
      EXPECT_EQ(r.error().text(), "в файле нет звуковой дорожки");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_NEAR(double(r->size()), 32000.0, 1600.0);
    EXPECT_NEAR(analyse(*r, 2000, r->size() - 2000).hz, *c.hz, 8.0);
  }
}

TEST(DecodeFile, Failures) {
  TempDir dir;
  ASSERT_TRUE(ffmpeg(kSine2s + "-f au " + (dir / "sound.au").string()));
  testing::write_bytes(dir / "notes.mp3", "These are meeting notes, not audio.\n");
  testing::write_bytes(dir / "empty.wav", "");
  std::string noise;
  // A fixed formula gives the same bytes on every run. The largest product, 99999 * 7919, is about
  // 792 million and fits an int.
  for (int i = 0; i < 100000; ++i) noise += static_cast<char>((i * 7919 + i / 13) & 0xFF);
  testing::write_bytes(dir / "noise.m4a", noise);
  std::filesystem::create_directory(dir / "folder.mp3");
  // Opening a FIFO for reading normally blocks until a writer appears, and here none does. The
  // decoder has to refuse it without waiting, or the test hangs.
  ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);

  const std::string unsupported =
      "формат не поддерживается — подойдут mp3, m4a, wav, aiff, flac, ogg";
  struct Case {
    const char* file;
    ImportError::Kind kind;
    std::string text;
  };
  // Open errors carry the reason after the colon. Content that is not recognised gives one fixed
  // text whatever the extension claims, so the names ending in mp3, wav and m4a do not help these
  // files.
  const Case cases[] = {
      {"missing.mp3", ImportError::Kind::Open, "файл не открывается: No such file or directory"},
      {"folder.mp3", ImportError::Kind::Open, "файл не открывается: Is a directory"},
      {"pipe.mp3", ImportError::Kind::Open, "файл не открывается: это не обычный файл"},
      {"notes.mp3", ImportError::Kind::Unsupported, unsupported},
      {"empty.wav", ImportError::Kind::Unsupported, unsupported},
      {"noise.m4a", ImportError::Kind::Unsupported, unsupported},
      {"sound.au", ImportError::Kind::Unsupported, unsupported},  // a container outside the list
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto r = decode_file(dir / c.file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().text(), c.text);
  }
  EXPECT_EQ(ImportError::decode("x").text(), "файл повреждён: x");
}

// Damaged data costs only its own audio; a cut-off file keeps what came before.
TEST(DecodeFile, CorruptedFiles) {
  TempDir dir;
  struct Case {
    const char* file;
    std::string args;
    double keep_from, keep_to;  // fraction of the bytes left intact
    double min_samples;
  };
  const Case cases[] = {
      {"damaged.mp3", kSine2s + "-c:a libmp3lame", 0.4, 0.45, 28000},
      {"damaged.flac", kSine2s + "-c:a flac", 0.5, 0.55, 20000},
      {"damaged.ogg", kSine2s + "-c:a libvorbis", 0.5, 0.52, 14000},
      {"truncated.mp3", kSine2s + "-c:a libmp3lame", 0.5, 1.0, 14000},
      {"truncated.wav", kSine2s + "-c:a pcm_s16le", 0.5, 1.0, 15000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = dir / c.file;
    ASSERT_TRUE(ffmpeg(c.args + " " + path.string()));
    std::string bytes = testing::read_bytes(path);
    const auto from = static_cast<std::size_t>(double(bytes.size()) * c.keep_from);
    const auto to = static_cast<std::size_t>(double(bytes.size()) * c.keep_to);
    // keep_to of 1.0 cuts the file at keep_from; a smaller value overwrites the bytes between the
    // two and leaves the rest. Half of truncated.wav is about 1 s of PCM, or 16000 samples, hence
    // its minimum of 15000.
    if (c.keep_to >= 1.0) {
      bytes.resize(from);
    } else {
      // The pattern depends only on the position, so each run damages the file in the same way.
      for (std::size_t i = from; i < to; ++i) bytes[i] = static_cast<char>(i * 31 + 7);
    }
    testing::write_bytes(path, bytes);
    auto r = decode_file(path);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_GE(double(r->size()), c.min_samples);
    // The whole sine is 32000 samples; damage may cost audio but must not add more than a little.
    EXPECT_LE(r->size(), 34000u);
  }
}

// Decoders report damage in their own ways (AAC as -1, ALAC as "patch
// welcome"): one changed byte must cost only its packet, in any codec.
TEST(DecodeFile, OneDamagedByteCostsOnlyItsPacket) {
  TempDir dir;
  struct Case {
    const char* file;
    std::string args;
  };
  const Case cases[] = {
      {"aac.m4a", kSine2s + "-c:a aac"},
      {"adts.aac", kSine2s + "-c:a aac"},
      {"alac.caf", kSine2s + "-c:a alac"},
      {"alac.m4a", kSine2s + "-c:a alac"},
  };
  constexpr int kCopies = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = dir / c.file;
    ASSERT_TRUE(ffmpeg(c.args + " " + path.string()));
    const std::string bytes = testing::read_bytes(path);
    // Positions spread over the middle of the file, where the packets are.
    std::uint32_t seed = 12345;
    int lost = 0;
    for (int k = 0; k < kCopies; ++k) {
      // A linear congruential step that wraps at 32 bits, so the positions are the same on every
      // run and a failure can be repeated.
      seed = seed * 1103515245u + 12345u;
      // Stays between one fifth and four fifths of the file, away from headers and indexes at
      // either end. The shift drops the low bits of the seed, which repeat after few steps in such
      // a generator.
      const std::size_t at = bytes.size() / 5 + (seed >> 8) % (bytes.size() * 3 / 5);
      std::string damaged = bytes;
      // The mask runs from 1 to 128 and is never 0, so the byte always changes.
      damaged[at] = static_cast<char>(damaged[at] ^ (1 + (seed & 0x7F)));
      const auto copy = dir / ("damaged-" + std::to_string(k) + "-" + c.file);
      testing::write_bytes(copy, damaged);
      auto r = decode_file(copy);
      if (!r.ok()) {
        ++lost;
        // Does not end the test, so the other copies are still tried and each failing position is
        // reported.
        ADD_FAILURE() << "byte " << at << ": " << r.error().text();
      } else {
        // Three quarters of the 32000 samples: far more may be missing than one packet, but not
        // the whole rest of the file after the damage.
        EXPECT_GE(r->size(), 24000u) << "byte " << at;
      }
    }
    EXPECT_EQ(lost, 0);
  }
}

// Builds a plain PCM WAV file in memory. The caller must lay out data to match channels and bits,
// as nothing here checks it.
std::string wav_file(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                     const std::string& data) {
  const std::string body =
      "WAVE" + testing::fmt_chunk(1, channels, rate, bits) + testing::chunk("data", data);
  // The RIFF size counts "WAVE" and the chunks but not the eight bytes of "RIFF" and the size
  // itself.
  return "RIFF" + testing::le32(std::uint32_t(body.size())) + body;
}

// A few bytes at a very low rate would be hours at 16 kHz: such a rate is
// refused, and a low rate that is taken still comes in bounded blocks.
TEST(DecodeStream, LowRates) {
  TempDir dir;
  // The two rates sit at the bottom and just under the limit of 1000 Hz. At 1 Hz the 4000 samples
  // would last 4000 s, which is 64 million samples at 16 kHz.
  for (std::uint32_t rate : {1u, 999u}) {
    SCOPED_TRACE(rate);
    testing::write_bytes(dir / "low.wav", wav_file(1, rate, 8, std::string(4000, '\x90')));
    auto r = decode_file(dir / "low.wav");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ImportError::Kind::Decode);
    EXPECT_EQ(r.error().text(),
              "файл повреждён: частота " + std::to_string(rate) + " Гц — ниже 1000 Гц");
  }

  // 8-bit samples come 4096 to a packet: 65536 samples at 16 kHz from one frame.
  testing::write_bytes(dir / "1k.wav", wav_file(1, 1000, 8, std::string(10000, '\x90')));
  std::size_t largest = 0;
  auto r = decode_stream(dir / "1k.wav", [&](std::span<const std::int16_t> b) {
    largest = std::max(largest, b.size());
    return true;
  });
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_NEAR(double(r->samples), 160000.0, 32.0);
  // At 1000 Hz each input sample becomes 16, so a packet of 4096 gives 65536. The bound of 32000,
  // or 2 s, holds only if that is split before it reaches the sink.
  EXPECT_LE(largest, 2u * 16000u);
}

// FFmpeg's own sample converter takes at most 64 channels.
TEST(DecodeFile, IntegerPcmWithManyChannels) {
  struct Case {
    std::uint16_t channels;
    std::uint16_t bits;
  };
  // 72 and 130 channels are above the converter's limit, at each of the three sample widths; the
  // stereo case is the ordinary path for comparison.
  const Case cases[] = {{72, 16}, {72, 32}, {130, 8}, {2, 8}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " x " + std::to_string(c.bits) + " bit");
    // Every channel holds a quarter of full scale: 0.25 after any mix.
    std::string frame;
    for (std::uint16_t ch = 0; ch < c.channels; ++ch) {
      // 8-bit WAV samples are unsigned with 0x80 as zero, so 0xA0 is 32 / 128 = 0.25. The wider
      // ones are signed: 0x2000 is 8192 / 32768, the same quarter.
      if (c.bits == 8) frame += static_cast<char>(0x80 + 0x20);
      if (c.bits == 16) frame += testing::le16(0x2000);
      if (c.bits == 32) frame += testing::le32(0x20000000);
    }
    std::string data;
    for (int i = 0; i < 1600; ++i) data += frame;
    testing::write_bytes(dir / "many.wav", wav_file(c.channels, 16000, c.bits, data));
    auto r = decode_file(dir / "many.wav");
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->size(), 1600u);
    // 0.25 * 32767 is 8191.75, and the cast truncates it to 8191. The input is already at 16 kHz,
    // so 1600 frames stay 1600 samples.
    EXPECT_EQ((*r)[0], static_cast<std::int16_t>(0.25f * 32767.0f));
    EXPECT_EQ((*r)[1599], (*r)[0]);
  }
}

// WAV files from other programs carry odd-sized and unknown chunks.
TEST(DecodeFile, OddSizedWavChunks) {
  using testing::chunk;
  Samples stereo;
  for (int i = 0; i < 44100; ++i) {
    // Both channels get the same value, so the mix to mono leaves the tone as it is.
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * i / 44100.0));
    stereo.push_back(v);
    stereo.push_back(v);
  }
  const std::string body = "WAVE" + chunk("LIST", "INFOISFT" + testing::le32(5) + "dazo\0") +
                           chunk("junk", "abc") + testing::fmt_chunk(1, 2, 44100, 16, 18) +
                           chunk("fact", testing::le32(44100)) +
                           chunk("data", testing::pcm16(stereo));
  TempDir dir;
  testing::write_bytes(dir / "odd.wav", "RIFF" + testing::le32(std::uint32_t(body.size())) + body);
  auto r = decode_file(dir / "odd.wav");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->size(), 16000u);
  EXPECT_NEAR(analyse(*r).hz, 440.0, 3.0);
}

TEST(DecodeStream, BlocksMatchTheWholeFileAndTheSinkMayStop) {
  TempDir dir;
  const auto path = dir / "long.ogg";
  ASSERT_TRUE(ffmpeg("-f lavfi -i sine=frequency=300:duration=5:sample_rate=44100 -c:a libvorbis " +
                     path.string()));
  auto whole = decode_file(path);
  ASSERT_TRUE(whole.ok());

  Samples joined;
  std::size_t blocks = 0, largest = 0;
  auto all = decode_stream(path, [&](std::span<const std::int16_t> b) {
    joined.insert(joined.end(), b.begin(), b.end());
    ++blocks;
    largest = std::max(largest, b.size());
    return true;
  });
  ASSERT_TRUE(all.ok());
  EXPECT_FALSE(all->stopped);
  EXPECT_EQ(all->samples, whole->size());
  EXPECT_EQ(joined, *whole);
  // The 5 s make about 80000 samples, so with blocks of at most 20000 there must be at least four.
  EXPECT_GE(blocks, 4u);
  EXPECT_LE(largest, 20000u);

  std::size_t calls = 0;
  // Returns true on the first call and false on the second. Exactly two calls then show that the
  // sink is not called again once it has refused.
  auto stopped = decode_stream(path, [&](std::span<const std::int16_t>) { return ++calls < 2; });
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->stopped);
  EXPECT_EQ(calls, 2u);
  // Stopping is a successful result with `stopped` set, and the count covers only the part decoded
  // by then.
  EXPECT_LT(stopped->samples, whole->size());

  // A file that decodes to nothing is an empty result, not an error.
  ASSERT_TRUE(ffmpeg("-f lavfi -i anullsrc=r=16000:cl=mono -t 0 -c:a pcm_s16le " +
                     (dir / "none.wav").string()));
  auto none = decode_file(dir / "none.wav");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace dazo
