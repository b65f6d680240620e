/*
 * Checks how the client picks its data folder and the paths below it. One test walks through the
 * choices in turn: XDG_DATA_HOME, then HOME, then the current folder, and last the override.
 * Environment variables and override outlive a test, so both are put back.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/data/data_dir.hpp"
#include "support/support.hpp"

namespace {

// Restores one environment variable on leaving the scope. The old value is copied because a later
// setenv may invalidate getenv's pointer; an empty optional means it was unset, which differs from
// set but empty.
struct EnvGuard {
    std::string name;
    std::optional<std::string> old;
    explicit EnvGuard(std::string n) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str())) old = v;
    }
    ~EnvGuard() {
        if (old) setenv(name.c_str(), old->c_str(), 1);
        else unsetenv(name.c_str());
    }
};

TEST(DataDir, PathsFollowTheUserFoldersAndCreateNothing) {
    support::TempDir tmp;
    EnvGuard xdg("XDG_DATA_HOME"), home("HOME");
    // An override would hide the environment, so it is cleared first.
    client::set_data_dir_override(std::nullopt);

    setenv("XDG_DATA_HOME", (tmp / "share").c_str(), 1);
    EXPECT_EQ(client::config::config_path(), tmp / "share" / "brumak" / "config.json");
    EXPECT_EQ(client::maps::custom_tracks_dir(), tmp / "share" / "brumak" / ".cache" / "custom-tracks");
    EXPECT_EQ(client::track_picture::cache_dir(), tmp / "share" / "brumak" / ".cache" / "track_pictures");
    EXPECT_EQ(client::disc::prepared_dir(), tmp / "share" / "brumak" / "disc");
    EXPECT_EQ(client::crash_log_path(), tmp / "share" / "brumak" / "crash.log");
    EXPECT_FALSE(std::filesystem::exists(tmp / "share"));

    // Looked up anew on every call; an empty or relative XDG_DATA_HOME counts as unset.
    setenv("HOME", tmp.path().c_str(), 1);
    for (const char* xdg : {"", "share", "./share"}) {
        setenv("XDG_DATA_HOME", xdg, 1);
        EXPECT_EQ(client::data_dir(), tmp / ".local" / "share" / "brumak") << xdg;
    }
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(client::data_dir(), tmp / ".local" / "share" / "brumak");

    // No user folder at all: the current folder itself.
    unsetenv("HOME");
    EXPECT_EQ(client::config::config_path(), std::filesystem::path(".") / "config.json");
    EXPECT_EQ(client::disc::prepared_dir(), std::filesystem::path(".") / "disc");

    // Both variables are unset by now, so only the override can yield this path.
    client::set_data_dir_override(tmp.path());
    EXPECT_EQ(client::data_dir(), tmp.path());
    client::set_data_dir_override(std::nullopt);
}

}  // namespace
