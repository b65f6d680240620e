#include "test_disc/test_disc.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/bot_lanes.hpp"
#include "support/bank_builder.hpp"
#include "support/dram_builder.hpp"
#include "support/lev_builder.hpp"
#include "support/scene_fixture.hpp"
#include "support/raw_image.hpp"
#include "test_disc/game_files.hpp"
#include "support/support.hpp"
#include "support/vram_builder.hpp"

namespace test_disc {

namespace {

// The tracks' ground texture: a 15-bit page (semi-transparency mode 0) whose left edge is x 768.
constexpr std::int16_t CHECKER_X = 768;
constexpr std::uint16_t CHECKER_TPAGE = (CHECKER_X / 64) | (2 << 7);
constexpr std::uint32_t WEATHER_LEVEL = 5;

// Track 6 (level 5) rains, has two flame jets by the first bend and a row of weapon crates just
// past the start, where every kart drives through one; the other tracks are left as they were,
// so that their races stay what the tests expect.
void add_weather_and_hazards(support::LevSpec& lev) {
    // Rain under every quad: 160 drops, reached 8 a frame, falling 48 units a frame and drifting
    // a little along x and z, white, streaks a console line thick. The camera finds the quad it
    // is over, whose rain it takes, only among quads marked for the camera.
    for (auto& q : lev.quads) {
        q.flags |= 0x800;
        q.b57 = 40;
        q.b58 = 2;
    }
    lev.header_pokes.push_back({276, 0xFFD00008u, 4});
    lev.header_pokes.push_back({280, 4, 4});
    lev.header_pokes.push_back({292, 0xF0F0F0, 4});
    lev.header_pokes.push_back({296, 0xA0A0A0, 4});
    lev.header_pokes.push_back({300, 0x20, 4});
    const auto def = [&](std::string name, std::string model, support::LevV3 pos, std::int16_t yaw, std::int32_t type) {
        support::LevInstanceSpec d;
        d.name = std::move(name);
        d.model_name = std::move(model);
        d.pos = pos;
        d.w32 = 1;
        d.s54 = {0, yaw, 0};
        d.w60 = type;
        lev.instances.push_back(d);
        return static_cast<std::uint32_t>(lev.instances.size() - 1);
    };
    // The karts start at x 1280 and 1792, z -128 to -512, and drive toward +z round the ring.
    for (std::int16_t x : {1280, 1536, 1792}) {
        const std::uint32_t crate = def("crate", "box", {x, 0, 400}, 0, 8);
        support::LevHitboxSpec h;
        h.flags = 0x80 | 4 << 8;
        h.pos = {x, 40, 400};
        h.radius = 60;
        h.min = {static_cast<std::int16_t>(x - 60), -20, 340};
        h.max = {static_cast<std::int16_t>(x + 60), 100, 460};
        h.instance = crate;
        lev.bsp[1].hitboxes.push_back(h);
    }
    lev.bsp[1].min.y = -300;
    lev.bsp[1].max.y = 300;
    // Jet 0 burns at once, jet 1 after half a cycle; both blow across the track.
    lev.extra_words = {0, 53};
    def("jet0", "flamejet", {900, 0, 1000}, 1536, 0);
    def("jet1", "flamejet", {1250, 0, 700}, 1536, 0);
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

std::string capture(const std::string& command) {
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run: " + command);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) throw std::runtime_error("failed: " + command);
    return out;
}

// Start sector of every file of an ISO image, from xorriso's own report.
std::map<std::string, std::uint32_t> file_sectors(const std::filesystem::path& iso) {
    std::map<std::string, std::uint32_t> out;
    std::istringstream lines(capture("xorriso -indev " + quote(iso) + " -find / -exec report_lba 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        // File data lba:  0 ,       29 ,        2 ,     4096 , '/XA/MUSIC/S00.XA'
        if (line.rfind("File data lba:", 0) != 0) continue;
        unsigned xt = 0, lba = 0, blocks = 0, size = 0;
        const auto q = line.find('\'');
        if (q == std::string::npos || std::sscanf(line.c_str(), "File data lba: %u , %u , %u , %u", &xt, &lba, &blocks, &size) != 4) {
            throw std::runtime_error("unexpected xorriso line: " + line);
        }
        out[line.substr(q + 1, line.size() - q - 2)] = lba;
    }
    return out;
}

}  // namespace

std::string quote(const std::filesystem::path& path) {
    std::string s = "'";
    for (char c : path.string()) {
        if (c == '\'') s += "'\\''";
        else s += c;
    }
    return s + "'";
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

Content default_content() {
    Content c;
    // The prepared files' entries, each of its own size so that sector boundaries fall
    // everywhere: 215 menu.vrm, 216 menu.lev, 242-257 racers, 258 shared.vrm, 260-275 packs.
    auto entry = [&](std::uint32_t index, std::size_t size) { c.bigfile.set(index, pattern(size, index)); };
    c.bigfile.set(215, menu_vram_file());
    c.bigfile.set(216, menu_level_file(300000));  // large enough that CHD fixtures hold well over a hundred hunks
    for (std::uint32_t i = 0; i < 16; ++i) entry(242 + i, 100 + 1000 * i);
    entry(258, 2048);
    for (std::uint32_t i = 0; i < 16; ++i) entry(260 + i, 2047 + i);
    // Racers 0 and 1, their packs (racer 0's is the start-up pack) and shared.vrm hold data in the
    // game's formats.
    c.bigfile.set(242, racer_file(0));
    c.bigfile.set(258, shared_vram_file());
    c.bigfile.set(260, racer_pack_file());
    // Every other racer too, so that a racer can be changed in the running program, a race of
    // eight (bots take the characters after the players') loads every kart, and every prepared
    // file parses as the game's do.
    for (std::uint32_t racer = 1; racer < 16; ++racer) {
        c.bigfile.set(242 + racer, racer_file(racer));
        c.bigfile.set(260 + racer, racer_pack_file());
    }
    entry(3, 0);

    // The game's 18 tracks: level L has its LEV file in entry 8 L + 1 and its VRAM file in 8 L.
    // Each is the drivable test level with bot paths, told apart by a header value and by its texels.
    for (std::uint32_t level = 0; level < 18; ++level) {
        // Every ground quad shows a grey checker of 4 x 4 cells from a 15-bit page at x 768: quads
        // with no texture are invisible blocks, which the game does not draw. The page lies clear
        // of shared.vrm, whose rectangles are uploaded over the track's.
        support::LevSpec lev = support::drivable_lev_spec();
        lev.header_pokes.push_back({260, level, 4});
        // Three bot paths around the restart ring, so that bots and the autopilot can race here.
        lev.nav = support::plain_bot_lanes();
        support::Placement ground;
        ground.uv = {{{0, 0}, {15, 0}, {0, 15}, {15, 15}}};
        ground.clut = support::SCENE_CLUT;
        ground.tpage = CHECKER_TPAGE;
        support::TextureArea area;
        const std::uint32_t layout = area.layout({ground, ground, ground}, &ground);
        if (level == 0) {
            // The first track also has a sky and props: a light grey triangle 8 units wide
            // standing in a corner, off the karts' way, for the viewer.
            support::LodSpec lod;
            lod.colours = {0xC0C0C0, 0xC0C0C0, 0xC0C0C0};
            lod.commands = {0x00010000, 0x00020200, 0x00030400};
            lod.frame = support::FrameSpec{{0, 0, 0}, {0, 0, 0, 200, 0, 0, 0, 0, 200}};
            support::LevInstanceSpec prop;
            prop.name = "marker";
            prop.model_ptr = area.model({"marker", 1, {lod}});
            prop.pos = {1600, 0, -1800};
            prop.s48 = {16384, 16384, 16384};
            lev.instances = {prop};
            // Inside the ring, off the karts' way: a barrel and a drum on a path of four points
            // across the middle, a turtle that sinks and rises, and a sign that faces the camera.
            support::add_path_hazards(lev, area, {-300, 0, 400}, {200, 0, 0}, 4, {-350, 0, -100});
            support::add_facing_sign(lev, area, {600, 100, -300}, 1024);
            support::LevSkySpec sky;
            sky.vertices = {{{-30000, 5000, -30000}, {90, 120, 200}}, {{30000, 5000, -30000}, {90, 120, 200}},
                            {{0, 5000, 30000}, {90, 120, 200}}};
            sky.faces[0] = {{0, 1, 2}};
            lev.skybox = sky;
        }
        if (level == WEATHER_LEVEL) add_weather_and_hazards(lev);
        // Every track has a minimap: its picture and, on the weather track, the flame jets' fire
        // are icons of the level over shared.vrm's pictures.
        const TrackIcons icons = track_icons(area.at(), level == WEATHER_LEVEL);
        area.w.bytes.insert(area.w.bytes.end(), icons.bytes.begin(), icons.bytes.end());
        lev.header_pokes.push_back({60, icons.header, 4});
        lev.map_view = track_map_view();
        lev.texture_area = area.w.bytes;
        for (auto& q : lev.quads) q.texture_ptrs = {layout, layout, layout, layout};
        c.bigfile.set(8 * level + 1, support::dram_file_without_map(support::build_lev(lev).bytes));
        std::array<support::VramRect, 2> rects{
            support::VramRect{static_cast<std::int16_t>(512 + 16 * level), 0, 16, 4, std::vector<std::uint16_t>(64)},
            support::VramRect{CHECKER_X, 0, 16, 16, std::vector<std::uint16_t>(256)}};
        for (std::size_t i = 0; i < 64; ++i) rects[0].texels[i] = static_cast<std::uint16_t>(0x8000 | (level * 64 + i));
        for (std::size_t i = 0; i < 256; ++i) rects[1].texels[i] = ((i % 16) / 4 + i / 64) % 2 == 0 ? 0x5294 : 0x318C;
        c.bigfile.set(8 * level, support::vram_list_file(std::span(rects)));
    }

    c.files["SOUNDS/KART.HWL"] = support::game_like_bank();

    // XA: music 0 and 1 share S00 on channels 0 and 1; music 2 and 3 are empty; the finish
    // streams (4 in the lead, 5 behind it) and the final lap's (6) are tones of 3, 4 and 5 sectors
    // on channels 0-2 of S02, each entry counting the interleaved sectors up to its last one; extra 0 is channel 3 of S01; game 0 is channel 0 of S00, and
    // game 1 names a channel with no sector at all.
    support::XnfBuilder xnf;
    xnf.categories[0] = {{0, 0, 12}, {1, 0, 12}, {0, 0, -1}, {0, 0, 0}, {0, 2, 7}, {1, 2, 10}, {2, 2, 12}};
    xnf.categories[1] = {{3, 1, 4}};
    xnf.categories[2] = {{0, 0, 3}, {5, 0, 3}};
    xnf.base = 2;
    c.files["XA/ENG.XNF"] = xnf.build();

    std::vector<support::XaSector> music;
    for (std::uint8_t i = 0; i < 12; ++i) {
        support::XaSector s;
        s.sub.channel = i % 2;
        s.fill = static_cast<std::uint8_t>(0x10 + i);
        if (i == 4) s.sub.file = 2;             // another file number: skipped
        if (i == 6) s.sub.submode = 0x68;       // video, not audio: skipped
        if (i == 8) s.sub.coding = 0x10;        // 8-bit samples: skipped
        if (i == 10) s.sub.coding = 0x05;       // stereo at the lower rate: kept
        music.push_back(s);
    }
    music.push_back({{1, 0, 0x64, 0x01}, 0xEE});  // past the track's 12 sectors: never read
    c.xa_files["XA/MUSIC/S00.XA"] = music;
    // Channels interleaved sector by sector; each channel's own file keeps its sectors in order.
    std::vector<support::XaSector> race_xa;
    const std::array<std::vector<std::vector<std::uint8_t>>, 3> tones = {support::xa_tone(3, 84, 9000), support::xa_tone(4, 126, 9000),
                                                                         support::xa_tone(5, 63, 9000)};
    for (std::size_t i = 0; i < 5; ++i) {
        for (std::uint8_t ch = 0; ch < 3; ++ch) {
            if (i < tones[ch].size()) race_xa.push_back({{1, ch, 0x64, 0x01}, 0, tones[ch][i]});
        }
    }
    c.xa_files["XA/MUSIC/S02.XA"] = race_xa;
    std::vector<support::XaSector> extra;
    for (std::uint8_t i = 0; i < 4; ++i) extra.push_back({{1, static_cast<std::uint8_t>(i % 2 ? 3 : 2), 0x64, 0x00}, static_cast<std::uint8_t>(0x40 + i)});
    c.xa_files["XA/ENG/EXTRA/S01.XA"] = extra;
    std::vector<support::XaSector> game;
    for (std::uint8_t i = 0; i < 3; ++i) game.push_back({{1, 0, 0x64, 0x01}, static_cast<std::uint8_t>(0x80 + i)});
    c.xa_files["XA/ENG/GAME/S00.XA"] = game;
    return c;
}

Made make(const Content& content, const std::filesystem::path& dir, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path tree = dir / (name + ".tree");
    fs::remove_all(tree);
    fs::create_directories(tree);
    if (content.write_bigfile) support::write_file(tree / "BIGFILE.BIG", content.bigfile.build());
    for (const auto& [path, bytes] : content.files) support::write_file(tree / path, bytes);
    // XA files stand in the tree as blocks of zeros; their sectors are written over them below.
    for (const auto& [path, sectors] : content.xa_files) {
        support::write_file(tree / path, std::vector<std::uint8_t>(sectors.size() * 2048, 0));
    }

    Made made{dir / (name + ".iso"), dir / (name + ".bin"), dir / (name + ".cue")};
    run("genisoimage -quiet -V ZTEST " + content.genisoimage_options + " -o " + quote(made.iso) + " " + quote(tree) +
        " 2>" + quote(dir / (name + ".genisoimage.log")));
    fs::remove_all(tree);

    const auto iso = support::read_file(made.iso);
    auto raw = support::wrap_blocks(iso);
    const auto sectors = file_sectors(made.iso);
    for (const auto& [path, list] : content.xa_files) {
        auto it = sectors.find("/" + path);
        if (it == sectors.end()) throw std::runtime_error("xorriso did not report " + path);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto lba = static_cast<std::uint32_t>(it->second + i);
            std::vector<std::uint8_t> data = list[i].data;
            if (data.empty()) data = content.xa_data && list[i].fill == 0 ? content.xa_data(path, i) : std::vector<std::uint8_t>(2324, list[i].fill);
            support::put_sector(raw, lba, support::form2_sector(lba, list[i].sub, data));
        }
    }
    support::write_file(made.bin, raw);
    support::write_file(made.cue, "FILE \"" + made.bin.filename().string() + "\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    return made;
}

const Made& shared_default() {
    static const support::TempDir dir;
    static const Made made = make(default_content(), dir.path());
    return made;
}

std::filesystem::path make_chd(const std::filesystem::path& cue, const std::filesystem::path& chd, const std::string& codecs,
                               std::uint32_t hunk_bytes) {
    // One compressor thread: chdman's parallel compression now and then writes a file that
    // chdman itself then cannot open ("Decompression error"), most often on a loaded machine.
    run("chdman createcd -np 1 -f -i " + quote(cue) + " -o " + quote(chd) + " -c " + codecs + " -hs " + std::to_string(hunk_bytes) +
        " >/dev/null 2>&1");
    return chd;
}

void extract_chd(const std::filesystem::path& chd, const std::filesystem::path& bin) {
    auto cue = bin;
    cue.replace_extension(".cue");
    run("chdman extractcd -f -i " + quote(chd) + " -o " + quote(cue) + " -ob " + quote(bin) + " >/dev/null 2>&1");
}

}  // namespace test_disc
