/*
 * Turns the linked records of a payload into owned models, checking each offset before reading
 * through it. Both entry points build a Parser and call its model(), which descends through lod()
 * to animation() and the two frame decoders. In lod() the command words have to be scanned first,
 * because they alone tell how many textures there are and how many vertices a frame holds. One
 * shrinking budget is charged ahead of the large allocations, and the first failure travels up
 * through TRY and ends the whole parse.
 */
#include "loader/model.hpp"

#include <algorithm>

#include "util/unicode.hpp"

namespace loader::model {

namespace {

constexpr std::uint32_t COMMANDS_END = 0xFFFFFFFF;
// LOD headers lie back to back at this spacing: with lods_at 0x100, the third one starts at 0x180.
constexpr std::uint64_t LOD_SIZE = 64;
constexpr std::uint64_t PLACEMENT_SIZE = 12;

// Frames are delta-compressed down to three bits a vertex, which decode to twelve bytes: an honest
// payload decodes to at most 32 bytes for each of its own. Animation frames, LODs and list
// entries may all point at the same data, though, so a small hostile file could otherwise ask for
// gigabytes. Everything a parse keeps is charged against twice the honest maximum.
constexpr std::uint64_t DECODED_BYTES_PER_PAYLOAD_BYTE = 64;

// State of one parse. The read helpers are const and leave the budget alone; animation, lod and
// model spend it through charge.
struct Parser {
    util::Bytes p;
    std::uint64_t budget;

    explicit Parser(util::Bytes payload) : p(payload), budget(DECODED_BYTES_PER_PAYLOAD_BYTE * payload.size()) {}

    std::uint64_t n() const { return p.size(); }

    util::Result<void> charge(std::uint64_t count, std::uint64_t size) {
        // Dividing the budget avoids a product that could wrap. A 100-byte payload gets 6400
        // bytes, so 600 vertices of 12 bytes are refused, as 6400 / 12 is 533. `size` must not be
        // zero.
        if (count > budget / size) {
            return util::fail("implausible model data: it would decode to more than {} bytes from a payload of {} bytes",
                              DECODED_BYTES_PER_PAYLOAD_BYTE * n(), n());
        }
        budget -= count * size;
        return {};
    }

    util::Result<std::uint16_t> half(std::uint64_t off) const {
        if (!util::in_bounds(n(), off, 2)) return util::fail("model half {:#x} is outside the payload", off);
        return util::load_le<std::uint16_t>(p.data() + off);
    }
    util::Result<std::int16_t> ihalf(std::uint64_t off) const {
        return static_cast<std::int16_t>(TRY(half(off)));
    }
    util::Result<std::uint32_t> word(std::uint64_t off) const {
        if (!util::in_bounds(n(), off, 4)) return util::fail("model word {:#x} is outside the payload", off);
        return util::load_le<std::uint32_t>(p.data() + off);
    }
    // The name field is 16 bytes wide and stops at its first zero byte; a name that fills all 16
    // has no terminator.
    util::Result<std::string> name(std::uint64_t off) const {
        if (!util::in_bounds(n(), off, 16)) return util::fail("model name is outside the payload");
        std::size_t len = 0;
        while (len < 16 && p[off + len] != 0) ++len;
        return util::utf8_lossy(p.subspan(off, len));
    }

    // Read once a frame, and a list may hold tens of thousands of frames: one bounds check.
    util::Result<std::array<std::int16_t, 3>> offsets(std::uint64_t f) const {
        if (!util::in_bounds(n(), f, 6)) {
            std::uint64_t at = f;  // the first half that does not fit, as three reads would report
            while (util::in_bounds(n(), at, 2)) at += 2;
            return util::fail("model half {:#x} is outside the payload", at);
        }
        const std::uint8_t* b = p.data() + f;
        return std::array<std::int16_t, 3>{static_cast<std::int16_t>(util::load_le<std::uint16_t>(b)),
                                           static_cast<std::int16_t>(util::load_le<std::uint16_t>(b + 2)),
                                           static_cast<std::int16_t>(util::load_le<std::uint16_t>(b + 4))};
    }

