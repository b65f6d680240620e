// A BRAIN_POLICY that cannot be read does not leave a lobby race's brain bots on the start line:
// the app as the program assembles it tells the player at the race start, and the built-in brain
// drives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "client/common/lobby.hpp"
#include "client/common/racer_pack.hpp"
#include "client/common/toast.hpp"
#include "client/data/config.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/tick.hpp"
#include "client/learned/brains.hpp"
#include "client/startup/assembly.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/time/time.hpp"
#include "engine/window/window.hpp"
#include "math/fixed.hpp"
#include "support/bot_lanes.hpp"
#include "support/lev_level.hpp"
#include "support/racer_model.hpp"
#include "support/support.hpp"

namespace {

using namespace client;

// BRAIN_POLICY for one test, put back afterwards.
class BrainPolicy {
public:
    explicit BrainPolicy(const std::string& path) {
        if (const char* v = std::getenv("BRAIN_POLICY")) old_ = v;
        setenv("BRAIN_POLICY", path.c_str(), 1);
    }
    ~BrainPolicy() {
        if (old_) setenv("BRAIN_POLICY", old_->c_str(), 1);
        else unsetenv("BRAIN_POLICY");
    }
    BrainPolicy(const BrainPolicy&) = delete;
    BrainPolicy& operator=(const BrainPolicy&) = delete;

private:
    std::optional<std::string> old_;
};

TEST(UnreadableBrain, IsToldAtTheRaceStartAndTheBuiltInBrainDrivesTheBots) {
    support::TempDir tmp;
    struct Case {
        const char* name;
        std::string file;      // BRAIN_POLICY
        std::string why;       // the reason the player is told
    };
    support::write_file(tmp / "short.safetensors", std::string("7 bytes"));
    const Case cases[] = {
        {"missing", (tmp / "no-such-brain.safetensors").string(),
         "Reading the policy " + (tmp / "no-such-brain.safetensors").string() + ": No such file or directory"},
        {"not a brain", (tmp / "short.safetensors").string(),
         "Reading the policy " + (tmp / "short.safetensors").string() + ": not a safetensors file: too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrainPolicy policy(c.file);
        hud::use_racer_pack_icons({}, {});
        engine::App app;
        assembly::Loads loads;
        loads.title = "brumak: Ring, Dusko";
        loads.level = scene::LoadedLevel{support::parse_lev(support::build_lev(support::race_ring_bot_lanes_lev_spec()).bytes), 0};
        loads.racer_body = support::racer_model();
        assembly::assemble(app, config::Config{}, std::move(loads), true);
        engine::World& w = app.world();
        w.init_resource<engine::input::Keyboard>();
        w.init_resource<engine::input::Mouse>();
        engine::Window window;
        window.physical_width = 1280;
        window.physical_height = 720;
        w.insert_resource(window);
        w.resource_mut<engine::TimeUpdate>().manual = engine::Duration{100'000'000};  // three steps
        app.update();
        app.update();

        // A lobby race this machine hosts, alone with two brain bots.
        lobby::LobbyRace race;
        race.characters = {0, 1, 2};
        race.names = {"me", "bot one", "bot two"};
        race.keys = race.names;
        race.brain_bots = 2;
        race.own_slot = 0;
        race.loaded = true;
        race.loaded_characters = race.characters;
        race.running = true;
        w.resource_mut<lobby::Lobby>().race = race;

        // How far each kart went, summed over the updates (on a ring a kart comes back to the grid).
        std::uint64_t cursor = 0;
        std::vector<toast::Toast> toasts;
        std::vector<math::Vec3> last;
        std::vector<std::int64_t> travelled(3, 0);
        const auto& session = w.resource<drive::RaceSession>();
        for (int i = 0; i < 200 && !(session.rollback && session.rollback->frame() >= 450); ++i) {
            app.update();
            for (const auto& t : w.read<toast::Toast>(cursor)) toasts.push_back(t);
            if (!session.rollback) continue;
            const auto& karts = session.rollback->race().karts;
            for (std::size_t slot = 0; slot < karts.size() && slot < 3 && !last.empty(); ++slot) {
                const std::int64_t dx = (karts[slot].driver.pos_curr.x - last[slot].x) >> 8;
                const std::int64_t dz = (karts[slot].driver.pos_curr.z - last[slot].z) >> 8;
                travelled[slot] += math::isqrt64(dx * dx + dz * dz);
            }
            last.clear();
            for (const auto& k : karts) last.push_back(k.driver.pos_curr);
        }
        ASSERT_TRUE(session.rollback);
        EXPECT_GE(session.rollback->frame(), 450u);
        // The notice as it is laid out clear of the start lights (the HUD's layout tests look at it).
        EXPECT_THAT(toasts, testing::Contains(drive::unreadable_brain_toast(
                                "BRAIN_POLICY could not be read: the built-in brain drives the bots\n" + c.why)));
        const auto& brains = w.resource<learned::Brains>();
        EXPECT_EQ(brains.bots.size(), 2u);
        EXPECT_TRUE(brains.policy);
        // Some 13,000 units each in the 15 s: the built-in brain drives them round the ring.
        for (std::size_t slot = 1; slot < 3; ++slot)
            EXPECT_GT(travelled[slot], 5000) << "the bot in slot " << slot << " stayed on the grid";
        hud::forget_racer_pack();
    }
}

}  // namespace
