// Level (LEV) payloads: every section reader and the structural checks that make a level safe;
// then the level's instance lists (whose set-up reads the models' animation headers) and a few
// frames of its hazards.
#include "fuzz.hpp"
#include "instance/hazard.hpp"
#include "loader/level.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto level = loader::level::Level::parse({data, size});
    if (!level) return 0;
    if (!loader::level::validate(*level)) fuzz::fault("a parsed level fails validation");
    instance::LevelInstances lists = instance::LevelInstances::build(*level, {data, size});
    vehicle::Tick tick;
    for (int frame = 0; frame < 4; ++frame) instance::hazard::step(lists, {}, tick);
    return 0;
}
