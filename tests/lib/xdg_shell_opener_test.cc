/*
 * Runs the opener against small shell scripts written to a temporary directory and checks both
 * what reaches the program and which error text comes back. Scripts that report do so through a
 * file named args: they fill a temporary file and rename it, and wait_for_args polls for the final
 * name. Other scripts print to standard error, exit with a status, die by a signal or linger, to
 * show how the opener words a failure and when it stops waiting.
 */
#include "platform/xdg_shell/xdg_shell_opener.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace dazo {
namespace {

namespace fs = std::filesystem;

class XdgShellOpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    // Stands in for xdg-open: writes each argument it got on a line of its own.
    script_ = root_ / "fake-open";
    // The rename comes last, so a reader that finds args finds it complete. The quoted "$@" keeps
    // an argument with blanks in one piece, so the number of lines equals the number of arguments.
    std::ofstream(script_) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                           << (root_ / "args").native() << ".tmp'\nmv '"
                           << (root_ / "args").native() << ".tmp' '" << (root_ / "args").native()
                           << "'\n";
    fs::permissions(script_, fs::perms::owner_all);
  }

  // Looks up to 500 times, 10 ms apart, so for about five seconds. If args does not turn up, the
  // result is an empty string and the caller's comparison fails instead of the test hanging.
  std::string wait_for_args() {
    for (int i = 0; i < 500 && !fs::exists(root_ / "args"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(root_ / "args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  testing::TempDir temp_;
  fs::path root_, script_;
};

TEST_F(XdgShellOpenerTest, HandsTheFolderOverAsOneArgument) {
  // Characters a shell would act on reach the program untouched.
  fs::path folder = root_ / "встречи $(touch x); 'a' \"b\" *";
  fs::create_directories(folder);
  XdgShellOpener opener({script_.native()});
  auto opened = opener.open_folder(folder);
  ASSERT_TRUE(opened) << opened.error();
  // A path split at its blanks would give several lines and an expanded one a different text; one
  // exact line rules out both.
  EXPECT_EQ(wait_for_args(), folder.native() + "\n");
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(XdgShellOpenerTest, TheOpenerGetsNeitherOurInputNorOurOutput) {
  // A file manager started by the opener can outlive us; holding our standard
  // output open would keep the driver's reader from ever seeing its end.
  fs::path probe = root_ / "probe";
  // Inside $(...) the shell still expands $$ to the id of the script itself, so readlink reports
  // the script's own output and not the pipe of the command substitution.
  std::ofstream(probe) << "#!/bin/sh\nin=$(readlink /proc/$$/fd/0)\nout=$(readlink /proc/$$/fd/1)\n"
                       << "printf '%s\\n%s\\n' \"$in\" \"$out\" > '" << (root_ / "args").native()
                       << ".tmp'\nmv '" << (root_ / "args").native() << ".tmp' '"
                       << (root_ / "args").native() << "'\n";
  fs::permissions(probe, fs::perms::owner_all);
  XdgShellOpener opener({probe.native()});
  ASSERT_TRUE(opener.open_uri("https://example.invalid/"));
  EXPECT_EQ(wait_for_args(), "/dev/null\n/dev/null\n");
}

TEST_F(XdgShellOpenerTest, RefusesWhatIsNotAnExistingFolder) {
  XdgShellOpener opener({script_.native()});
  std::ofstream(root_ / "file") << "x";
  const struct {
    fs::path path;
    std::string error;
  } cases[] = {
      {root_ / "missing", "No such file or directory"},
      {root_ / "file", "Not a directory"},
  };
  for (const auto& c : cases) {
    auto opened = opener.open_folder(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_EQ(opened.error(), c.error);
  }
  EXPECT_FALSE(opener.open_uri("-h"));  // would be read as an option
  // A run of the script leaves args behind, so its absence is the sign that the refused calls
  // started nothing.
  EXPECT_FALSE(fs::exists(root_ / "args"));
}

TEST_F(XdgShellOpenerTest, AFailedOpenerIsAnErrorWithItsOwnMessage) {
  struct Case {
    const char* body;
    std::string error;
  };
  // Text on standard error becomes the message as it stands, without its line feed, program name
  // or status. A silent program is described by its path and its exit status or signal.
  const Case cases[] = {
      {"echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3",
       "xdg-open: no method available for opening '" + root_.native() + "'"},
      {"exit 4", "/fake: exit status 4"},
      {"kill -9 $$", "/fake: Killed"},
  };
  for (const Case& c : cases) {
    const fs::path program = root_ / "fake";
    std::ofstream(program) << "#!/bin/sh\n" << c.body << "\n";
    fs::permissions(program, fs::perms::owner_all);
    XdgShellOpener opener({program.native()});
    auto opened = opener.open_folder(root_);
    ASSERT_FALSE(opened) << c.body;
    std::string expected = c.error;
    // A leading "/fake" stands for the program's full path, known only at run time. substr(5)
    // drops those five characters, so "/fake: Killed" becomes the path followed by ": Killed".
    if (expected.rfind("/fake", 0) == 0) expected = program.native() + expected.substr(5);
    EXPECT_EQ(opened.error(), expected);
    fs::remove(program);
  }
}

TEST_F(XdgShellOpenerTest, AnOpenerStillRunningAfterTheWaitCountsAsOpened) {
  // Lingers until the test lets it go, within a bound of its own.
  const fs::path release = root_ / "release";
  const fs::path program = root_ / "lingering";
  // The loop makes at most 200 rounds of 0.05 s, about ten seconds, far beyond the opener's wait
  // of 200 ms. The final exit 1 would be an error if the opener were still waiting for it.
  std::ofstream(program) << "#!/bin/sh\ni=0\nwhile [ ! -e '" << release.native()
                         << "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\nexit 1\n";
  fs::permissions(program, fs::perms::owner_all);
  XdgShellOpener opener({program.native(), std::chrono::milliseconds(200)});
  auto opened = opener.open_folder(root_);
  // Lets the script leave its loop at the next check instead of running on to its bound.
  std::ofstream(release) << "x";
  EXPECT_TRUE(opened) << opened.error();
}

TEST_F(XdgShellOpenerTest, AMissingProgramIsNamedWithTheSystemError) {
  const struct {
    std::string program;
    std::string error;
  } cases[] = {
      {(root_ / "no-such-program").native(),
       (root_ / "no-such-program").native() + ": No such file or directory"},
      // Looked up on PATH, as xdg-open is on a system without xdg-utils.
      {"dazo-no-such-opener", "dazo-no-such-opener: No such file or directory"},
  };
  for (const auto& c : cases) {
    XdgShellOpener opener({c.program});
    auto opened = opener.open_folder(root_);
    ASSERT_FALSE(opened) << c.program;
    EXPECT_EQ(opened.error(), c.error);
  }
}

}  // namespace
}  // namespace dazo
