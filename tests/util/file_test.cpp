#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.hpp"
#include "util/file.hpp"

TEST(File, WritesThroughATemporaryAndLeavesNoneBehind) {
    support::TempDir dir;
    const auto target = dir / "a" / "b" / "out.bin";
    const std::uint8_t bytes[] = {1, 2, 3};
    ASSERT_TRUE(util::write_file_atomically(target, bytes, ".part"));
    EXPECT_EQ(*util::read_file(target), std::vector<std::uint8_t>({1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "out.bin.part"));

    // Empty content is a file too.
    ASSERT_TRUE(util::write_file_atomically(target, {}, ".part"));
    EXPECT_TRUE(util::read_file(target)->empty());

    // A rename that cannot happen (onto a folder) removes the temporary and keeps the target.
    const auto temp = dir / "t.part";
    ASSERT_TRUE(util::write_temporary(temp, bytes));
    EXPECT_FALSE(util::replace_file(temp, dir / "a"));
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a"));

    EXPECT_EQ(util::read_file(dir / "missing").error(), std::errc::no_such_file_or_directory);
}
