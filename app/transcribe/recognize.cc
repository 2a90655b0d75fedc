#include "app/transcribe/recognize.h"

#include <stdexcept>

namespace dazo {

ChunkOutcome recognize_chunk(Runtime& runtime, ChunkJob job, std::uint64_t index,
                             std::shared_ptr<const Recognizer> recognizer,
                             std::chrono::milliseconds retry_pause, std::stop_token stop) {
  ChunkOutcome out{index, job.speaker, job.start_ms, job.samples};
  std::string wav;
  {
    // Waited for without the stop token: the job removes the track's
    // temporary copy only after every task has ended, reads included.
    auto read =
        runtime
            .blocking("read", [source = job.source, start = job.start_ms * 16,
                               count = job.samples] { return source->read_range(start, count); })
            .wait();
    if (!read) throw std::runtime_error(std::string(kReadFault));
    if (!*read) {
      out.result = err("не читается звук: " + read->error());
      return out;
    }
    // Aborted while reading: the samples are dropped unsent.
    if (stop.stop_requested()) {
      out.result = err(std::string(kTranscriptionCancelled));
      return out;
    }
    wav = wav_bytes(**read);
  }  // the samples go; only the bytes are kept for the second attempt

  auto first = recognizer->recognize(wav, stop);
  if (first) {
    out.result = std::move(first).value();
    return out;
  }
  if (!sleep_for(retry_pause, stop)) {
    out.result = err(std::string(kTranscriptionCancelled));
    return out;
  }
  out.result = recognizer->recognize(std::move(wav), stop);
  return out;
}

}  // namespace dazo
