// Speaker assignment: the stored voice records of a meeting become transcript
// segments whose other-people speakers are numbered voices.
#pragma once

#include <cstdint>
#include <vector>

#include "app/store/records.h"
#include "app/transcribe/records.h"

namespace dazo {

// The stopping rule of the clustering.
struct ClusterOptions {
  bool fixed = false;       // false: merge while the best similarity >= threshold
  float threshold = 0.0f;   // threshold rule only
  std::uint64_t count = 0;  // fixed rule only: at most this many voices (0 counts as 1)
};

// One segment per record, in the same order: Others and Unknown records get
// Voice n (numbered from 1 in order of first appearance), every other record
// keeps its track. Never fails.
std::vector<Segment> assign_speakers(const std::vector<Stored>& stored,
                                     const ClusterOptions& options);

}  // namespace dazo
