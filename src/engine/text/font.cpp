/*
 * Loads font files from memory into numbered slots, each holding a FreeType face with a HarfBuzz
 * font over it. Construction starts FreeType and fills slots 0 and 1 from files linked into the
 * program, which gives lookups a fallback. A face needs the library and its own bytes until it is
 * closed, and this fixes the order of teardown and of move assignment. A face has one current
 * size, so its users set the size before they use it.
 */
#include "engine/text/font.hpp"

#include <cmath>

#include <fmt/format.h>
#include <hb-ft.h>

#include "engine/text/face.hpp"
#include "util/panic.hpp"

// The two Liberation Mono faces (SIL Open Font License 1.1), embedded from Debian's
// fonts-liberation2 at build time.
#define BRUMAK_EMBED(name, file)                                                        \
    __asm__(".section .rodata\n.balign 16\n.global " #name "_begin\n" #name "_begin:\n" \
            ".incbin \"" file "\"\n.global " #name "_end\n" #name "_end:\n.byte 0\n.previous\n")
BRUMAK_EMBED(brumak_mono_regular, BRUMAK_FONT_DIR "/LiberationMono-Regular.ttf");
BRUMAK_EMBED(brumak_mono_bold, BRUMAK_FONT_DIR "/LiberationMono-Bold.ttf");
// Declared as arrays so that the names are addresses; end minus begin is the file's length.
extern "C" const std::uint8_t brumak_mono_regular_begin[], brumak_mono_regular_end[];
extern "C" const std::uint8_t brumak_mono_bold_begin[], brumak_mono_bold_end[];

namespace engine::text {

std::span<const std::uint8_t> embedded_mono_regular() {
    return {brumak_mono_regular_begin, static_cast<std::size_t>(brumak_mono_regular_end - brumak_mono_regular_begin)};
}
std::span<const std::uint8_t> embedded_mono_bold() {
    return {brumak_mono_bold_begin, static_cast<std::size_t>(brumak_mono_bold_end - brumak_mono_bold_begin)};
}

// Moving the vector keeps its buffer, so the pointer FreeType got in insert stays valid.
Face::Face(FT_Face face, std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)), face_(face) {
    set_size(16.0f);
}

Face::~Face() {
    // The HarfBuzz font holds its own reference to the face, so it goes first; bytes_ is freed
    // only after this body.
    if (hb_) hb_font_destroy(hb_);
    FT_Done_Face(face_);
}

void Face::set_size(float px) {
    // Setting a size again is cheap, so callers may do it before every use; the hb_ test lets the
    // first call through to create the HarfBuzz font.
    if (px == size_ && hb_) return;
    size_ = px;
    // 26.6 fixed point, at least one pixel.
    const auto size26 = static_cast<FT_F26Dot6>(std::lround(std::max(px, 1.0f) * 64.0f));
    // Width 0 means the same as the height, and at 72 dpi a point is a pixel: 20 px is passed as
    // 1280.
    FT_Set_Char_Size(face_, 0, size26, 72, 72);
    if (!hb_) hb_ = hb_ft_font_create_referenced(face_);
    else hb_ft_font_changed(hb_);
}

FaceMetrics Face::metrics() const {
    const auto& m = face_->size->metrics;
    // FreeType's descender is negative below the baseline: -320 becomes 5.0.
    return {static_cast<float>(m.ascender) / 64.0f, static_cast<float>(-m.descender) / 64.0f};
}

struct Fonts::Library {
    FT_Library ft = nullptr;
    Library() {
        if (FT_Init_FreeType(&ft) != 0) util::panic("FreeType does not start");
    }
    ~Library() { FT_Done_FreeType(ft); }
};

Fonts::Fonts() : lib_(std::make_unique<Library>()) {
    auto regular = embedded_mono_regular();
    auto bold = embedded_mono_bold();
    if (auto r = insert(FontHandle::default_font(), {regular.begin(), regular.end()}); !r)
        util::panic(fmt::format("the embedded regular font: {}", r.error()));
    if (auto r = insert(FontHandle::mono_bold(), {bold.begin(), bold.end()}); !r)
        util::panic(fmt::format("the embedded bold font: {}", r.error()));
}

Fonts::~Fonts() {
    faces_.clear();  // before the library
}
Fonts::Fonts(Fonts&&) noexcept = default;
Fonts& Fonts::operator=(Fonts&& o) noexcept {
    if (this != &o) {
        // Closes the old faces while their library still runs; replacing lib_ first would shut it
        // down under them.
        faces_.clear();
        lib_ = std::move(o.lib_);
        faces_ = std::move(o.faces_);
        generation_ = o.generation_;
    }
    return *this;
}

util::Result<void> Fonts::insert(FontHandle handle, std::vector<std::uint8_t> bytes) {
    if (contains(handle)) return util::fail_text(fmt::format("font slot {} is taken", handle.id));
    // The id is an index into faces_, so this also bounds the resize below.
    if (handle.id >= 4096) return util::fail_text(fmt::format("font slot {} is beyond the last one, 4095", handle.id));
    if (bytes.size() > max_font_bytes)
        return util::fail_text(fmt::format("a font of {} bytes is larger than {} bytes", bytes.size(), max_font_bytes));
    FT_Face face = nullptr;
    if (FT_New_Memory_Face(lib_->ft, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0)
        return util::fail_text("not a font FreeType can read");
    if (!FT_IS_SCALABLE(face)) {
        // No Face owns it yet, so it is closed by hand.
        FT_Done_Face(face);
        return util::fail_text("not a scalable font");
    }
    // Taking slot 5 when there are two grows the store to six; slots 2 to 4 stay null and count as
    // free.
    if (faces_.size() <= handle.id) faces_.resize(handle.id + 1);
    faces_[handle.id] = std::make_unique<Face>(face, std::move(bytes));
    ++generation_;
    return {};
}

util::Result<FontHandle> Fonts::add(std::vector<std::uint8_t> bytes) {
    // Ids past the end of faces_ count as free, so the search ends there at the latest.
    FontHandle h{0};
    while (contains(h)) ++h.id;
    if (auto r = insert(h, std::move(bytes)); !r) return util::fail_text(r.error());
    return h;
}

bool Fonts::contains(FontHandle handle) const { return handle.id < faces_.size() && faces_[handle.id]; }

Face& Fonts::face(FontHandle handle) const {
    if (contains(handle)) return *faces_[handle.id];
    return *faces_[0];
}

}  // namespace engine::text
