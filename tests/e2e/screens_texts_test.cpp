// The race screen's check of every text, on a picture made here: a text that is not read (a toast
// in its fade, a text new in the frame presented last) still may not meet another, and a text cut
// by a clip is left out.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <fmt/format.h>

#include "client/startup/first_loads.hpp"
#include "loader/prepared.hpp"
#include "screens.hpp"
#include "support/support.hpp"
#include "test_disc/game_files.hpp"

namespace {

using namespace screens;

struct Fonts {
    support::TempDir dir;
    client::first_loads::PackLoads pack;
    Fonts() : pack(load()) {}
    client::first_loads::PackLoads load() {
        loader::prepared::DiscFiles files{dir / "disc", std::nullopt};
        support::write_file(files.dir / "pack/00", test_disc::racer_pack_file());
        support::write_file(files.dir / "shared.vrm", test_disc::shared_vram_file());
        return client::first_loads::load_startup_pack(files);
    }
    Glyphs glyphs() const { return {pack.big_font, pack.small_font}; }
};

constexpr client::font::Rgb TOP{255, 200, 48}, BOTTOM{224, 48, 16};

// A game-font line at (x, y), scale (2, 3), and its glyphs drawn into the picture when it shows.
HudText line(std::uint32_t id, HudText::Part part, std::string text, int x, int y) {
    HudText t;
    t.entity = t.root = t.group = engine::Entity{id, 0};
    t.part = part;
    t.bitmap = client::font::ZkrText{text, std::pair{2.0f, 3.0f}, TOP, BOTTOM, 1, 0};
    t.sx = 2.0f;
    t.sy = 3.0f;
    t.box = {x, y, x + 1, y + 1};
    t.x = static_cast<float>(x);
    t.y = static_cast<float>(y);
    t.label = std::move(text);
    return t;
}

void draw(Picture& p, const Glyphs& g, const HudText& t) {
    const st::Template tpl = st::bitmap_text(g.small, t.bitmap->text, t.sx, t.sy, TOP, BOTTOM);
    for (int y = 0; y < tpl.h; ++y)
        for (int x = 0; x < tpl.w; ++x) {
            const std::size_t k = static_cast<std::size_t>(y * tpl.w + x);
            if (tpl.kind[k] != 1) continue;
            const std::size_t at = (static_cast<std::size_t>(t.box.y0 + y) * p.width + static_cast<std::size_t>(t.box.x0 + x)) * 3;
            p.rgb[at] = static_cast<std::uint8_t>(tpl.colour[k].r);
            p.rgb[at + 1] = static_cast<std::uint8_t>(tpl.colour[k].g);
            p.rgb[at + 2] = static_cast<std::uint8_t>(tpl.colour[k].b);
        }
}

TEST(E2eScreenTexts, ATextThatIsNotReadStillMayNotMeetAnother) {
    const Fonts fonts;
    const Glyphs g = fonts.glyphs();
    enum class Other { Fading, New, Cut };
    for (const Other other : {Other::Fading, Other::New, Other::Cut}) {
        SCOPED_TRACE(static_cast<int>(other));
        Picture p{640, 360, std::vector<std::uint8_t>(640u * 360u * 3u, 0)};
        std::vector<HudText> shown;
        for (std::uint32_t k = 0; k < 11; ++k) shown.push_back(line(k, HudText::Part::Hud, fmt::format("Row {}", k), 20, 10 + 30 * static_cast<int>(k)));
        shown.push_back(line(20, HudText::Part::Toast, "Music on", 300, 100));
        for (const HudText& t : shown) draw(p, g, t);
        // Another toast's row over the last one's, drawn too faintly to read, new, or clipped.
        HudText over = line(21, HudText::Part::Toast, "Music off", 310, 110);
        over.faded = other != Other::New;
        over.cut = other == Other::Cut;
        std::vector<HudText> before = shown;
        if (other != Other::New) before.push_back(over);
        shown.push_back(over);
        if (other == Other::Cut) {
            read_every_text("cut", p, g, {before, shown});
        } else {
            EXPECT_NONFATAL_FAILURE(read_every_text("over", p, g, {before, shown}), "overlap");
        }
    }
}

}  // namespace
