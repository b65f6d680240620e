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
// A pass that names `regions` runs only over the pixels round them (whole tiles of TILE pixels) and
// leaves the rest of the picture as it was; its shader must leave every pixel outside them
// unchanged, so the picture is the same as if it ran everywhere.
// A pass that names `reads` samples the picture and the depth only inside those boxes (clamped
// to the picture's edges): only the tiles round them are copied for it, the rest of its copies
// hold whatever they held.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace engine {

// A box in texture coordinates of the picture (0 to 1, origin at the top left).
struct PostRegion {
    float min_x = 0.0f, min_y = 0.0f, max_x = 0.0f, max_y = 0.0f;
};

// A rectangle of pixels: columns [x, x + width), rows [y, y + height).
struct PixelRect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};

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
    // The pass reads the picture (binding 0) and writes it as its stored values, sRGB-encoded,
    // with no conversion either way; the history is still read as linear. Only after the camera;
    // on a picture with no raw view of its stored values (the window's, where the device cannot
    // make them with one) only a pass that keeps its history runs so (and not where the window's
    // pictures cannot be copied into).
    bool stored = false;
    std::vector<PostRegion> regions;  // where it may change the picture; empty: everywhere
    std::vector<PostRegion> reads;    // where it may sample the picture and the depth; empty: everywhere
};

// The pixel rectangles a pass with `regions` runs over on a picture of width x height: the tiles of
// TILE x TILE pixels that hold a pixel whose centre is in a region (or within a pixel of one),
// merged into disjoint rectangles, row by row and then rows with the same spans; none when every
// region is off the picture or empty. Non-finite corners count as off the picture.
inline constexpr std::uint32_t POST_TILE = 32;
std::vector<PixelRect> post_rects(const std::vector<PostRegion>& regions, std::uint32_t width, std::uint32_t height);

// The pixel rectangles to copy for passes that read inside `reads` only: the tiles round the boxes,
// each first taken into the picture, since a point off the picture samples its nearest edge; the
// whole picture as one rectangle when some box is not finite or `reads` is empty.
std::vector<PixelRect> post_read_rects(const std::vector<PostRegion>& reads, std::uint32_t width, std::uint32_t height);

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