    // Plain vertex data: three bytes a vertex, the second and third swapped.
    util::Result<Frame> plain_frame(std::uint64_t f, std::uint64_t v) const {
        Frame frame;
        frame.offsets = TRY(offsets(f));
        // The word at f + 24 is a distance from the frame's own start, unlike the offsets in the
        // LOD header, which count from the start of the payload.
        const std::uint64_t s = f + TRY(word(f + 24));
        if (!util::in_bounds(n(), s, 3 * v)) return util::fail("frame vertices are outside the payload");
        frame.vertices.reserve(v);
        const auto [o0, o1, o2] = frame.offsets;
        for (std::uint64_t i = 0; i < v; ++i) {
            const std::uint8_t* b = p.data() + s + 3 * i;
            // The sums are 32-bit, so they may leave the byte range: byte 200 with offset -300
            // gives -100.
            frame.vertices.push_back({b[0] + o0, b[2] + o1, b[1] + o2});
        }
        return frame;
    }

    // A stream word that does not lie wholly inside the payload reads as 0.
    std::uint32_t stream_word(std::uint64_t off) const {
        return util::in_bounds(n(), off, 4) ? util::load_le<std::uint32_t>(p.data() + off) : 0;
    }

    // Bit-stream vertex data: each coordinate is a signed field of 1 to 8 bits, taken from the
    // most significant bit of each stream word down, plus an addend from the vertex's delta word
    // and the coordinate's previous value (kept to 8 bits); 8-bit fields stand alone.
    util::Result<Frame> compressed_frame(std::uint64_t f, std::uint64_t v, std::uint64_t deltas) const {
        Frame frame;
        frame.offsets = TRY(offsets(f));
        const std::uint64_t s = f + TRY(word(f + 24));
        // Only the start of the stream is checked, since its length is not known before decoding;
        // bits past the end of the payload read as zeros through stream_word.
        if (s > n()) return util::fail("frame stream {:#x} is outside the payload", s);
        frame.vertices.reserve(v);
        std::uint64_t pos = 0;
        auto take = [&](std::uint32_t k) {
            const std::uint64_t at = s + 4 * (pos / 32);
            // Two neighbouring words form one window, so a field may straddle them. At pos 30 with
            // k 5 the shift is 29, which takes the last two bits of the first word and the top
            // three of the second.
            const std::uint64_t window = (std::uint64_t{stream_word(at)} << 32) | stream_word(at + 4);
            const std::uint32_t field = static_cast<std::uint32_t>(window >> (64 - pos % 32 - k)) & ((1u << k) - 1);
            pos += k;
            // Sign extension: when the field's top bit is set, 2^k is subtracted. With k 3, the
            // bits 110 are 6 and become -2.
            return static_cast<std::int32_t>(field) - static_cast<std::int32_t>((field >> (k - 1)) << k);
        };
        auto coordinate = [&](std::uint32_t k, std::int32_t addend, std::uint8_t& previous) {
            const std::int32_t field = take(k);
            // The sum wraps modulo 256: previous 250, addend 4 and field 3 make 257, kept as 1.
            previous = static_cast<std::uint8_t>(k == 8 ? field : field + addend + previous);
        };
        // The running values restart at zero for each frame, so a frame decodes without its
        // predecessors.
        std::uint8_t a0 = 0, a1 = 0, a2 = 0;
        const auto [o0, o1, o2] = frame.offsets;
        for (std::uint64_t i = 0; i < v; ++i) {
            // The low nine bits hold three widths, each stored less one: 010 001 111 means fields
            // of 3, 2 and 8 bits. The three coordinate calls below must keep their order, because
            // each one advances `pos`.
            const std::uint32_t d = TRY(word(deltas + 4 * i));
            std::int32_t add0 = static_cast<std::int32_t>(d >> 25);  // signed 7-bit, doubled
            if (add0 >= 64) add0 -= 128;
            coordinate(((d >> 6) & 7) + 1, add0 * 2, a0);
            coordinate(((d >> 3) & 7) + 1, static_cast<std::int8_t>(d >> 17), a1);
            coordinate((d & 7) + 1, static_cast<std::int8_t>(d >> 9), a2);
            frame.vertices.push_back({a0 + o0, a1 + o1, a2 + o2});
        }
        return frame;
    }

