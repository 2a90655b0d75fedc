// dazo-embed-wavs MODEL: reads WAV paths (the system's form) one per line on
// standard input and prints, per file, one line of its voice vector through
// the real extractor: the model builder fits on exactly the features the
// application computes. One model thread, so that the output is repeatable.
#include <cstdio>
#include <iostream>
#include <string>

#include "audio/pcm.h"
#include "voices/extractor.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dazo-embed-wavs MODEL < list-of-wav-paths\n");
    return 2;
  }
  auto extractor = dazo::new_voice_extractor(argv[1], 1);
  if (!extractor) {
    std::fprintf(stderr, "%s (%s)\n", extractor.error().text().c_str(),
                 extractor.error().reason().c_str());
    return 1;
  }
  std::string path;
  while (std::getline(std::cin, path)) {
    auto reader = dazo::open_wav(path);
    if (!reader) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), reader.error().c_str());
      return 1;
    }
    auto samples = reader->read_range(0, reader->len());
    if (!samples) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), samples.error().c_str());
      return 1;
    }
    auto v = dazo::embed_voice(*extractor, *samples);
    if (!v) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), v.error().c_str());
      return 1;
    }
    std::string line;
    for (float x : *v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, line.empty() ? "%.9g" : " %.9g", static_cast<double>(x));
      line += buf;
    }
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
