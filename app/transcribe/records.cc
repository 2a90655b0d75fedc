/*
 * Builds the segment that stands for an unrecognised chunk and the JSON text of a progress event,
 * both from their arguments alone.
 */
#include "app/transcribe/records.h"

#include "core/json.h"

namespace dazo {

Segment placeholder_segment(const Speaker& speaker, std::uint64_t start_ms, std::uint64_t samples) {
  // At 16 samples per ms, 16000 samples starting at 5000 end at 6000.
  return {speaker, std::string(kPlaceholderText), start_ms, saturating_add(start_ms, samples / 16)};
}

std::string serialize_progress(const Progress& p) {
  json::Writer w;
  w.begin_object();
  w.key("meeting_id").string(p.meeting_id);
  w.key("stage").string(p.stage);
  w.key("done").unsigned_number(p.done);
  w.key("total").unsigned_number(p.total);
  w.key("lines").begin_array();
  for (const auto& line : p.lines) w.string(line);
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace dazo
