// Stands in for the voice pass until the speaker-embedding library is part of
// the build: every pass reports the model as missing, exactly as a pass
// without its model file does, so that a transcript keeps its track speakers
// and the reply says why, never a pretended success.
#include "app/speakers/speakers.h"
#include "app/speakers/voice_pass.h"

namespace dazo {

Result<std::vector<Stored>, std::string> run_voices_worker(const std::filesystem::path& model,
                                                           std::stop_token, const App&,
                                                           const std::string&, std::vector<Segment>,
                                                           std::vector<TrackSource>) {
  return err("модель голосов не найдена: " + model.string());
}

// Reached only with records, which the pass above never gives: keeps every
// record's own track.
std::vector<Segment> assign_speakers(const std::vector<Stored>& stored, const ClusterOptions&) {
  std::vector<Segment> out;
  out.reserve(stored.size());
  for (const Stored& s : stored) out.push_back({s.track, s.text, s.start_ms, s.end_ms});
  return out;
}

}  // namespace dazo
