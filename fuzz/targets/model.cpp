// Models and model lists in DRAM payloads, down to the triangles of every frame.
#include "fuzz.hpp"
#include "loader/model.hpp"

namespace {

void draw(const loader::model::Model& model) {
    for (const auto& lod : model.lods) {
        if (lod.frame) (void)loader::model::triangles(lod, lod.frame->vertices);
        for (const auto& anim : lod.animations) {
            for (const auto& frame : anim.frames) (void)loader::model::triangles(lod, frame.vertices);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const util::Bytes payload{data, size};
    if (auto model = loader::model::Model::parse(payload, 0)) draw(*model);
    if (auto list = loader::model::parse_model_list(payload)) {
        for (const auto& m : *list) draw(m);
    }
    return 0;
}
