#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/pcm.h"

namespace dazo {
namespace {

std::vector<float> frames_of(std::initializer_list<float> means, std::size_t channels) {
  std::vector<float> out;
  for (float m : means) out.insert(out.end(), channels, m);
  return out;
}

TEST(ToMono16k, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> input;
    std::size_t channels;
    std::uint32_t rate;
    Samples expected;
  };
  const Case cases[] = {
      {"float to 16 bit",
       {1.0f, -1.0f, 0.5f, -0.5f, 0.0f},
       1,
       16000,
       {32767, -32767, 16383, -16383, 0}},
      {"clipped", {2.0f, -7.5f, 1e30f}, 1, 16000, {32767, -32767, 32767}},
      {"NaN is silence", {nan, -nan, 0.5f}, 1, 16000, {0, 0, 16383}},
      {"infinities clip",
       {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()},
       1,
       16000,
       {32767, -32767}},
      {"stereo mean, incomplete frame dropped",
       {0.5f, 0.0f, 1.0f, 1.0f, -1.0f, 0.0f, 0.9f},
       2,
       16000,
       {8191, 32767, -16383}},
      {"zero channels is one", {0.5f, 0.25f}, 0, 16000, {16383, 8191}},
      {"48 kHz averages threes, tail dropped",
       frames_of({0.3f, 0.6f, 0.9f, 0.0f, 0.0f, 0.0f, 1, 1, 1, 1}, 2),
       2,
       48000,
       {static_cast<std::int16_t>((0.3f + 0.6f + 0.9f) / 3.0f * 32767.0f), 0, 32767}},
      {"8 kHz interpolates halfway, last frame repeated",
       {0.0f, 0.5f, 1.0f},
       1,
       8000,
       {0, 8191, 16383, 24575, 32767, 32767}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_mono_16k(c.input, c.channels, c.rate), c.expected) << c.name;
  }
  EXPECT_EQ(to_mono_16k(std::vector<float>(441, 0.1f), 1, 44100).size(), 160u);
  EXPECT_EQ(to_mono_16k(std::vector<float>(20, 0.1f), 2, 48000).size(), 3u);
}

TEST(Resampler, GroupsAndInterpolationAcrossBlocks) {
  // 48 kHz: a group spans blocks.
  Resampler r48(1, 48000);
  EXPECT_TRUE(r48.push(std::vector<float>{0.1f, 0.2f}).empty());
  const Samples one = r48.push(std::vector<float>{0.6f});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], static_cast<std::int16_t>((0.1f + 0.2f + 0.6f) / 3.0f * 32767.0f));

  // 8 kHz: nothing for the first frame, then two per frame.
  Resampler r8(2, 8000);
  EXPECT_TRUE(r8.push(frames_of({0.0f}, 2)).empty());
  EXPECT_EQ(r8.push(frames_of({0.5f}, 2)), (Samples{0, 8191}));
  EXPECT_EQ(r8.push(frames_of({1.0f}, 2)), (Samples{16383, 24575}));

  // 44.1 kHz one frame at a time: 0 or 1 output per frame after the first.
  Resampler r44(1, 44100);
  std::size_t total = 0;
  for (int i = 0; i < 4410; ++i) {
    const auto out = r44.push(std::vector<float>{0.25f});
    if (i == 0) {
      EXPECT_TRUE(out.empty());
    }
    EXPECT_LE(out.size(), 1u);
    total += out.size();
  }
  EXPECT_EQ(total, 1600u);  // positions 0 .. 4407.2 in steps of 2.75625

  // Rate 0 never completes a group.
  Resampler r0(1, 0);
  EXPECT_TRUE(r0.push(std::vector<float>(1000, 0.5f)).empty());

  Resampler rn(1, 16000);
  EXPECT_EQ(rn.push(std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 3.0f}),
            (Samples{0, 32767}));
}

// The point of the stream form: however the input is cut into blocks, the
// output is the same.
TEST(Resampler, BlockBoundariesLeaveNoSeams) {
  struct Case {
    std::size_t channels;
    std::uint32_t rate;
  };
  const Case cases[] = {{1, 44100}, {2, 22050}, {2, 48000}, {1, 8000}, {6, 32000}, {1, 11025}};
  for (const auto& c : cases) {
    std::vector<float> input;
    for (std::size_t i = 0; i < 3000 * c.channels; ++i)
      input.push_back(std::sin(0.01f * static_cast<float>(i)));
    Resampler whole(c.channels, c.rate);
    const Samples expected = whole.push(input);
    Resampler pieces(c.channels, c.rate);
    Samples got;
    std::size_t at = 0, size = 1;
    while (at < input.size()) {
      const std::size_t n = std::min(size * c.channels, input.size() - at);
      pieces.push(std::span<const float>(input).subspan(at, n), got);
      at += n;
      size = size * 3 % 97 + 1;
    }
    EXPECT_EQ(got, expected) << c.rate;
  }
}

// Inputs whose exact result is known without the conversion's own arithmetic:
// a ramp interpolates to the ramp's value at the output position, whatever the
// fraction, and groups of frames average to the mean of their values.
TEST(Conversion, AgreesWithValuesComputedIndependently) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::size_t channels;
    std::size_t frames;
    // Input: the value of channel c in frame f. Expected: output i, in [-1, 1].
    double (*input)(std::size_t f, std::size_t c);
    double (*expected)(std::size_t i);
    std::size_t outputs;
  };
  const Case cases[] = {
      {"44.1 kHz ramp", 44100, 1, 4410,
       [](std::size_t f, std::size_t) { return double(f) / 10000.0; },
       [](std::size_t i) { return double(i) * (44100.0 / 16000.0) / 10000.0; }, 1600},
      {"22.05 kHz stereo ramp, channels differ", 22050, 2, 2205,
       [](std::size_t f, std::size_t c) { return c == 0 ? double(f) / 5000.0 : 0.0; },
       [](std::size_t i) { return double(i) * (22050.0 / 16000.0) / 10000.0; }, 1600},
      // Groups of six frames; every channel of every frame has its own value.
      {"96 kHz, 3 channels", 96000, 3, 600,
       [](std::size_t f, std::size_t c) { return double(f * 3 + c) / 4000.0; },
       [](std::size_t i) { return (18.0 * double(i) + 8.5) / 4000.0; }, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> input;
    for (std::size_t f = 0; f < c.frames; ++f) {
      for (std::size_t ch = 0; ch < c.channels; ++ch)
        input.push_back(static_cast<float>(c.input(f, ch)));
    }
    const Samples whole = to_mono_16k(input, c.channels, c.rate);
    Resampler stream(c.channels, c.rate);
    const Samples streamed = stream.push(input);
    ASSERT_EQ(whole.size(), c.outputs);
    // The stream emits a position only once the frame after it has come.
    ASSERT_GE(streamed.size() + 1, c.outputs);
    for (std::size_t i = 0; i < c.outputs; ++i) {
      const double want = std::trunc(c.expected(i) * 32767.0);
      EXPECT_NEAR(whole[i], want, 1.0) << i;
      if (i < streamed.size()) {
        EXPECT_NEAR(streamed[i], want, 1.0) << i;
      }
    }
  }
}

}  // namespace
}  // namespace dazo
