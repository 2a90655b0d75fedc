// At most one long job per meeting (a transcription, an AI request, a
// deletion), each with the cancellation the user stops it through.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "app/lib/app_state.h"
#include "base/result.h"

namespace dazo {

inline constexpr std::string_view kJobBusy =
    "Над этой записью уже идёт работа — дождись её или отмени";

// How a job, a deletion or playback refuses a meeting being recorded.
inline constexpr std::string_view kStopRecordingFirst = "Сначала останови запись";

// Proof that a meeting's job is registered; destroying it ends the job's
// registration (end_job) without setting its token.
class JobGuard {
 public:
  JobGuard(JobGuard&& other) noexcept;
  JobGuard& operator=(JobGuard&& other) noexcept;
  JobGuard(const JobGuard&) = delete;
  JobGuard& operator=(const JobGuard&) = delete;
  ~JobGuard();

  const std::string& meeting_id() const { return meeting_id_; }
  const std::stop_token& token() const { return token_; }

 private:
  friend Result<JobGuard, std::string> begin_job(AppState& state, std::string_view meeting_id);
  JobGuard(std::string meeting_id, AppState* state, std::stop_token token);
  void end_job();

  std::string meeting_id_;
  AppState* state_ = nullptr;  // not owned; outlives every job; null once moved from
  std::stop_token token_;
};

// Registers a job for the meeting, or answers the busy text. The id is taken
// as bytes: neither checked nor normalised.
Result<JobGuard, std::string> begin_job(AppState& state, std::string_view meeting_id);

// Asks the meeting's job to stop; the entry stays until the job has ended.
// No job is no error.
void cancel_job(AppState& state, std::string_view meeting_id);

// True only while a recording of exactly this meeting runs.
bool is_recording_meeting(AppState& state, std::string_view meeting_id);

// True while any job is registered.
bool has_jobs(AppState& state);

}  // namespace dazo
