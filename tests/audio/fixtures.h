// Temporary folders and generated audio for the audio and peaks tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace dazo::testing {

// Runs a fixture generator (ffmpeg, sox, espeak-ng) quietly; true on success.
inline bool run(const std::string& command) {
  // Both output streams and the input go to /dev/null, so a tool can neither fill the test log nor
  // wait for the terminal. If the tool isn't installed, the shell exits with 127, which also gives
  // false.
  return std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) == 0;
}

// ffmpeg with the options every fixture needs.
inline bool ffmpeg(const std::string& args) {
  return run("ffmpeg -nostdin -hide_banner -loglevel error -y " + args);
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that can't be opened gives an empty string, just like an empty file.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian pieces for hand-made WAV headers.
inline std::string le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}
inline std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
inline std::string fmt_chunk(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                             std::uint16_t bits, std::uint32_t size = 16) {
  std::string body = le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                     le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits);
  // Pads with zeros or cuts the 16 bytes built above: size 18 adds two zero bytes, size 14 drops
  // the bits field.
  body.resize(size, '\0');
  return "fmt " + le32(size) + body;
}
inline std::string chunk(const std::string& id, const std::string& body) {
  // The declared size leaves out the pad byte: "INFOabc" declares 7 but takes 4 + 4 + 7 + 1 = 16
  // bytes.
  std::string c = id + le32(static_cast<std::uint32_t>(body.size())) + body;
  if (body.size() % 2 == 1) c += '\0';
  return c;
}
inline std::string pcm16(const std::vector<std::int16_t>& samples) {
  std::string s;
  // The cast keeps the bit pattern: -2 becomes 0xFFFE, stored as FE FF.
  for (auto v : samples) s += le16(static_cast<std::uint16_t>(v));
  return s;
}

}  // namespace dazo::testing
