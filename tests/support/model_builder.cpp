/*
 * Serialises models, icons and icon groups by appending to one growing byte buffer, where an
 * item's offset is the buffer size at the moment it is written. A record is appended first as
 * zeros, and its name, counts and pointer words are patched in as the data they describe lands
 * behind it. Tables of pointers are written after their targets, once those offsets are known.
 * Pointer words go through one helper, which also collects their positions when the caller passes
 * a slot list.
 */
#include "support/model_builder.hpp"

namespace support {

namespace {

// Patches over bytes that must already exist, since `at()` throws past the end. Longer names are
// cut at 16 bytes, shorter ones keep the zeros beneath them, and a name of exactly 16 has no
// terminator.
void write_name(ByteWriter& out, std::size_t at, const std::string& name) {
    for (std::size_t i = 0; i < name.size() && i < 16; ++i) out.bytes.at(at + i) = static_cast<std::uint8_t>(name[i]);
}

std::uint32_t here(const ByteWriter& out) { return static_cast<std::uint32_t>(out.size()); }

// Stores a payload offset at `at` and notes the word as a pointer slot.
void put_pointer(ByteWriter& out, std::uint32_t at, std::uint32_t target, PointerSlots pointers) {
    out.put_u32(at, target);
    if (pointers) pointers->push_back(at);
}
void pointer(ByteWriter& out, std::uint32_t target, PointerSlots pointers) {
    out.u32(0);
    put_pointer(out, here(out) - 4, target, pointers);
}

// 6 bytes of offsets, 18 unread and the 4-byte data offset at 24.
constexpr std::uint32_t FRAME_RECORD = 28;

// Frame records (offsets, 18 unread bytes, data offset from the record) at `at`, `at` + stride,
// ...; the data of every frame follows them.
void write_frames(ByteWriter& out, std::uint32_t at, const std::vector<FrameSpec>& frames) {
    // All records are reserved before any data, so they stay one stride apart.
    out.pad_to(at + FRAME_RECORD * frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::uint32_t f = at + FRAME_RECORD * static_cast<std::uint32_t>(i);
        for (int k = 0; k < 3; ++k) out.put_u16(f + 2 * k, static_cast<std::uint16_t>(frames[i].offsets[k]));
        // Plain data is 3 bytes a vertex and may end off a word boundary. Two frames at `at` = 0:
        // the first data starts at 56; if it is 7 bytes long, the second starts at 64 and record 1
        // (at 28) stores 36.
        out.align(4);
        // Relative to the record, not the payload, so it isn't noted as a pointer slot.
        out.put_u32(f + 24, here(out) - f);
        out.raw(frames[i].data.data(), frames[i].data.size());
    }
    out.align(4);
}

}  // namespace

void write_placement(ByteWriter& out, const Placement& p) {
    out.u8(p.uv[0][0]);
    out.u8(p.uv[0][1]);
    out.u16(p.clut);
    out.u8(p.uv[1][0]);
    out.u8(p.uv[1][1]);
    out.u16(p.tpage);
    for (int k = 2; k < 4; ++k) {
        out.u8(p.uv[k][0]);
        out.u8(p.uv[k][1]);
    }
}

// `count` may be at most 32, the width of the shift. A field can straddle two words, because a new
// word is opened whenever the bit total reaches a multiple of 32. Pushing 5 in 3 bits onto an
// empty stream gives 0xA0000000.
void BitStream::push(std::uint32_t value, std::uint32_t count) {
    for (std::uint32_t i = count; i-- > 0;) {
        if (bits % 32 == 0) words.push_back(0);
        if ((value >> i) & 1) words.back() |= 1u << (31 - bits % 32);
        ++bits;
    }
}

std::vector<std::uint8_t> BitStream::bytes() const {
    ByteWriter w;
    for (std::uint32_t word : words) w.u32(word);
    return w.bytes;
}

// Bit counts must be 1 to 8: they are stored less one in 3 bits and not masked, so another value
// would spill into its neighbours. Halving drops the low bit of an odd `add0`. Counts 1, 2, 3 with
// addends 10, 0, 0 give 0x0A00000A.
std::uint32_t delta_word(std::uint32_t bits0, std::uint32_t bits1, std::uint32_t bits2, std::int32_t add0,
                         std::int32_t add1, std::int32_t add2) {
    return (bits2 - 1) | (bits1 - 1) << 3 | (bits0 - 1) << 6 | (static_cast<std::uint32_t>(add2) & 0xFF) << 9 |
           (static_cast<std::uint32_t>(add1) & 0xFF) << 17 | (static_cast<std::uint32_t>(add0 / 2) & 0x7F) << 25;
}

std::uint32_t write_model(ByteWriter& out, const ModelSpec& model, PointerSlots pointers) {
    out.align(4);
    const std::uint32_t m = here(out);
    out.zeros(24);
    write_name(out, m, model.name);
    out.put_u16(m + 16, static_cast<std::uint16_t>(model.id));
    out.put_u16(m + 18, static_cast<std::uint16_t>(model.lods.size()));
    const std::uint32_t lods_at = here(out);
    put_pointer(out, m + 20, lods_at, pointers);
    // The 64-byte LOD records are reserved together, because the data of the first LOD is appended
    // right after the last record.
    out.zeros(64 * model.lods.size());
    for (std::size_t i = 0; i < model.lods.size(); ++i) {
        const LodSpec& lod = model.lods[i];
        const std::uint32_t l = lods_at + 64 * static_cast<std::uint32_t>(i);
        write_name(out, l, lod.name);
        out.put_u16(l + 20, static_cast<std::uint16_t>(lod.half20));
        out.put_u16(l + 22, static_cast<std::uint16_t>(lod.half22));
        for (int k = 0; k < 3; ++k) out.put_u16(l + 24 + 2 * k, static_cast<std::uint16_t>(lod.scale[k]));

        put_pointer(out, l + 32, here(out), pointers);
        // The command list opens with the number of colours and closes with an all-ones word.
        out.u32(static_cast<std::uint32_t>(lod.colours.size()));
        for (std::uint32_t w : lod.commands) out.u32(w);
        out.u32(0xFFFFFFFF);

        put_pointer(out, l + 44, here(out), pointers);
        for (std::uint32_t c : lod.colours) out.u32(c);

        // Placement offsets are gathered while the records are written, then stored as a pointer
        // table behind them.
        std::vector<std::uint32_t> placements;
        for (const Placement& p : lod.textures) {
            placements.push_back(here(out));
            write_placement(out, p);
        }
        put_pointer(out, l + 40, here(out), pointers);
        for (std::uint32_t p : placements) pointer(out, p, pointers);

        // Without a static frame the pointer at `l` + 36 stays 0.
        if (lod.frame) {
            put_pointer(out, l + 36, here(out), pointers);
            write_frames(out, here(out), {*lod.frame});
        }

        std::vector<std::uint32_t> animations;
        for (const AnimationSpec& anim : lod.animations) {
            const std::uint32_t q = here(out);
            animations.push_back(q);
            out.zeros(24);
            write_name(out, q, anim.name);
            // Stored as given, so the frame count inside it is independent of how many frames are
            // supplied.
            out.put_u16(q + 16, anim.frame_word);
            out.put_u16(q + 18, static_cast<std::uint16_t>(FRAME_RECORD));
            write_frames(out, q + 24, anim.frames);
            // The word at `q` + 20 stays 0 for plain frames. Deltas can't be written earlier, as
            // the frame records must start right at `q` + 24.
            if (!anim.deltas.empty()) {
                put_pointer(out, q + 20, here(out), pointers);
                for (std::uint32_t d : anim.deltas) out.u32(d);
            }
        }
        out.put_u32(l + 52, static_cast<std::uint32_t>(animations.size()));
        put_pointer(out, l + 56, here(out), pointers);
        for (std::uint32_t q : animations) pointer(out, q, pointers);
    }
    return m;
}

std::vector<std::uint8_t> model_list_payload(const std::vector<ModelSpec>& models, std::uint32_t first_word) {
    ByteWriter out;
    out.u32(first_word);
    // One word per model plus the terminator. With two models the list fills offsets 4 to 15 and
    // the first model starts at 16.
    out.zeros(4 * (models.size() + 1));
    write_model_list(out, 4, models);
    return out.bytes;
}

void write_model_list(ByteWriter& out, std::uint32_t list_at, const std::vector<ModelSpec>& models, PointerSlots pointers) {
    for (std::size_t i = 0; i < models.size(); ++i) {
        const std::uint32_t at = list_at + 4 * static_cast<std::uint32_t>(i);
        // `write_model` finishes appending before the list word is patched, so the list must lie
        // in bytes already reserved.
        put_pointer(out, at, write_model(out, models[i], pointers), pointers);
    }
    // The terminator is a plain 0 and is not noted as a slot.
    out.put_u32(list_at + 4 * static_cast<std::uint32_t>(models.size()), 0);
}

// 16 bytes of name, 4 of id and 12 of placement make up the record; it holds no pointers, hence no
// slot list.
std::uint32_t write_icon(ByteWriter& out, const IconSpec& icon) {
    const std::uint32_t at = here(out);
    out.zeros(16);
    write_name(out, at, icon.name);
    out.u32(icon.id);
    write_placement(out, icon.placement);
    return at;
}

std::uint32_t write_icon_table(ByteWriter& out, const std::vector<IconSpec>& icons, PointerSlots pointers) {
    out.align(4);
    const std::uint32_t at = here(out);
    out.u32(static_cast<std::uint32_t>(icons.size()));
    // The records start right after the two header words, so their offset is known before they are
    // written.
    pointer(out, at + 8, pointers);
    for (const IconSpec& icon : icons) write_icon(out, icon);
    return at;
}

// Built from the bottom up: each group's icons, then its record, then the table of group pointers
// and last the header. The header therefore sits at the end, and callers need the returned offset
// to find it.
std::uint32_t write_icon_group_table(ByteWriter& out, const std::vector<IconGroupSpec>& groups, PointerSlots pointers) {
    std::vector<std::uint32_t> group_at;
    for (const IconGroupSpec& group : groups) {
        std::vector<std::uint32_t> icon_at;
        for (const IconSpec& icon : group.icons) icon_at.push_back(write_icon(out, icon));
        out.align(4);
        const std::uint32_t g = here(out);
        group_at.push_back(g);
        out.zeros(16);
        write_name(out, g, group.name);
        out.i16(group.id);
        out.u16(static_cast<std::uint16_t>(group.icons.size()));
        // The icon pointers follow the 20 bytes of name, id and count directly, so a group of two
        // icons takes 28 bytes.
        for (std::uint32_t r : icon_at) pointer(out, r, pointers);
    }
    out.align(4);
    const std::uint32_t pointer_table = here(out);
    for (std::uint32_t g : group_at) pointer(out, g, pointers);
    const std::uint32_t at = here(out);
    out.text("groups!!");
    out.u32(static_cast<std::uint32_t>(groups.size()));
    pointer(out, pointer_table, pointers);
    return at;
}

}  // namespace support