    util::Result<Animation> animation(std::uint64_t q, std::uint64_t v) {
        Animation anim;
        // This word covers two halves: the low one packs the count and the rate flag, the high one
        // is the stride read next. A low half of 0x8007 gives 7 frames at half rate, of which 4
        // are stored.
        const std::uint32_t pair = TRY(word(q + 16));
        const std::uint16_t stride = TRY(half(q + 18));
        const std::uint32_t deltas = TRY(word(q + 20));
        anim.name = TRY(name(q));
        anim.frame_count = static_cast<std::uint16_t>(pair & 0x7FFF);
        anim.half_rate = (pair & 0x8000) != 0;
        const std::uint64_t stored = anim.half_rate ? (anim.frame_count + 1u) / 2 : anim.frame_count;
        // Charged for all stored frames before the reserve, because a stride of 0 lets every frame
        // decode the same bytes again.
        TRY(charge(stored, sizeof(Frame) + v * sizeof(Vertex)));
        anim.frames.reserve(stored);
        for (std::uint64_t i = 0; i < stored; ++i) {
            const std::uint64_t f = q + 24 + i * stride;
            // A zero `deltas` selects plain vertices; otherwise it is the payload offset of one
            // table with a word per vertex, shared by all frames of the animation.
            anim.frames.push_back(deltas != 0 ? TRY(compressed_frame(f, v, deltas)) : TRY(plain_frame(f, v)));
        }
        return anim;
    }

