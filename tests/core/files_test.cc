#include "app/core/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace dazo {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("dazo-files-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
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
  EXPECT_EQ(*read_file(temp_path_for(target)), "new");
}

TEST_F(FilesTest, MissingFolderIsAnError) {
  auto r = replace_file(dir_ / "absent" / "x.json", "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory");
}

TEST_F(FilesTest, ReadTextRequiresUtf8) {
  const fs::path path = dir_ / "note.md";
  std::ofstream(path) << "\xEF\xBB\xBFзаметка";
  EXPECT_EQ(*read_text_file(path), "\xEF\xBB\xBFзаметка");
  std::ofstream(path) << "bad \xC3\x28";
  auto r = read_text_file(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
  EXPECT_TRUE(read_file(path).ok());
  EXPECT_EQ(read_file(dir_ / "absent").error(), "No such file or directory");
  EXPECT_EQ(read_file(dir_).error(), "Is a directory");
}

}  // namespace
}  // namespace dazo
