/*
 * Checks replacing and reading files against a real folder on disk. A save is judged by what it
 * leaves behind: the new content under the target's name, nothing at the temporary path, and the
 * old state intact when the save fails. Reads are judged by the content they return, or by the
 * error text for bad encoding, special files and oversized ones. Every test works in the fixture's
 * own folder, made before it runs and removed afterwards.
 */
#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

namespace dazo {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's folders.
    dir_ = fs::temp_directory_path() /
           ("dazo-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by a run that died is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A folder without write permission cannot be emptied, so the owner's rights come back before
    // the removal.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(FilesTest, ReplaceWritesThroughTheTemporaryFile) {
  const fs::path target = dir_ / "meeting.json";
  EXPECT_EQ(temp_path_for(target), dir_ / "meeting.json.tmp");
  ASSERT_TRUE(replace_file(target, "first").ok());
  ASSERT_TRUE(replace_file(target, "second").ok());
  EXPECT_EQ(*read_file(target), "second");
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
}

TEST_F(FilesTest, FailedRenameKeepsTheTarget) {
  // A folder in the target's place makes the rename fail after the temporary file is written.
  const fs::path target = dir_ / "note.md";
  fs::create_directories(target / "inside");
  auto r = replace_file(target, "new");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(fs::is_directory(target));
  // Nothing of the failed write outlives it.
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
}

TEST_F(FilesTest, MissingFolderIsAnError) {
  // The folder is never created, so there is nowhere to put even the temporary file. The expected
  // text is the bare system message for ENOENT, without a path.
  auto r = replace_file(dir_ / "absent" / "x.json", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST_F(FilesTest, ReadTextRequiresUtf8) {
  const fs::path path = dir_ / "note.md";
  std::ofstream(path) << "\xEF\xBB\xBFзаметка";
  EXPECT_EQ(*read_text_file(path), "\xEF\xBB\xBFзаметка");
  // 0xC3 opens a two-byte sequence, but 0x28 is "(" and no continuation byte. The text read
  // refuses this content, while read_file below still returns the same bytes.
  std::ofstream(path) << "bad \xC3\x28";
  auto r = read_text_file(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(read_file(path).ok());
  EXPECT_EQ(read_file(dir_ / "absent").error(), "No such file or directory");
  EXPECT_EQ(read_file(dir_).error(), "Is a directory");
}

TEST_F(FilesTest, ReadRefusesWhatIsNotARegularFile) {
  const fs::path fifo = dir_ / "meeting.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, so the read runs on its own thread and
  // this one keeps the time.
  auto pending = std::async(std::launch::async, [&] { return read_file(fifo); });
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // A writer lets the blocked read end, so that the test can fail instead of hanging.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
    // FAIL returns from the test, and the future of std::async then waits in its destructor for
    // the read to end, so the writer has to come first.
    FAIL() << "reading a FIFO blocked";
  }
  auto fifo_read = pending.get();
  ASSERT_FALSE(fifo_read.ok());
  EXPECT_EQ(fifo_read.error(), kNotRegularFile);

  const fs::path zero = dir_ / "note.md";
  // /dev/zero has no end: a read that followed the link without looking at the file type would not
  // finish by itself.
  fs::create_symlink("/dev/zero", zero);
  EXPECT_EQ(read_text_file(zero).error(), kNotRegularFile);

  // Sparse: the size alone is refused, nothing is read.
  const fs::path big = dir_ / "voices.json";
  { std::ofstream touch(big); }
  fs::resize_file(big, kMaxReadBytes + 1);
  EXPECT_EQ(read_file(big).error(), "File too large");
  std::ofstream(big) << "12345";
  // The limit is inclusive: five bytes are refused at 4 and read at 5.
  EXPECT_EQ(read_file(big, 4).error(), "File too large");
  EXPECT_EQ(*read_file(big, 5), "12345");

  // A link to a regular file is still read.
  fs::create_symlink(big, dir_ / "link");
  EXPECT_EQ(*read_file(dir_ / "link"), "12345");
}

TEST_F(FilesTest, ReplaceNeverWritesThroughTheTemporaryName) {
  const fs::path target = dir_ / "meeting.json";
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "victim";
  ASSERT_TRUE(replace_file(target, "old").ok());

  // Opening this link for writing would put "record" into victim, and renaming the link itself
  // would turn the target into a link. The checks below rule out both.
  fs::create_symlink(victim, temp_path_for(target));
  ASSERT_TRUE(replace_file(target, "record").ok());
  EXPECT_EQ(*read_file(victim), "victim");
  EXPECT_EQ(*read_file(target), "record");
  EXPECT_FALSE(fs::is_symlink(target));

  fs::create_hard_link(victim, temp_path_for(target));
  ASSERT_TRUE(replace_file(target, "again").ok());
  EXPECT_EQ(*read_file(victim), "victim");
  // The count was 2 while the temporary name shared victim's data. Renaming that link over the
  // target would have left it at 2.
  EXPECT_EQ(fs::hard_link_count(victim), 1u);
  EXPECT_EQ(*read_file(target), "again");

  // A stale temporary left by a crash does not block the next save.
  std::ofstream(temp_path_for(target)) << "half";
  ASSERT_TRUE(replace_file(target, "saved").ok());
  EXPECT_EQ(*read_file(target), "saved");
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
}

TEST_F(FilesTest, ReplaceKeepsThePermissions) {
  const fs::path note = dir_ / "note.md";
  ASSERT_TRUE(replace_file(note, "first").ok());
  // Modes 0600 and 0666: whatever fixed mode a new file gets, it differs from at least one of
  // them, so a save that does not carry the mode over fails a round.
  const fs::perms modes[] = {fs::perms::owner_read | fs::perms::owner_write,
                             fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::group_write |
                                 fs::perms::others_read | fs::perms::others_write};
  for (fs::perms mode : modes) {
    fs::permissions(note, mode);
    ASSERT_TRUE(replace_file(note, "next").ok());
    EXPECT_EQ(fs::status(note).permissions(), mode);
  }
}

}  // namespace
}  // namespace dazo
