// A speaker model that loads and then fails on its first embedding.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace dazo::testing {

// The model at `shipped` with the end of one slice of its delta features
// moved from -1 to -2: every check and the library's load still pass, but the
// two slices subtracted from each other no longer have the same length, and
// the Sub node fails once real input arrives (a single-byte change).
inline std::string model_failing_on_compute(const std::filesystem::path& shipped) {
  std::ifstream in(shipped, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The initializer "minus_one": its name, then raw_data (field 9) of 8 bytes.
  const std::string minus_one = std::string("minus_oneJ\x08") + std::string(8, '\xff');
  const auto at = bytes.find(minus_one);
  if (at == std::string::npos) std::abort();  // the shipped model changed its make
  bytes[at + minus_one.size() - 8] = '\xfe';
  return bytes;
}

}  // namespace dazo::testing
