// A fresh folder per test and a fixed local zone, for the store's tests.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "core/files.h"
#include "tests/support/temp_dir.h"

namespace dazo::testing {

// POSIX zone strings need no zone database: "<+03>-3" is three hours east.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

inline std::string slurp(const std::filesystem::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<unreadable>");
}

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  if (!replace_file(p, bytes)) std::abort();
}

}  // namespace dazo::testing
