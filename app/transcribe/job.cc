/*
 * Turns the audio tracks of a meeting into the transcript section of its note. run_transcription
 * drives the steps in order: checks and job registration, decoding, cutting into chunks,
 * recognition, the voice pass, then saving. recognize_chunks runs a limited number of requests in
 * parallel and puts their answers back into timeline order, with place_segments converting chunk
 * times to track times. A chunk that fails leaves a placeholder instead of ending the job.
 * Declaration order matters, because running tasks, temporary copies and the job registration must
 * end in that sequence.
 */
#include "app/transcribe/job.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "app/commands/job_registry.h"
#include "app/keys/key_commands.h"
#include "app/lib/runtime.h"
#include "app/speakers/voice_pass.h"
#include "app/store/meeting_store.h"
#include "app/transcribe/prepare.h"
#include "app/transcribe/recognize.h"
#include "app/transcribe/transcript.h"
#include "core/date_time.h"
#include "core/files.h"
#include "core/text.h"

namespace dazo {

namespace fs = std::filesystem;

// Uses the error_code form of remove because an exception leaving a destructor would end the
// program.
TempFiles::~TempFiles() {
  for (const auto& p : paths_) {
    std::error_code ec;
    fs::remove(p, ec);  // a copy that cannot go is skipped without a report
  }
}

std::vector<Segment> place_segments(const Speaker& speaker, std::uint64_t start_ms,
                                    std::uint64_t samples,
                                    const std::vector<RecognizedSegment>& recognized) {
  // 16 samples make one millisecond, so 160000 samples give 10000 ms.
  const std::uint64_t length = samples / 16;
  std::vector<Segment> out;
  out.reserve(recognized.size());
  for (std::size_t k = 0; k < recognized.size(); ++k) {
    const std::uint64_t s = recognized[k].start_ms;
    const std::uint64_t e = recognized[k].end_ms;
    const std::uint64_t next = k + 1 < recognized.size() ? recognized[k + 1].start_ms : length;
    // An end that is not after its start is replaced by the next segment's start, or by the
    // chunk's length for the last one. In a 10000 ms chunk placed at 60000, {0, 0} followed by
    // {4000, 3000} becomes 60000-64000 and 64000-70000. The max keeps the end from preceding the
    // start when the next segment starts earlier.
    std::uint64_t end = e > s ? e : std::max(next, s);
    // Cuts an end that runs past the chunk. A segment starting beyond it keeps its start and gets
    // zero length: with length 10000, 12000-13000 becomes 12000-12000.
    end = std::min(end, std::max(length, s));
    out.push_back(
        {speaker, recognized[k].text, saturating_add(start_ms, s), saturating_add(start_ms, end)});
  }
  return out;
}

namespace {

// Looks at starts only; the stable sorts that use it keep segments with equal starts in their
// earlier order.
bool by_start(const Segment& a, const Segment& b) { return a.start_ms < b.start_ms; }

}  // namespace

// Each turn of the loop fills the free task slots, waits for one outcome and reports it. Tasks
// only return values, so the collector, the counters and emit are used by the calling thread alone
// and need no lock.
Result<RecognitionResult, std::string> recognize_chunks(
    Runtime& runtime, std::vector<ChunkJob> jobs, std::shared_ptr<const Recognizer> recognizer,
    const TranscribeParams& params, std::stop_token cancel,
    const std::function<void(const Progress&)>& emit, const std::string& meeting_id) {
  // Positions after this sort are the chunk indexes used below. Being stable, it keeps track order
  // for chunks that start at the same time.
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const ChunkJob& a, const ChunkJob& b) { return a.start_ms < b.start_ms; });
  const std::uint64_t total = jobs.size();
  emit(Progress{meeting_id, "speech", 0, total, {}});

  RecognitionResult result;
  // Holds finished chunks that still wait for an earlier one, keyed by index; next_index is the
  // first chunk not yet released.
  std::map<std::uint64_t, std::vector<Segment>> collector;
  std::uint64_t next_index = 0;
  std::uint64_t done = 0;
  std::size_t started = 0;
  // With a limit of 0 the fill loop below would never start a job.
  const std::size_t max_tasks = std::max<std::size_t>(params.max_tasks, 1);
  // Destroyed before the caller's temporary copies: it aborts and joins
  // every task still running.
  TaskSet<ChunkOutcome> tasks(runtime);
  for (;;) {
    while (tasks.size() < max_tasks && started < jobs.size()) {
      const std::uint64_t index = started;
      // The index is a copy because started moves on before the task may run. The job is moved in,
      // while the recognizer is shared by all tasks. The runtime is held by reference, so it must
      // outlive the task set.
      tasks.spawn("recognize", [&runtime, job = std::move(jobs[started]), index, recognizer,
                                pause = params.retry_pause](std::stop_token stop) mutable {
        return recognize_chunk(runtime, std::move(job), index, recognizer, pause, stop);
      });
      ++started;
    }
    std::optional<TaskSet<ChunkOutcome>::Outcome> finished;
    switch (tasks.next(cancel, finished)) {
      case TaskSet<ChunkOutcome>::Next::Cancelled:
        return err(std::string(kTranscriptionCancelled));
      // The slots were refilled just before, so an empty set means that every job has started and
      // been handled.
      case TaskSet<ChunkOutcome>::Next::Empty:
        // Chunk order is not yet segment order, since chunks of different tracks overlap. A chunk
        // at 0 with segments at 0 and 9000, then one at 500 with a segment at 500, gives 0, 9000,
        // 500 before this sort.
        std::stable_sort(result.segments.begin(), result.segments.end(), by_start);
        return result;
      case TaskSet<ChunkOutcome>::Next::Outcome:
        break;
    }
    // A task that broke down ends the whole recognition, unlike a refused or failed request, which
    // arrives as an outcome and is handled below.
    if (!*finished) return err(std::string(kTaskFault));
    ChunkOutcome& outcome = finished->value();
    std::vector<Segment> list;
    // The failed chunk still yields exactly one segment. That fills its index in the collector,
    // and run_transcription relies on it to tell whether anything was recognised. last_error is
    // from the chunk that failed last in time, not the last on the timeline.
    if (!outcome.result) {
      ++result.failed;
      result.last_error = outcome.result.error();
      list.push_back(placeholder_segment(outcome.speaker, outcome.start_ms, outcome.samples));
    } else {
      list = place_segments(outcome.speaker, outcome.start_ms, outcome.samples,
                            outcome.result.value());
      std::stable_sort(list.begin(), list.end(), by_start);
    }
    collector.emplace(outcome.index, std::move(list));
    std::vector<Segment> batch;
    // Releases the unbroken run of chunks from next_index on. If they finish as 2, 0, 1, then 2
    // waits, 0 is released alone, and 1 releases both 1 and 2.
    for (auto it = collector.find(next_index); it != collector.end();
         it = collector.find(next_index)) {
      for (auto& s : it->second) batch.push_back(std::move(s));
      collector.erase(it);
      ++next_index;
    }
    // Counts finished chunks, not released ones, so progress advances even when the event carries
    // no lines.
    ++done;
    Progress progress{meeting_id, "speech", done, total, {}};
    // Lines are rendered before the segments are moved into the result below.
    for (const Segment& s : batch) progress.lines.push_back(render_progress_line(s));
    emit(progress);
    for (auto& s : batch) result.segments.push_back(std::move(s));
  }
}

