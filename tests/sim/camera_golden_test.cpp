// The chase camera behind the first kart of the checked-in eight-kart race on the fixture ring
// (gas, steering, the revved start's boosts, three laps): the camera's state of every frame is
// compared with the checked-in sequence. BRUMAK_UPDATE_GOLDEN=1 rewrites it after a deliberate
// change of the camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "camera/camera.hpp"
#include "fmt/format.h"
#include "race/race.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/pad_script.hpp"
#include "util/fnv1a.hpp"

namespace {

std::string golden(const char* name) { return std::string(BRUMAK_SOURCE_DIR) + "/tests/sim/golden/" + name; }

// Binary mode keeps line ends as stored, so the trace is compared byte for byte. A file that
// cannot be opened gives an empty string rather than an error, so an absent golden trace shows up
// as a failed final comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything of the state but its collision scratch.
std::string camera_line(const camera::CameraState& c) {
    // The order and the separators are part of the hashed text: moving, adding or dropping a field
    // here changes the lines of the checked-in trace.
    return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}",
                       c.last_hit_kind, c.last_hit_index, c.pull_back, c.boost_count, c.flags, c.follow_speed,
                       c.damp.x, c.damp.y, c.damp.z, c.prev.x, c.prev.y, c.prev.z, c.look_at.x, c.look_at.y,
                       c.look_at.z, c.roll_follow, c.look_ahead, c.height_from, c.height_blend, c.height, c.pos.x,
                       c.pos.y, c.pos.z, c.pitch, c.yaw, c.roll, c.blend, c.plant_view);
}

TEST(CameraGolden, FollowsTheFirstKartOfTheScriptedRace) {
    const loader::level::Level level =
        support::parse_lev(support::build_lev(support::race_ring_lev_spec()).bytes);
    auto script = support::parse_pad_script(read_file(golden("race_pads.txt")));
    ASSERT_TRUE(script) << script.error();
    // The script's first frame decides how many karts race, one per pad; at(0) throws on a script
    // without frames.
    std::vector<race::KartSetup> players(script->frames.at(0).size());
    for (std::size_t i = 0; i < players.size(); ++i) players[i].character = static_cast<std::uint8_t>(i);
    race::RaceSettings settings;
    settings.online = true;
    settings.laps = 3;
    race::Race r = race::Race::make(level, instance::LevelInstances{}, players, settings);
    r.kart_collisions = true;

    camera::CameraState cam;
    camera::chase_update(cam, r.karts[0].driver, level);
    std::string trace = fmt::format("{:016x}\n", util::fnv1a64(camera_line(cam)));
    int kicks = 0, snaps = 0;
    std::int32_t widest = 0;
    for (const auto& pads : script->frames) {
        const std::vector<race::KartFrame> frames = r.step(level, pads);
        const race::KartFrame& mine = frames.at(0);
        // Both flags have to be set between the step and the update, so that the camera answers
        // this frame's events in this frame's trace line.
        if (mine.bytes.physics != 0) {
            cam.flags |= camera::FLAG_SNAP;
            ++snaps;
        }
        if (std::any_of(mine.events.begin(), mine.events.end(), [](const vehicle::SoundCommand& s) { return s.kind() == 6; })) {
            cam.flags |= camera::FLAG_BOOST_KICK;
            ++kicks;
        }
        camera::chase_update(cam, r.karts[0].driver, level);
        widest = std::max(widest, cam.pull_back);
        trace += fmt::format("{:016x}\n", util::fnv1a64(camera_line(cam)));
    }
    // A rewritten trace matches itself whatever the race did, so these three checks make sure the
    // run still contains a boost, a pull-back and the full three laps.
    EXPECT_GT(kicks, 0);
    EXPECT_GT(widest, 0);
    EXPECT_GE(r.karts[0].driver.lap_index, 3);
    const char* update = std::getenv("BRUMAK_UPDATE_GOLDEN");
    // The temporary stream is closed at the end of the statement, so the comparison below already
    // reads the new file.
    if (update && std::string(update) == "1") {
        std::ofstream(golden("camera_trace.txt"), std::ios::binary) << trace;
    }
    EXPECT_EQ(trace, read_file(golden("camera_trace.txt")));
    RecordProperty("snaps", snaps);
}

}  // namespace
