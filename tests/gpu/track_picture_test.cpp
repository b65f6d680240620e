// A custom track's pictures rendered on the software driver: the picture scene's staged picture
// lands in its cache file and reads back in a fresh run; loading the track for a race replaces it
// with a race-scene picture. With BRUMAK_GPU_DUMP=dir each picture is also written there as a
// PNG for a person to look at.
#include <png.h>

#include <cstdlib>
#include <thread>

#include "client/data/data_dir.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/data/maps.hpp"
#include "client/common/scene.hpp"
#include "client/tracks/track_picture/capture.hpp"
#include "client/tracks/track_picture/scene.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "gpu_fixture.hpp"
#include "support/scene_level.hpp"
#include "support/support.hpp"
#include "support/vram_builder.hpp"
#include "util/file.hpp"

namespace gpu_test {
namespace {

namespace tp = client::track_picture;
// The one key that ties the test together: the track id is derived from it, the catalogue entry
// carries it, and both the kept pictures and the cache file are looked up by it.
constexpr map::MapHash HASH = 0x5eed0f7a11c0ffeeULL;

// Written only when BRUMAK_GPU_DUMP names a folder, so a test run leaves nothing behind.
void write_png(const std::string& name, std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& rgba) {
    const char* dump = std::getenv("BRUMAK_GPU_DUMP");
    if (dump == nullptr || *dump == '\0') return;
    const std::string path = std::string(dump) + "/" + name;
    // libpng's simplified API needs the struct zeroed and its version set before the write call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    // A row stride of 0 tells libpng the rows are packed with no padding, w * 4 bytes each for
    // RGBA.
    png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr);
}

// Holds a world with one custom track in the catalogue. The tests run the picture systems on it
// one at a time instead of calling app.update(), so each stage can be checked before the next
// begins.
class TrackPicture : public GpuTest {
protected:
    support::TempDir dir;
    engine::App app;
    // Bound to app's world, so it must stay declared after app: members are initialised in
    // declaration order.
    engine::World& w = app.world();
    map::TrackId id = map::custom_track_id(HASH);

    void SetUp() override {
        GpuTest::SetUp();
        app.add_plugin(engine::RenderPlugin{});
        client::set_data_dir_override(dir.path());
        auto s = support::scene_level_spec();
        s.desc.tints[0] = std::array<std::uint8_t, 3>{0, 0, 128};
        const auto f = support::load_scene(s.desc, s.slots);
        map::Map m;
        m.name = "pictured";
        m.level = f.level;
        m.dram = f.dram;
        const auto vram = support::scene_vram();
        std::vector<std::uint8_t> bytes;
        // Each 16-bit texel becomes two bytes, low byte first: 0x7FFF is stored as 0xFF, 0x7F.
        for (const std::uint16_t t : vram.texels) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(t >> 8)});
        m.vram_images = {loader::vram::VramImage{0, 0, 1024, 512, bytes}};
        // The map is handed over in memory and nothing is written at this path. The path lies
        // inside the temporary folder so that remove_inside in TearDown matches the entry.
        client::maps::catalogue().append({dir.path() / "pictured.zkrmap", std::make_shared<const map::Map>(std::move(m)), HASH, id});
        std::filesystem::create_directories(dir.path() / "disc");
        // A 4 x 4 block at (1020, 508) ends exactly at the far corner of the 1024 x 512 texels,
        // and its 16 values fill it.
        support::write_file(dir.path() / "disc" / "shared.vrm",
                            support::vram_list_file(std::vector<support::VramRect>{{1020, 508, 4, 4, std::vector<std::uint16_t>(16, 0x7FFF)}}));
        w.insert_resource(tp::PictureDisc{{dir.path() / "disc", std::nullopt}});
        w.insert_resource(tp::TrackPictures{});
        w.insert_resource(engine::RealTime{});
        tp::observe_screenshots(w);
    }
    // The catalogue and the data folder override are not members of the fixture, so destroying it
    // would not undo them; left in place, they would carry this test's folder into the next test
    // of the process.
    void TearDown() override {
        client::maps::catalogue().remove_inside(dir.path());
        client::set_data_dir_override(std::nullopt);
        GpuTest::TearDown();
    }
    // A flat square of one colour in the world's stores, facing -Z, centred on `c`.
    engine::Entity square(glm::vec3 c, float half, engine::LinearRgba colour) {
        // The corners are world positions, which is why the entity gets an identity transform.
        // Centre (0, 3, -10) with half 1 spans x -1 to 1 and y 2 to 4 at z -10. The two triangles
        // share the diagonal from corner 0 to corner 2.
        engine::Mesh m;
        m.positions = {{c.x - half, c.y - half, c.z}, {c.x + half, c.y - half, c.z}, {c.x + half, c.y + half, c.z}, {c.x - half, c.y + half, c.z}};
        m.indices = {0, 1, 2, 0, 2, 3};
        engine::Material mat;
        mat.base_color = colour;
        // Without culling the square shows from both sides, so the winding of its triangles does
        // not matter.
        mat.cull = engine::CullMode::None;
        return w.spawn(engine::Mesh3d{w.resource_mut<engine::Assets<engine::Mesh>>().add(std::move(m))},
                       engine::MeshMaterial{w.resource_mut<engine::Assets<engine::Material>>().add(mat)}, engine::Transform{},
                       engine::Visibility::Visible);
    }
    std::array<std::uint8_t, 4> pixel(const engine::Image& img, std::uint32_t x, std::uint32_t y) {
        // Rows are packed, four bytes a pixel: in an image 64 wide, (3, 2) starts at byte (2 * 64
        // + 3) * 4 = 524. x and y must lie inside the image, as nothing checks them here.
        const std::size_t i = (std::size_t{y} * img.width + x) * 4;
        return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2], img.pixels[i + 3]};
    }
    // Frames of the capture: its system, then drawing and the screenshot answers, until it ends.
    void run_capture() {
        const auto take = w.register_system(engine::systems(&tp::take_capture));
        // The capture ends when its resource is gone. The limit of 40 frames turns one that never
        // ends into a failed assertion below instead of a hang.
        for (int frame = 0; frame < 40 && w.contains_resource<tp::Capture>(); ++frame) {
            w.run_system(take);
            // Must follow the capture system and precede extract, so that the frame is drawn with
            // up-to-date world transforms.
            engine::propagate_transforms(w);
            renderer_->draw(engine::render::extract(w));
            engine::render::take_screenshots(w, *renderer_);
        }
        // A fatal assertion leaves only this helper, so the caller still checks the picture for
        // itself.
        ASSERT_FALSE(w.contains_resource<tp::Capture>());
    }
    // Returns a copy, empty when the hash has no entry or when its entry holds no picture.
    std::optional<tp::TrackPicture> kept() {
        const auto& pictures = w.resource<tp::TrackPictures>().pictures;
        const auto it = pictures.find(HASH);
        return it == pictures.end() ? std::nullopt : it->second;
    }
};