TranscribeServices default_transcribe_services() {
  TranscribeServices s;
  s.recognizer = [](std::string key, const Settings& settings) {
    std::optional<std::string> language;
    // A blank language setting stays nullopt rather than becoming an empty string.
    if (std::string trimmed_language = trimmed(settings.language); !trimmed_language.empty()) {
      language = std::move(trimmed_language);
    }
    return std::make_shared<const OpenRouterRecognizer>(new_openrouter_client(std::move(key)),
                                                        settings.stt_model, std::move(language));
  };
  s.voices = run_voices_worker;
  return s;
}

namespace {

// Decides whether the voice pass is worth running: only segments marked Others or Unknown leave a
// speaker to tell apart.
bool has_other_people(const std::vector<Segment>& segments) {
  return std::any_of(segments.begin(), segments.end(), [](const Segment& s) {
    return s.speaker.kind == Speaker::Kind::Others || s.speaker.kind == Speaker::Kind::Unknown;
  });
}

}  // namespace

// Nothing is saved to the meeting until recognition has succeeded, so an earlier failure or a
// cancellation leaves the existing note as it was.
Result<TranscribeResult, std::string> run_transcription(const App& app, AppState& state,
                                                        const std::string& id,
                                                        const TranscribeParams& params,
                                                        const TranscribeServices& services) {
  // This check and the key check come before registration, so a refusal here never occupies the
  // meeting's job slot.
  if (is_recording_meeting(state, id)) return err(std::string(kStopRecordingFirst));
  auto key = require_key(*state.keys);
  if (!key) return err(std::move(key).error());
  auto guard = begin_job(state, id);
  if (!guard) return err(std::move(guard).error());
  // Declared after the guard: the copies go before the registration ends.
  TempFiles temps;

  auto settings = read_settings(state.settings_path);
  if (!settings) return err(std::move(settings).error());
  auto view = state.store_handle()->load_meeting(id);
  if (!view) return err(display_text(view.error()));
  // Refers into view, which therefore has to stay alive while the tracks are read.
  const std::vector<AudioTrack>& audio = view->meeting.audio;
  if (audio.empty()) return err(std::string(kNoAudio));

  std::vector<std::pair<Speaker, fs::path>> tracks;
  auto store = state.store_handle();
  // Every track is checked before the first one is decoded, so one bad track stops the job before
  // any copy is made.
  for (const AudioTrack& t : audio) {
    auto path = store->audio_path(id, t.file);
    if (!path) return err(display_text(path.error()));
    // A link planted in the meeting would send a file from anywhere to the
    // speech service: as for playback, only a file in place is a track.
    if (!store->track_in_place(*path)) {
      return err(ImportError::open(std::string(kNotRegularFile)).text());
    }
    tracks.emplace_back(t.speaker, std::move(path).value());
  }

  // Each blocking step below is waited for at once, which is what allows its lambda to capture
  // locals by reference.
  Runtime& runtime = *state.runtime;
  // The worker records each copy as soon as it exists, so that a failure or
  // a fault in a later track still leaves every copy to be removed.
  auto prepared = runtime
                      .blocking("prepare",
                                [&tracks, &temps]() -> Result<std::vector<WavReader>, std::string> {
                                  std::vector<WavReader> readers;
                                  for (const auto& [speaker, path] : tracks) {
                                    auto p = prepare_audio(path);
                                    if (!p) return err(std::move(p).error());
                                    // Only a track that had to be decoded has a copy; a WAV read
                                    // in place must not be listed, or the original would be
                                    // deleted.
                                    if (p->temp) temps.add(*p->temp);
                                    readers.push_back(std::move(p->reader));
                                  }
                                  return readers;
                                })
                      .wait();
  // The outer error is a fault of the worker itself, the inner one a track that could not be
  // prepared.
  if (!prepared) return err(std::move(prepared).error());
  if (!*prepared) return err(std::move(*prepared).error());

  std::vector<TrackSource> sources;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    // Readers are shared because many chunk jobs read the same track. They are declared after
    // temps, so they go before the copies are removed.
    sources.push_back(
        {tracks[i].first, std::make_shared<const WavReader>(std::move((*prepared)->at(i)))});
  }
  std::shared_ptr<const Recognizer> recognizer = services.recognizer(*key, *settings);

  auto chunked =
      runtime
          .blocking("chunk",
                    [&sources,
                     &params]() -> Result<std::vector<std::vector<ChunkPosition>>, std::string> {
                      std::vector<std::vector<ChunkPosition>> out;
                      for (const TrackSource& t : sources) {
                        auto c = chunk_source(*t.source, params.chunker_config);
                        if (!c) return err(std::move(c).error());
                        out.push_back(std::move(c).value());
                      }
                      return out;
                    })
          .wait();
  if (!chunked) return err(std::string(kChunkingFault));
  if (!*chunked) return err("Не читается звук: " + chunked->error());
  // Jobs are gathered track by track here; recognize_chunks puts them on one timeline.
  std::vector<ChunkJob> jobs;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    for (const ChunkPosition& c : (*chunked)->at(i)) {
      jobs.push_back({sources[i].speaker, sources[i].source, c.start_ms, c.samples});
    }
  }

  auto emit = [&app](const Progress& p) {
    // Without an app handle the job runs silently, and an event that cannot be delivered does not
    // stop it.
    if (app) (void)app->emit_event(kProgressEvent, serialize_progress(p));
  };
  auto recognized =
      recognize_chunks(runtime, std::move(jobs), recognizer, params, guard->token(), emit, id);
  if (!recognized) return err(std::move(recognized).error());
  std::vector<Segment> segments = std::move(recognized->segments);
  const std::uint64_t failed = recognized->failed;
  std::optional<std::string> last_error = std::move(recognized->last_error);
  // Each failed chunk left one placeholder, so equal counts mean no recognised text at all. Two
  // failures beside a chunk with no speech give 2 and 2, and the job fails; one failure beside
  // three real segments gives 4 and 1, and it goes on. With no failures an empty transcript is
  // accepted, and last_error is not touched.
  if (failed > 0 && segments.size() == failed) return err(*last_error);

  std::optional<std::string> voices_error;
  bool fresh_voices = false;
  if (has_other_people(segments)) {
    auto pass = runtime
                    .blocking("voices",
                              [&] {
                                // The segments are passed by value, so the originals remain for
                                // the transcript if the pass fails.
                                return services.voices(state.voices_model, guard->token(), app, id,
                                                       segments, sources);
                              })
                    .wait();
    // A worker fault or a cancellation ends the job. Other errors of the pass are only noted in
    // voices_error, and the transcript keeps the speakers of its tracks.
    if (!pass) return err(std::move(pass).error());
    if (!*pass) {
      if (pass->error() == kTranscriptionCancelled) return err(std::move(*pass).error());
      voices_error = std::move(*pass).error();
    } else {
      std::vector<Stored> stored = std::move(*pass).value();
      // Must run before stored is moved into save_voices below.
      segments = assign_speakers(stored, ClusterOptions{false, 0.0f, 0});
      if (auto saved = state.store_handle()->save_voices(id, Voices{std::move(stored)}); !saved) {
        // The speakers just assigned are kept, but fresh_voices stays false, so older voice
        // records are removed further down.
        voices_error = display_text(saved.error());
      } else {
        fresh_voices = true;
      }
    }
  }

  auto note = state.store_handle()->upsert_note_section(id, kTranscriptHeading,
                                                        render_transcript_markdown(segments));
  if (!note) return err(display_text(note.error()));
  // Records of an earlier transcript would let a regrouping put that
  // transcript back over this one.
  if (!fresh_voices) (void)state.store_handle()->remove_voices(id);
  // Marked last, so a meeting whose note could not be written is not recorded as newly
  // transcribed. If this step fails, the new note is already in place.
  if (auto marked = state.store_handle()->set_transcribed(id, DateTime::now()); !marked) {
    return err(display_text(marked.error()));
  }
  return TranscribeResult{std::move(note).value(), failed, std::move(last_error),
                          highest_voice(segments), std::move(voices_error)};
}

}  // namespace dazo
