// Start-up's first loads from the racer pack: fonts, place digits and the model groups, with the
// optional models absent and a required one missing.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "client/startup/first_loads.hpp"
#include "loader/vram.hpp"
#include "support/support.hpp"
#include "test_disc/game_files.hpp"
#include "util/panic.hpp"

namespace {

namespace first_loads = client::first_loads;

// Runs f with a silent panic hook and returns the message of the panic it raised. The result is
// empty when f returns normally, so a comparison with a non-empty text also proves that the panic
// happened.
template <class F>
std::string panic_of(F&& f) {
    // The hook in place is taken out before the silent one goes in, so that it can be handed back
    // at the end and later tests report their panics as before.
    util::PanicHook previous = util::take_hook();
    util::set_hook([](const util::PanicInfo&) {});
    std::string text;
    try {
        f();
    } catch (const util::Panic& p) {
        text = p.info().message;
    }
    util::set_hook(previous);
    return text;
}

loader::vram::Vram shared_vram() {
    loader::vram::Vram vram = loader::vram::new_vram();
    const auto images = loader::vram::parse_vram_file(test_disc::shared_vram_file());
    EXPECT_TRUE(images);
    for (const auto& image : *images) EXPECT_TRUE(image.upload(vram));
    return vram;
}

// Builds a racer pack from the usual model ids minus the given ones and parses it, so a test can
// remove exactly one model and keep the rest. An empty list gives the full pack; an id the pack
// does not hold changes nothing.
loader::dram::Dram pack_without(std::initializer_list<std::int16_t> left_out) {
    std::vector<std::int16_t> ids = test_disc::racer_pack_model_ids();
    std::erase_if(ids, [&](std::int16_t id) { return std::find(left_out.begin(), left_out.end(), id) != left_out.end(); });
    auto pack = loader::dram::Dram::parse(test_disc::racer_pack_file(ids));
    EXPECT_TRUE(pack);
    return *std::move(pack);
}

// The ids come out in array order, so comparing them checks which slot a model landed in as well
// as its presence.
template <std::size_t N>
std::vector<std::int16_t> ids_of(const std::array<loader::model::Model, N>& models) {
    std::vector<std::int16_t> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
}

TEST(FirstLoads, TheStartupPackGivesEveryGroupItsModels) {
    const auto vram = shared_vram();
    const first_loads::PackLoads loads = first_loads::take_pack(pack_without({}), vram);
    EXPECT_GT(loads.big_font.glyphs.size(), 0u);
    EXPECT_GT(loads.small_font.glyphs.size(), 0u);
    EXPECT_FALSE(loads.big_font.is_small);
    EXPECT_TRUE(loads.small_font.is_small);
    // One picture per part of the digit model: the places 1 to 8.
    ASSERT_EQ(loads.big_digits.size(), 8u);
    // Four bytes for each pixel, with no padding between rows.
    EXPECT_EQ(loads.big_digits[0].pixels.size(), std::size_t{loads.big_digits[0].width} * loads.big_digits[0].height * 4);
    ASSERT_TRUE(loads.crate_explosion);
    EXPECT_EQ(loads.crate_explosion->id, 38);
    EXPECT_EQ(ids_of(loads.masks), (std::vector<std::int16_t>{57, 62, 58, 64}));
    EXPECT_EQ(ids_of(loads.shields), (std::vector<std::int16_t>{90, 86, 94, 93}));
    // Models 38, 86 and 94 serve two groups each.
    std::vector<std::int16_t> weapons;
    // Weapon slots may be empty, so ids_of does not fit here; -1 marks an empty slot and shows up
    // in the printed list on a mismatch.
    for (const auto& m : loads.weapons) weapons.push_back(m ? m->id : -1);
    // The slot order matters: counted from 0, model 38 is slot 6 and model 66 is slot 12, the
    // indices that the test for absent models looks at.
    EXPECT_EQ(weapons, (std::vector<std::int16_t>{59, 41, 43, 68, 39, 6, 38, 69, 71, 70, 86, 94, 66}));
    ASSERT_TRUE(loads.zinglor);
    EXPECT_EQ(loads.zinglor->id, 54);
    EXPECT_EQ(loads.pomru.id, 55);
}

TEST(FirstLoads, OptionalModelsMayBeAbsent) {
    const auto vram = shared_vram();
    // Without 38 there is no crate explosion, and the mines' detonation has no model.
    const first_loads::PackLoads no_explosion = first_loads::take_pack(pack_without({38}), vram);
    EXPECT_FALSE(no_explosion.crate_explosion);
    EXPECT_FALSE(no_explosion.weapons[6]);
    // The neighbours, models 6 and 69 in the full pack, are still there: a missing model empties
    // its own slot only.
    EXPECT_TRUE(no_explosion.weapons[5] && no_explosion.weapons[7]);
    // Without 54 there are only the thirteen weapons.
    const first_loads::PackLoads no_zinglor = first_loads::take_pack(pack_without({54}), vram);
    EXPECT_FALSE(no_zinglor.zinglor);
    EXPECT_TRUE(no_zinglor.weapons[12]);
}

TEST(FirstLoads, AShortPackHasNoIconWord) {
    loader::dram::Dram short_pack;
    // Two bytes are too few for the 32-bit word at the payload's start, and the message gives the
    // word as 0x0, not as a value made from the bytes 1 and 2.
    short_pack.payload = {1, 2};
    EXPECT_EQ(panic_of([&] { first_loads::take_pack(short_pack, shared_vram()); }),
              "parse racer pack icons: \"icon word 0x0 is outside the payload\"");
}

// Each case removes a single required model, so only one group can fail. The masks, shields and
// weapons report the id in hex (64 is 0x40, 93 is 0x5d, 66 is 0x42), while the digits and the
// fruit report a model name.
TEST(FirstLoads, AMissingRequiredModelNamesItsGroupAndId) {
    const auto vram = shared_vram();
    struct Case {
        std::int16_t id;
        const char* text;
    };
    for (const Case& c : std::initializer_list<Case>{
             {56, "racer pack has the big digits: \"the pack has no big1\""},
             {64, "racer pack has the masks: \"the pack has no model 0x40\""},
             {93, "racer pack has the shields: \"the pack has no model 0x5d\""},
             {66, "racer pack has the weapons: \"the pack has no model 0x42\""},
             {55, "racer pack has the fruit: \"the pack has no fruitdisp\""},
         }) {
        EXPECT_EQ(panic_of([&] { (void)first_loads::take_pack(pack_without({c.id}), vram); }), c.text) << c.id;
    }
}

TEST(FirstLoads, PackFailures) {
    const auto vram = shared_vram();
    loader::dram::Dram short_pack = pack_without({});
    // Cutting the payload after parsing gets past the pack parser, so the failure comes from the
    // icon step. The two-byte file further down fails earlier, in the pack parser itself, and has
    // a different prefix.
    short_pack.payload.resize(2);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(panic_of([&] { (void)first_loads::take_pack(short_pack, vram); }).rfind("parse racer pack icons: ", 0), 0u);

    // A pack read from a folder where it does not parse.
    support::TempDir dir;
    const loader::prepared::DiscFiles files{dir / "disc", std::nullopt};
    support::write_file(files.dir / "pack/00", std::vector<std::uint8_t>(2, 0xAB));
    const std::string text = panic_of([&] { (void)first_loads::read_startup_pack(files); });
    EXPECT_EQ(text.rfind("parse racer pack: ", 0), 0u) << text;
}

TEST(FirstLoads, TheStartupPackIsRacerZerosWhateverRacerIsConfigured) {
    support::TempDir dir;
    const loader::prepared::DiscFiles files{dir / "disc", std::nullopt};
    support::write_file(files.dir / "pack/00", test_disc::racer_pack_file());
    support::write_file(files.dir / "shared.vrm", test_disc::shared_vram_file());
    // Racer 3's pack has none of the models: it is never read.
    support::write_file(files.dir / "pack/03", test_disc::racer_pack_file({}));
    // Reading racer 3's pack would panic here over the missing required models, so returning at
    // all already shows which pack was used.
    const first_loads::PackLoads loads = first_loads::load_startup_pack(files);
    EXPECT_EQ(loads.pomru.id, 55);
    EXPECT_TRUE(loads.zinglor);
}

}  // namespace
