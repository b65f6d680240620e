#pragma once
// One loaded font: its FreeType face and HarfBuzz font. Internal to engine/text.
#include <cstdint>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include "engine/text/font.hpp"

namespace engine::text {

class Face {
public:
    Face(FT_Face face, std::vector<std::uint8_t> bytes);
    ~Face();
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;

    // Sets the pixel size (physical pixels) that shaping, metrics and rasterising use next.
    void set_size(float px);
    float size() const { return size_; }
    FaceMetrics metrics() const;
    FT_Face ft() const { return face_; }
    hb_font_t* hb() const { return hb_; }

private:
    std::vector<std::uint8_t> bytes_;  // FreeType reads from them for the face's lifetime
    FT_Face face_;
    hb_font_t* hb_ = nullptr;
    float size_ = 0.0f;
};

}  // namespace engine::text