    util::Result<Lod> lod(std::uint64_t l) {
        const std::uint32_t commands_at = TRY(word(l + 32));
        const std::uint32_t frame_at = TRY(word(l + 36));
        const std::uint32_t textures_at = TRY(word(l + 40));
        const std::uint32_t colours_at = TRY(word(l + 44));
        const std::uint32_t animation_count = TRY(word(l + 52));
        const std::uint32_t animations_at = TRY(word(l + 56));
        TRY(charge(1, sizeof(Lod)));
        Lod lod;

        // The first word is the colour count and the commands follow it. The search for the end
        // mark also checks the bounds of each word, so a list without the mark fails there.
        const std::uint32_t colour_count = TRY(word(commands_at));
        std::uint64_t end = std::uint64_t{commands_at} + 4;
        while (TRY(word(end)) != COMMANDS_END) end += 4;
        // With commands_at 0x40 and the end mark at 0x50 this gives 3 commands.
        const std::uint64_t command_count = (end - commands_at - 4) / 4;
        TRY(charge(command_count, sizeof(std::uint32_t)));
        lod.commands.reserve(command_count);
        std::uint32_t texture_count = 0;
        std::uint64_t vertex_count = 0;
        for (std::uint64_t at = std::uint64_t{commands_at} + 4; at < end; at += 4) {
            const std::uint32_t w = util::load_le<std::uint32_t>(p.data() + at);
            lod.commands.push_back(w);
            // Such a word only sets colours in triangles(), so it names no texture and takes no
            // vertex.
            if (w < 0x10000) continue;
            texture_count = std::max(texture_count, w & 511);
            // This must test the same bit as REUSE in triangles(), or the frames would hold a
            // different number of vertices than the commands consume.
            if ((w & 0x4000000) == 0) ++vertex_count;
        }

        // Texture numbers count from 1, so the highest number used is also the table length;
        // unused numbers below it are loaded too.
        TRY(charge(texture_count, sizeof(texture::TexturePlacement)));
        lod.textures.reserve(texture_count);
        for (std::uint64_t k = 0; k < texture_count; ++k) {
            const std::uint32_t at = TRY(word(std::uint64_t{textures_at} + 4 * k));
            if (!util::in_bounds(n(), at, PLACEMENT_SIZE)) return util::fail("texture layout is outside the payload");
            const texture::TexturePlacement placement = texture::read_placement(p, at);
            if (placement.tpage >= texture::TPAGE_LIMIT) return util::fail("implausible texture page {:#x}", placement.tpage);
            lod.textures.push_back(placement);
        }

        // A zero offset means that the LOD has no static frame, and lod.frame stays empty.
        if (frame_at != 0) {
            TRY(charge(1, sizeof(Frame) + vertex_count * sizeof(Vertex)));
            lod.frame = TRY(plain_frame(frame_at, vertex_count));
        }

        // The count comes straight from the payload, so nothing is reserved for it; each entry is
        // charged before it is read.
        for (std::uint64_t j = 0; j < animation_count; ++j) {
            const std::uint32_t q = TRY(word(std::uint64_t{animations_at} + 4 * j));
            TRY(charge(1, sizeof(Animation)));
            lod.animations.push_back(TRY(animation(q, vertex_count)));
        }

        lod.name = TRY(name(l));
        lod.half20 = TRY(ihalf(l + 20));
        lod.half22 = TRY(ihalf(l + 22));
        lod.scale = {TRY(ihalf(l + 24)), TRY(ihalf(l + 26)), TRY(ihalf(l + 28))};
        if (colour_count != 0 && !util::in_bounds(n(), colours_at, 4 * std::uint64_t{colour_count})) {
            // Report the first colour that does not fit, as a word-by-word read would.
            const std::uint64_t fit = colours_at <= n() ? (n() - colours_at) / 4 : 0;
            // With a payload of 100 bytes and colours at 90, two colours fit and offset 98 is
            // reported.
            return util::fail("model word {:#x} is outside the payload", colours_at + 4 * fit);
        }
        TRY(charge(colour_count, sizeof(std::uint32_t)));
        lod.colours.reserve(colour_count);
        for (std::uint64_t k = 0; k < colour_count; ++k) {
            lod.colours.push_back(util::load_le<std::uint32_t>(p.data() + colours_at + 4 * k));
        }
        return lod;
    }

    util::Result<Model> model(std::uint64_t m) {
        const std::uint16_t lod_count = TRY(half(m + 18));
        const std::uint32_t lods_at = TRY(word(m + 20));
        // Refused before the count sizes the reserve and the loop below.
        if (lod_count > MAX_LODS) return util::fail("implausible LOD count {}", lod_count);
        TRY(charge(1, sizeof(Model)));
        Model model;
        model.name = TRY(name(m));
        model.id = TRY(ihalf(m + 16));
        model.lods.reserve(lod_count);
        for (std::uint64_t i = 0; i < lod_count; ++i) model.lods.push_back(TRY(lod(lods_at + LOD_SIZE * i)));
        return model;
    }
};

}  // namespace

// Each call starts with a fresh budget.
util::Result<Model> Model::parse(util::Bytes payload, std::uint64_t offset) {
    Parser parser(payload);
    return parser.model(offset);
}

util::Result<std::vector<Model>> parse_model_list(util::Bytes payload) {
    // One budget for the whole list: entries may name the same model again and again.
    Parser parser(payload);
    std::vector<Model> models;
    for (std::uint64_t at = 4;; at += 4) {
        // A zero word ends the list, so a model at offset 0 cannot be listed. Without that word
        // the loop ends when word() runs off the payload and fails.
        const std::uint32_t m = TRY(parser.word(at));
        if (m == 0) return models;
        models.push_back(TRY(parser.model(m)));
    }
}

}  // namespace loader::model
