// Speaker assignment: the stored voice records of a meeting become transcript
// segments whose other-people speakers are numbered voices.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "app/store/records.h"
#include "app/transcribe/records.h"
#include "voices/cluster.h"

namespace dazo {

// One segment per record, in the same order: Others and Unknown records get
// Voice n (numbered from 1 in order of first appearance), every other record
// keeps its track. Never fails.
std::vector<Segment> assign_speakers(const std::vector<Stored>& stored,
                                     const ClusterOptions& options);

// The steps of assign_speakers, for its tests.
std::vector<std::size_t> other_speaker_indices(const std::vector<Stored>& stored);
// A record's voice text as a vector: each whole 4 bytes a little-endian f32;
// empty for text that is not canonical Base64 or holds under 4 bytes.
std::vector<float> decode_voice(std::string_view voice);
// Seconds of the record, 0 when it ends before it starts.
float segment_weight(const Stored& s);

// The highest voice number among the segments, 0 when none is a voice.
std::uint64_t highest_voice(const std::vector<Segment>& segments);

}  // namespace dazo
