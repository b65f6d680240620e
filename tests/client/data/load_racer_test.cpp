/*
 * Builds racer and pack files in memory, writes them into a temporary disc directory and checks
 * what load_racer picks out of them. Racer ties this together: its write() puts racer/NN and
 * pack/NN side by side under the directory that load_racer is then given. The packs are
 * deliberately out of order or incomplete, so the tests show selection by id, tolerated gaps and
 * the panic texts. Panics are caught through panic_of, which turns them into strings to compare.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/data/assets.hpp"
#include "support/dram_builder.hpp"
#include "support/model_builder.hpp"
#include "support/support.hpp"
#include "util/bytes.hpp"
#include "util/panic.hpp"

namespace {

namespace assets = client::assets;
using support::IconGroupSpec;
using support::IconSpec;
using support::ModelSpec;

// Gives the message of the util::Panic that f raises, or an empty string when f returns normally,
// so comparing with an expected message also fails if nothing panicked. The hook is swapped for a
// silent one while f runs and put back afterwards, since later tests share it.
template <class F>
std::string panic_of(F&& f) {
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

ModelSpec model(std::int16_t id) {
    support::LodSpec lod;
    lod.name = fmt::format("m{}", id);
    return {fmt::format("model{}", id), id, {lod}};
}

std::vector<std::uint8_t> racer_file(std::int16_t id) {
    support::DramBuilder b;
    support::write_model(b.payload, model(id), &b.slots);
    return b.build();
}

// A pack: word 0 locates the icon header (icon table, then the group table), the model list
// follows from byte 4.
std::vector<std::uint8_t> pack_file(const std::vector<std::int16_t>& ids, const std::vector<IconSpec>& icons,
                                    const std::vector<IconGroupSpec>& groups) {
    support::DramBuilder b;
    // Word 0 and the list are reserved first, because the list is written at byte 4 and word 0 is
    // patched last. Ten ids take 4 + 4 * 11 = 48 bytes: one word per model and one more.
    b.payload.zeros(4 + 4 * (ids.size() + 1));
    std::vector<ModelSpec> models;
    for (const std::int16_t id : ids) models.push_back(model(id));
    support::write_model_list(b.payload, 4, models, &b.slots);
    const std::uint32_t table = support::write_icon_table(b.payload, icons, &b.slots);
    const std::uint32_t header = support::write_icon_group_table(b.payload, groups, &b.slots);
    const auto& bytes = b.payload.bytes;
    b.payload.put_u32(header, static_cast<std::uint32_t>(icons.size()));
    b.put_pointer(header + 4, util::load_le<std::uint32_t>(bytes.data() + table + 4));
    b.put_pointer(0, header);
    return b.build();
}

IconSpec icon(std::uint32_t id) { return {fmt::format("i{}", id), id, {}}; }

// Ids 44 to 51 in mixed order, with 6 and 90 outside that range, so the loader has to both filter
// and sort.
const std::vector<std::int16_t> TURBO_SHUFFLED = {51, 6, 44, 50, 45, 49, 46, 48, 47, 90};

struct Racer {
    support::TempDir dir;
    assets::DiscFiles files{dir / "disc", std::nullopt};
    void write(std::uint32_t racer, const std::vector<std::int16_t>& ids, const std::vector<IconSpec>& icons,
               const std::vector<IconGroupSpec>& groups) {
        support::write_file(files.dir / fmt::format("racer/{:02}", racer), racer_file(static_cast<std::int16_t>(racer)));
        support::write_file(files.dir / fmt::format("pack/{:02}", racer), pack_file(ids, icons, groups));
    }
};

TEST(LoadRacer, ReadsTheBodyAndThePack) {
    Racer r;
    // Group 3 comes before group 0, icon 1 before icon 0, and icon 0 is listed twice: picking by
    // position would give the wrong icons.
    r.write(7, TURBO_SHUFFLED, {icon(1), icon(0), icon(47), icon(0)},
            {{"other", 3, {icon(5)}}, {"tires", 0, {icon(10), icon(11)}}, {"smoke", 1, {icon(12), icon(13)}}});
    const auto pack = assets::load_racer(7, r.files);
    EXPECT_EQ(pack.model.id, 7);
    ASSERT_EQ(pack.tire_icons.size(), 2u);
    EXPECT_EQ(pack.tire_icons[1].id, 11u);
    std::vector<std::int16_t> flames;
    for (const auto& m : pack.flame_models) flames.push_back(m.id);
    EXPECT_EQ(flames, (std::vector<std::int16_t>{44, 45, 46, 47, 48, 49, 50, 51}));
    ASSERT_TRUE(pack.shadow_icons[0] && pack.shadow_icons[1]);
    EXPECT_EQ(pack.shadow_icons[0]->id, 0u);
    EXPECT_EQ(pack.shadow_icons[1]->id, 1u);
    EXPECT_EQ(pack.smoke_icon->id, 12u);
    EXPECT_EQ(pack.tiremark_icon->id, 47u);
}

TEST(LoadRacer, AbsentIconsAndRacer15) {
    Racer r;
    // Racer 15 takes no tire icons even when its pack has them, and needs no group 0.
    r.write(15, TURBO_SHUFFLED, {}, {{"tires", 0, {icon(10)}}, {"smoke", 1, {}}});
    const auto pack = assets::load_racer(15, r.files);
    EXPECT_TRUE(pack.tire_icons.empty());
    EXPECT_FALSE(pack.smoke_icon);  // group 1 without icons
    EXPECT_FALSE(pack.shadow_icons[0] || pack.shadow_icons[1] || pack.tiremark_icon);
    // Overwrites the same two files. With no group 1 at all the smoke icon is absent, just as with
    // an empty group.
    r.write(15, TURBO_SHUFFLED, {}, {});
    EXPECT_FALSE(assets::load_racer(15, r.files).smoke_icon);
}

TEST(LoadRacer, BrokenPacksPanicWithWhatIsMissing) {
    struct Case {
        std::vector<std::int16_t> ids;
        std::vector<IconGroupSpec> groups;
        std::string message;
    };
    const std::vector<IconGroupSpec> tires = {{"tires", 0, {icon(10)}}};
    // The first pack lacks 51 and so has seven turbo models; the second lists 51 twice, and the
    // duplicate is counted, giving nine.
    const Case cases[] = {
        {{44, 45, 46, 47, 48, 49, 50}, tires, "racer pack has the turbo models: \"7 turbo models\""},
        {{44, 45, 46, 47, 48, 49, 50, 51, 51}, tires, "racer pack has the turbo models: \"9 turbo models\""},
        {TURBO_SHUFFLED, {{"smoke", 1, {icon(12)}}}, "racer pack has the tire icon group"},
    };
    for (const Case& c : cases) {
        Racer r;
        r.write(3, c.ids, {}, c.groups);
        EXPECT_EQ(panic_of([&] { assets::load_racer(3, r.files); }), c.message);
    }
    Racer missing;
    const std::string text = panic_of([&] { assets::load_racer(2, missing.files); });
    EXPECT_TRUE(text.starts_with("racer/02: ")) << text;
    Racer broken;
    broken.write(4, TURBO_SHUFFLED, {}, tires);
    // The body written above stays readable, so the panic comes from the pack.
    support::write_file(broken.files.dir / "pack/04", std::string("nope"));
    EXPECT_TRUE(panic_of([&] { assets::load_racer(4, broken.files); }).starts_with("parse racer pack: "));
}

}  // namespace
