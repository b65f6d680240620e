// Start-up as main runs it (the crash hook's entry, then steps 2 to 7) on a fresh data folder,
// with ZKR_BIN naming something that is not a readable disc image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/startup/assembly.hpp"
#include "client/startup/crash.hpp"
#include "engine/platform.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

// The data folder under `home` and ZKR_BIN for one test; both are put back afterwards.
class Environment {
public:
    Environment(const fs::path& home, const std::optional<fs::path>& image) {
        if (const char* v = std::getenv("XDG_DATA_HOME")) home_ = v;
        if (const char* v = std::getenv("ZKR_BIN")) bin_ = v;
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        if (image) setenv("ZKR_BIN", image->c_str(), 1);
        else unsetenv("ZKR_BIN");
        client::set_data_dir_override(std::nullopt);
    }
    ~Environment() {
        if (home_) setenv("XDG_DATA_HOME", home_->c_str(), 1);
        else unsetenv("XDG_DATA_HOME");
        if (bin_) setenv("ZKR_BIN", bin_->c_str(), 1);
        else unsetenv("ZKR_BIN");
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    std::optional<std::string> home_, bin_;
};

// Start-up up to the app, boxes told on standard error so that the test sees whether one came.
int start() {
    return client::crash::run_main([] {
        engine::platform::set_message_box([](std::string_view title, std::string_view text) {
            std::fputs(fmt::format("box {}: {}\n", title, text).c_str(), stderr);
        });
        client::config::Config config = client::config::Config::load();
        client::assembly::start_up(config);
    });
}

TEST(StartWithABadImage, EndsWithCode1AndNamesTheImageWithoutABox) {
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir tmp;
    const auto& made = test_disc::shared_default();
    const fs::path missing = tmp / "no-such-disc.bin";
    const fs::path folder = tmp / "a-folder.bin";
    fs::create_directories(folder);
    const fs::path noise = tmp / "noise.bin";
    {
        std::mt19937 random(66);
        std::vector<std::uint8_t> bytes(5u << 20);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        support::write_file(noise, bytes);
    }
    // Cut inside BIGFILE.BIG: the volume and the archive header are still there, so the image
    // opens and fails only while its files are read.
    const fs::path cut = tmp / "cut.bin";
    fs::copy_file(made.bin, cut);
    fs::resize_file(cut, fs::file_size(made.bin) / 2);

    struct Case {
        const char* name;
        fs::path image;
        const char* why;  // in the last line, after "could not be read: "
    };
    const std::vector<Case> cases{
        {"missing", missing, "No such file or directory"},
        {"folder", folder, "Is a directory"},
        {"noise", noise, "not an ISO 9660 image"},
        {"iso", made.iso, "an image of 2048-byte blocks"},
        {"cut", cut, "the image ends before it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir home;
        Environment env(home.path(), c.image);
        const fs::path config = home / "brumak" / "config.json";
        EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(1),
                    AllOf(HasSubstr(fmt::format("Could not make the files of the disc: {}: ", c.image.string())),
                          HasSubstr(fmt::format("The disc image {} could not be read: ", c.image.string())),
                          HasSubstr(c.why),
                          HasSubstr(fmt::format(". Set ZKR_BIN to the path of a raw .bin or a CHD image of the disc, "
                                                "or \"iso\" in {}\n",
                                                config.string())),
                          Not(HasSubstr("box ")), Not(HasSubstr("panicked"))));
        EXPECT_FALSE(fs::exists(home / "brumak" / "crash.log"));
        EXPECT_FALSE(fs::exists(config));
    }
}

// Once the files and maps are made, the image is not read again: a bad ZKR_BIN goes unnoticed.
TEST(StartWithABadImage, CompleteFilesNeedNoImage) {
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir home;
    {
        Environment env(home.path(), test_disc::shared_default().bin);
        EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(0), HasSubstr("Made 18 tracks in "));
    }
    Environment env(home.path(), home / "no-such-disc.bin");
    EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(0), Not(HasSubstr("disc")));
}

}  // namespace
