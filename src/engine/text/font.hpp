#pragma once
// Fonts for the engine's text: a store of font faces under fixed handles. The default slot holds
// the embedded Liberation Mono Regular and `FontHandle::mono_bold()` the embedded Liberation Mono
// Bold; other fonts go into free handles. A handle, once taken, keeps its font: inserting into it
// again is refused, so texts never change face under their feet.
//
// Faces are FreeType faces with a HarfBuzz font over them; both are used from the main thread only.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace engine::text {

struct FontHandle {
    std::uint32_t id = 0;  // 0: the default slot

    static constexpr FontHandle default_font() { return {0}; }
    static constexpr FontHandle mono_bold() { return {1}; }
    friend bool operator==(FontHandle, FontHandle) = default;
    friend auto operator<=>(FontHandle, FontHandle) = default;
};

// Vertical metrics of a face at one pixel size, in pixels (descender positive, below the baseline).
struct FaceMetrics {
    float ascender = 0.0f;
    float descender = 0.0f;
};

class Face;

// Resource.
class Fonts {
public:
    // With the embedded fonts in the default slot and `mono_bold`.
    Fonts();
    ~Fonts();
    Fonts(Fonts&&) noexcept;
    Fonts& operator=(Fonts&&) noexcept;

    // Font files (TrueType/OpenType) of at most this size are read.
    static constexpr std::size_t max_font_bytes = 64u << 20;

    // Loads a font into `handle`; fails when the handle is taken or the bytes are no font.
    util::Result<void> insert(FontHandle handle, std::vector<std::uint8_t> bytes);
    // Loads a font into the lowest free handle.
    util::Result<FontHandle> add(std::vector<std::uint8_t> bytes);
    bool contains(FontHandle handle) const;
    // The face of a handle; an empty handle falls back to the default slot.
    Face& face(FontHandle handle) const;
    // Bumped by every insertion, so that texts know to shape again.
    std::uint64_t generation() const { return generation_; }

private:
    struct Library;
    std::unique_ptr<Library> lib_;
    std::vector<std::unique_ptr<Face>> faces_;
    std::uint64_t generation_ = 1;
};

// The embedded font files.
std::span<const std::uint8_t> embedded_mono_regular();
std::span<const std::uint8_t> embedded_mono_bold();

}  // namespace engine::text