TEST_F(TrackPicture, StagedPictureIsKeptThenReplacedByTheRaceScene) {
    w.resource_mut<tp::TrackPictures>().wanted = std::pair{static_cast<std::int32_t>(id), 0.0f};
    // The clock is set by hand, because no app update runs here to advance it.
    w.resource_mut<engine::RealTime>().elapsed = std::chrono::seconds(1);
    w.run_system(w.register_system(&tp::start_level_build));
    ASSERT_TRUE(w.contains_resource<tp::BuildingLevel>());
    while (!w.resource<tp::BuildingLevel>().task.is_finished()) std::this_thread::yield();
    // Runs only once the build task has finished, which the loop above waits for.
    w.run_system(w.register_system(&tp::spawn_picture_scene));
    ASSERT_TRUE(w.contains_resource<tp::Capture>());
    run_capture();

    const auto staged = kept();
    ASSERT_TRUE(staged);
    EXPECT_TRUE(staged->staged);
    const auto& img = *w.resource<engine::Assets<engine::Image>>().get(staged->image);
    EXPECT_EQ(img.width, tp::PICTURE_WIDTH);
    EXPECT_EQ(img.height, tp::PICTURE_HEIGHT);
    EXPECT_GE(tp::lit_fraction(img.pixels), tp::MIN_LIT_FRACTION);
    write_png("track_picture_staged.png", img.width, img.height, img.pixels);
    EXPECT_EQ(std::filesystem::file_size(tp::store::cache_path(HASH)), 192004u);
    // An empty set of pictures stands for a new run: with nothing in memory, the picture can only
    // come from the cache file.
    tp::TrackPictures fresh;
    const auto read = tp::store::cached_picture(fresh, id, w.resource_mut<engine::Assets<engine::Image>>());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->staged);
    // Byte equality shows that storing and reading back lose nothing.
    EXPECT_EQ(w.resource<engine::Assets<engine::Image>>().get(read->image)->pixels, img.pixels);

    // The track loaded for a race: the chase camera's view replaces the staged picture. A red
    // square stands ahead; a green kart between it and the camera is hidden from the picture.
    w.insert_resource(client::scene::CurrentTrack{id});
    square({0.0f, 0.0f, 0.0f}, 3.0f, engine::LinearRgba{1, 0, 0, 1});
    // The kart sits at the exact midpoint between the camera at (0, 6, -20) and the origin it
    // looks at, so if drawn it would cover the red square at the picture's centre.
    const engine::Entity kart = square({0.0f, 3.0f, -10.0f}, 1.0f, engine::LinearRgba{0, 1, 0, 1});
    w.insert(kart, client::drive::Kart{});
    engine::Camera chase;
    chase.target = engine::ImageTarget{w.resource_mut<engine::Assets<engine::Image>>().add(engine::Image::target(64, 64))};
    chase.projection = engine::Perspective{1.0f, 0.1f, 1000.0f};
    engine::Transform at = engine::Transform::from_xyz(0.0f, 6.0f, -20.0f);
    at.look_at({0.0f, 0.0f, 0.0f});
    w.spawn(chase, at, client::drive::follow::ChaseCamera{});
    // Gives the newly spawned squares and camera their world transforms before the capture is
    // started.
    engine::propagate_transforms(w);
    w.run_system(w.register_system(engine::systems(&tp::capture_picture)));
    ASSERT_TRUE(w.contains_resource<tp::Capture>());
    run_capture();
    const auto race = kept();
    ASSERT_TRUE(race);
    EXPECT_FALSE(race->staged);
    const auto& race_img = *w.resource<engine::Assets<engine::Image>>().get(race->image);
    write_png("track_picture_race.png", race_img.width, race_img.height, race_img.pixels);
    // The camera aims at the middle of the red square, so this pixel is red only if the kart was
    // left out; otherwise it would be green.
    EXPECT_EQ(pixel(race_img, tp::PICTURE_WIDTH / 2, tp::PICTURE_HEIGHT / 2), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(*w.get<engine::Visibility>(kart), engine::Visibility::Visible);  // shown again after the capture
    // The replacement must reach the disk as well as memory, so the file is parsed again under the
    // same hash.
    const auto file = tp::store::parse_cache_file(util::read_file(tp::store::cache_path(HASH)).value());
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->staged);
    EXPECT_EQ(file->width, tp::PICTURE_WIDTH);
}

}  // namespace
}  // namespace gpu_test
