/*
 * Keeps at most one job per meeting: begin_job adds an entry with a stop source under jobs_lock,
 * and the JobGuard it returns erases the entry when destroyed. cancel_job only signals; the
 * meeting stays busy until the guard goes. Guards hold a raw pointer, so the AppState must outlive
 * them.
 */
#include "app/commands/job_registry.h"

namespace dazo {

JobGuard::JobGuard(std::string meeting_id, AppState* state, std::stop_token token)
    : meeting_id_(std::move(meeting_id)), state_(state), token_(std::move(token)) {}

// Nulling the other guard's state_ makes its destructor do nothing. begin_job relies on this: its
// temporary guard is destroyed while jobs_lock is still held, and end_job would take that lock
// again.
JobGuard::JobGuard(JobGuard&& other) noexcept
    : meeting_id_(std::move(other.meeting_id_)),
      state_(std::exchange(other.state_, nullptr)),
      token_(std::move(other.token_)) {}

JobGuard& JobGuard::operator=(JobGuard&& other) noexcept {
  if (this != &other) {
    // Comes first, as erasing the current job needs the old meeting_id_.
    end_job();
    meeting_id_ = std::move(other.meeting_id_);
    state_ = std::exchange(other.state_, nullptr);
    token_ = std::move(other.token_);
  }
  return *this;
}

JobGuard::~JobGuard() { end_job(); }

void JobGuard::end_job() {
  if (state_ == nullptr) return;
  {
    std::lock_guard lock(state_->jobs_lock);
    state_->jobs.erase(meeting_id_);
  }
  state_ = nullptr;
}

Result<JobGuard, std::string> begin_job(AppState& state, std::string_view meeting_id) {
  std::lock_guard lock(state.jobs_lock);
  // Leaves an existing entry untouched, so the running job keeps its stop source.
  auto [it, inserted] = state.jobs.try_emplace(std::string(meeting_id));
  if (!inserted) return err(std::string(kJobBusy));
  return JobGuard(std::string(meeting_id), &state, it->second.get_token());
}

void cancel_job(AppState& state, std::string_view meeting_id) {
  std::lock_guard lock(state.jobs_lock);
  auto it = state.jobs.find(std::string(meeting_id));
  if (it != state.jobs.end()) it->second.request_stop();
}

bool is_recording_meeting(AppState& state, std::string_view meeting_id) {
  std::lock_guard lock(state.recording_lock);
  return state.recording.has_value() && state.recording->meeting_id == meeting_id;
}

bool has_jobs(AppState& state) {
  std::lock_guard lock(state.jobs_lock);
  return !state.jobs.empty();
}

}  // namespace dazo
