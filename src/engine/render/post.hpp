#pragma once
// Post passes: a camera may run full-screen passes of our own fragment shaders over its picture,
// either between its opaque and its transparent meshes or after everything it draws. A pass reads
// a copy of the picture and writes the picture. Its fragment shader (GLSL compiled to SPIR-V) sees,
// in descriptor set 0,
//     binding 0: the picture so far (combined image sampler; linear or nearest filtering),
//     binding 1: a uniform block (std140) with the pass's `uniform` bytes,
//     binding 2: the pass's history: the picture as this pass left it the last time it ran
//                (transparent black when new or resized); white without `history`,
//     binding 3: the camera's depth in r (nearest; single-sampled, the first sample of each pixel
//                at MSAA); white without `depth`,
// and `layout(constant_id = 0) const uint` holding `variant`. It takes its texture coordinate
// from gl_FragCoord.xy / textureSize(binding 0), origin at the top left.
// A pass between the meshes of a multisampled camera writes every sample of its picture, so the
// transparent meshes blend over the result.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

enum class PostStage : std::uint8_t {
    BeforeTransparent,  // after the opaque and alpha-mask meshes
    AfterCamera,        // after everything the camera draws, at one sample
};

struct PostPass {
    static constexpr std::size_t MAX_UNIFORM = 8192;

    std::uint32_t id = 0;  // the owner's; one pass per id on a camera
    PostStage stage = PostStage::AfterCamera;
    std::shared_ptr<const std::vector<std::uint32_t>> fragment;  // kept by the renderer while it lives
    std::vector<std::byte> uniform;  // at most MAX_UNIFORM bytes; the rest is cut
    std::uint32_t variant = 0;
    bool linear = true;    // filtering of the picture and the history
    bool run = true;       // false: only the history takes the picture
    bool history = false;  // keep the picture after the pass for the next frame
    bool depth = false;    // the pass reads the camera's depth
};

// Component of a camera: its passes, run in this order within each stage.
struct PostPasses {
    std::vector<PostPass> passes;

    // Replaces the pass with the same id, or adds it.
    void set(PostPass pass) {
        for (PostPass& p : passes) {
            if (p.id == pass.id) {
                p = std::move(pass);
                return;
            }
        }
        passes.push_back(std::move(pass));
    }
    void remove(std::uint32_t id) {
        std::erase_if(passes, [id](const PostPass& p) { return p.id == id; });
    }
};

}  // namespace engine
