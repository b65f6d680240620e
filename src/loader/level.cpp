/*
 * Decodes a level's payload by following the offsets stored in its header words. Level::parse
 * reads the mesh table first, because the BSP, water and scenery passes need its array bases and
 * counts to turn pointers into indices. The usual pattern is to check a whole array once through
 * Reader and then read its fields unchecked, with TRY passing a failure up. The functions that
 * take the raw payload build their own Reader and share no state, so map_view can be called
 * without a parsed Level. Level::parse ends by running validate on the assembled level.
 */
#include "loader/level.hpp"

#include <fmt/format.h>

namespace loader::level {
namespace {

using util::Result;

// Record strides in bytes. The unchecked field reads below depend on them: a quad block's last
// field is ten 2-byte values at 72, which end at 92, so a smaller QUAD_SIZE would let the last
// record read past the checked range.
constexpr std::uint64_t QUAD_SIZE = 92;
constexpr std::uint64_t VERTEX_SIZE = 16;
constexpr std::uint64_t BSP_NODE_SIZE = 32;
constexpr std::uint64_t HITBOX_SIZE = 32;
constexpr std::uint64_t INSTANCE_SIZE = 64;
constexpr std::uint64_t RESTART_SIZE = 12;

// Reads of the payload that fail with one fixed message naming the size and offset.
class Reader {
public:
    explicit Reader(util::Bytes data) : data_(data) {}

    util::Bytes data() const { return data_; }
    std::uint64_t size() const { return data_.size(); }
    // Tests a range without making an error, for callers that take a short payload as the end of a
    // list or as an absent record, or that report it in their own words.
    bool holds(std::uint64_t offset, std::uint64_t bytes) const { return util::in_bounds(data_.size(), offset, bytes); }

    Result<void> check(std::uint64_t offset, std::uint64_t bytes) const {
        if (!holds(offset, bytes)) return util::fail("LEV read of {} bytes at {:#x} is out of range", bytes, offset);
        return {};
    }
    template <class T>
    Result<T> get(std::uint64_t offset) const {
        TRY(check(offset, sizeof(T)));
        return util::load_le<T>(data_.data() + offset);
    }
    // A value of an array already checked as a whole.
    template <class T>
    T at(std::uint64_t offset) const { return util::load_le<T>(data_.data() + offset); }

    // Reads 6 bytes with no check, so the caller must have covered them by an earlier check.
    SVec3 svec_at(std::uint64_t offset) const {
        return SVec3{at<std::int16_t>(offset), at<std::int16_t>(offset + 2), at<std::int16_t>(offset + 4)};
    }
    // Checks each component by itself, so a failure names the 2 bytes of the first component that
    // does not fit, not the whole vector.
    Result<SVec3> svec(std::uint64_t offset) const {
        SVec3 v;
        v.x = TRY(get<std::int16_t>(offset));
        v.y = TRY(get<std::int16_t>(offset + 2));
        v.z = TRY(get<std::int16_t>(offset + 4));
        return v;
    }
    // An array of count records of `size` bytes at `offset`, checked as a whole.
    Result<void> check_array(std::uint64_t offset, std::uint64_t count, std::uint64_t size) const {
        return check(offset, count * size);  // count is at most 32 bits wide and size small: no overflow
    }
    // Rejects null only. A nonzero value is returned without a look at where it points, so the
    // caller still has to check the target. Where null is allowed, the code reads the word with
    // get or tests a count first.
    Result<std::uint32_t> pointer(std::uint64_t offset, const char* name) const {
        auto p = TRY(get<std::uint32_t>(offset));
        if (p == 0) return util::fail("LEV {} pointer is null", name);
        return p;
    }

private:
    util::Bytes data_;
};

// Text of up to 16 bytes ending at the first 0 byte; invalid UTF-8 sequences become U+FFFD.
std::string lossy_name(const std::uint8_t* p) {
    // The caller must have checked 16 bytes at `p`. A name that fills all 16 has no terminator,
    // and then the count alone ends the scan.
    std::size_t n = 0;
    while (n < 16 && p[n] != 0) ++n;
    std::string out;
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t b = p[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte of a well-formed sequence.
        std::size_t len = 0;
        // The second byte's range is narrowed after four lead bytes: E0 and F0 would otherwise
        // admit overlong forms, ED surrogates, and F4 values above U+10FFFF. Bytes 80 to C1 and F5
        // to FF cannot start a sequence and leave `len` at 0.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b == 0xE0) { len = 3; lo = 0xA0; }
        else if (b >= 0xE1 && b <= 0xEC) len = 3;
        else if (b == 0xED) { len = 3; hi = 0x9F; }
        else if (b >= 0xEE && b <= 0xEF) len = 3;
        else if (b == 0xF0) { len = 4; lo = 0x90; }
        else if (b >= 0xF1 && b <= 0xF3) len = 4;
        else if (b == 0xF4) { len = 4; hi = 0x8F; }
        std::size_t good = len ? 1 : 0;
        // `n` bounds the scan too, so a sequence cut off by the 16-byte limit or the terminator
        // counts as incomplete and is replaced.
        while (good && good < len && i + good < n) {
            std::uint8_t c = p[i + good];
            bool ok = good == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) break;
            ++good;
        }
        if (len && good == len) {
            out.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // For E2 82 41, the lead asks for 3 bytes, 82 fits and 41 does not, so `good` is 2:
            // one U+FFFD stands for E2 82, and the next round copies 41 as "A". An impossible lead
            // byte has `good` 0 and must still advance by 1, or the loop would never end.
            i += good ? good : 1;  // the maximal well-formed prefix becomes one replacement
        }
    }
    return out;
}

// Array bases and counts from the mesh_info block. The bases are payload offsets and nonzero, as
// they come through Reader::pointer; the arrays themselves are checked later, just before they are
// read.
struct Mesh {
    std::uint32_t quad_count = 0, vertex_count = 0;
    std::uint32_t quad_array = 0, vertex_array = 0, bsp_root = 0, bsp_count = 0;
};

// Turns a leaf's pointer and count into quad indices. With quad_array 0x1000, a pointer of 0x10B8
// lies 184 bytes in, so `first` is 2, and a count of 5 gives the range 2 to 7. The comparison with
// quad_array has to precede the unsigned subtraction, which would wrap. A null pointer starts the
// range at 0. The node must already be checked.
Result<QuadRange> leaf_quads(const Reader& r, std::uint64_t node, const Mesh& mesh) {
    std::uint32_t ptr = r.at<std::uint32_t>(node + 28);
    std::uint64_t first = 0;
    if (ptr != 0) {
        if (ptr < mesh.quad_array || (ptr - mesh.quad_array) % QUAD_SIZE != 0) {
            return util::fail("BSP leaf quad pointer {:#x} is not a quad block", ptr);
        }
        first = (ptr - mesh.quad_array) / QUAD_SIZE;
    }
    return QuadRange{first, first + r.at<std::uint32_t>(node + 24)};
}

// `listed` counts the hitboxes of all leaves so far. Leaves may share a list, so a file could
// make every leaf name one long list and claim memory quadratic in its size; honest levels list
// far fewer hitboxes than they have bytes.
Result<std::vector<BspHitbox>> leaf_hitboxes(const Reader& r, std::uint64_t node, std::uint32_t defs,
                                             std::uint32_t def_count, std::uint64_t& listed) {
    std::vector<BspHitbox> out;
    std::uint32_t list = r.at<std::uint32_t>(node + 20);
    if (list == 0) return out;
    for (std::uint64_t at = list;; at += HITBOX_SIZE) {
        // The list has no count and ends at a record whose flags are 0. Only those 2 bytes are
        // checked at first, so the terminator may sit at the very end of the payload; a record
        // with flags set must fit in full.
        auto flags = TRY(r.get<std::uint16_t>(at));
        if (flags == 0) break;
        if (!r.holds(at, HITBOX_SIZE)) return util::fail("LEV read of 4 bytes at {:#x} is out of range", at + 28);
        if (++listed > r.size()) {
            return util::fail("implausible LEV file: its BSP leaves list more hitboxes than its {} bytes", r.size());
        }
        BspHitbox h;
        h.offset = static_cast<std::uint32_t>(at);
        h.flags = flags;
        h.height = r.at<std::int16_t>(at + 2);
        h.bbox = BBox{r.svec_at(at + 4), r.svec_at(at + 10)};
        h.pos = r.svec_at(at + 16);
        h.radius = r.at<std::int16_t>(at + 22);
        std::uint32_t inst = r.at<std::uint32_t>(at + 28);
        // A link is kept only if it hits the start of one of the instance definitions: with defs
        // 0x400, a pointer of 0x480 gives instance 2 when def_count is above 2. Other values are
        // no error and leave h.instance at its default.
        if (inst != 0 && inst >= defs && (inst - defs) % INSTANCE_SIZE == 0 && (inst - defs) / INSTANCE_SIZE < def_count) {
            h.instance = (inst - defs) / INSTANCE_SIZE;
        }
        out.push_back(h);
    }
    return out;
}

Result<std::vector<BspNode>> parse_bsp(const Reader& r, const Mesh& mesh) {
    // Read with get, not pointer, since a level without instances may have null here. Its
    // def_count of 0 then makes every hitbox link fail the range test in leaf_hitboxes.
    auto defs = TRY(r.get<std::uint32_t>(16));
    auto def_count = TRY(r.get<std::uint32_t>(12));
    TRY(r.check_array(mesh.bsp_root, mesh.bsp_count, BSP_NODE_SIZE));
    std::vector<BspNode> nodes;
    // Reserving after the array check bounds the request: a count that passed has 32 payload bytes
    // behind each node.
    nodes.reserve(mesh.bsp_count);
    // Lives outside the loop so that the limit in leaf_hitboxes applies to the sum over all
    // leaves, not to each one.
    std::uint64_t hitboxes = 0;
    for (std::uint64_t i = 0; i < mesh.bsp_count; ++i) {
        std::uint64_t at = mesh.bsp_root + i * BSP_NODE_SIZE;
        BspNode n;
        n.flags = r.at<std::uint16_t>(at);
        if (n.flags & BSP_LEAF) {
            BspLeaf leaf;
            leaf.quads = TRY(leaf_quads(r, at, mesh));
            leaf.hitboxes = TRY(leaf_hitboxes(r, at, defs, def_count, hitboxes));
            n.kind = std::move(leaf);
        } else {
            BspBranch b;
            for (std::size_t k = 0; k < 4; ++k) b.plane[k] = r.at<std::int16_t>(at + 16 + 2 * k);
            for (std::size_t k = 0; k < 4; ++k) {
                std::uint16_t w = r.at<std::uint16_t>(at + 24 + 2 * k);
                // This test must come before the bit tests, because 0xFFFF also has bit 0x4000 set
                // and would be taken for leaf 0x3FFF. A skipped child keeps its default.
                if (w == 0xFFFF) continue;
                // Bit 0x4000 selects the kind and the low 14 bits are the index: 0x4005 is leaf 5,
                // 0x0003 is branch 3.
                b.children[k].kind = (w & 0x4000) ? BspChild::Kind::Leaf : BspChild::Kind::Branch;
                b.children[k].index = w & 0x3FFF;
            }
            n.kind = b;
        }
        n.id = r.at<std::int16_t>(at + 2);
        n.bbox = BBox{r.svec_at(at + 4), r.svec_at(at + 10)};
        nodes.push_back(std::move(n));
    }
    return nodes;
}

// Reads one 12-byte record without a check. It serves both the counted array and the record after
// it, and each caller tests the range first.
RestartPoint restart_at(const Reader& r, std::uint64_t at) {
    RestartPoint p;
    p.pos = r.svec_at(at);
    p.w6 = r.at<std::uint16_t>(at + 6);
    p.b8 = r.at<std::uint8_t>(at + 8);
    p.b9 = r.at<std::uint8_t>(at + 9);
    p.b10 = r.at<std::uint8_t>(at + 10);
    p.b11 = r.at<std::uint8_t>(at + 11);
    return p;
}

Result<std::vector<InstanceDef>> parse_instances(const Reader& r) {
    std::vector<InstanceDef> out;
    auto count = TRY(r.get<std::uint32_t>(12));
    // Leaving here first means a null definitions pointer is an error only when the count says
    // there are instances.
    if (count == 0) return out;
    auto defs = TRY(r.pointer(16, "instance definitions"));
    TRY(r.check_array(defs, count, INSTANCE_SIZE));
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t at = defs + i * INSTANCE_SIZE;
        InstanceDef d;
        d.name = lossy_name(r.data().data() + at);
        d.model_ptr = r.at<std::uint32_t>(at + 16);
        // A null model pointer is accepted and leaves model_name empty. Any other must have 16
        // bytes inside the payload, even if the name there is shorter, because lossy_name may scan
        // that far.
        if (d.model_ptr != 0) {
            TRY(r.check(d.model_ptr, 16));
            d.model_name = lossy_name(r.data().data() + d.model_ptr);
        }
        d.pos = r.svec_at(at + 20);
        d.w28 = r.at<std::uint32_t>(at + 28);
        d.w32 = r.at<std::uint32_t>(at + 32);
        d.s48 = r.svec_at(at + 48);
        d.s54 = r.svec_at(at + 54);
        d.w60 = r.at<std::int32_t>(at + 60);
        out.push_back(std::move(d));
    }
    return out;
}

// The index of the level vertex that a pointer names, or none when it names no vertex record.
std::optional<std::uint64_t> vertex_index(std::uint32_t ptr, std::uint32_t array, std::uint32_t count) {
    // The order matters: the first test keeps the unsigned subtraction from wrapping. With array
    // 0x200 and count 10, pointer 0x230 gives index 3, while 0x238 (not a multiple of 16) and
    // 0x2A0 (index 10) give none.
    if (ptr < array || (ptr - array) % VERTEX_SIZE != 0 || (ptr - array) / VERTEX_SIZE >= count) return std::nullopt;
    return (ptr - array) / VERTEX_SIZE;
}

}  // namespace

// An index one past the array reaches the tail record: with 5 restart points, 5 yields
// restart_tail if it was read, and 6 yields null. The pointer refers into this Level, so it must
// not outlive it or a change to restart_points.
const RestartPoint* Level::checkpoint_node(std::uint32_t index) const {
    if (index < restart_points.size()) return &restart_points[index];
    if (index == restart_points.size() && restart_tail) return &*restart_tail;
    return nullptr;
}

Result<Level> Level::parse(util::Bytes payload) {
    Reader r(payload);
    Level level;

    // Mesh info.
    auto mesh_info = TRY(r.pointer(0, "mesh_info"));
    Mesh mesh;
    // Widening mesh_info to 64 bits keeps the sum from wrapping for a pointer near the 32-bit
    // limit, which would make a bad offset look like a small valid one.
    mesh.quad_count = TRY(r.get<std::uint32_t>(std::uint64_t{mesh_info} + 0));
    mesh.vertex_count = TRY(r.get<std::uint32_t>(std::uint64_t{mesh_info} + 4));
    mesh.quad_array = TRY(r.pointer(std::uint64_t{mesh_info} + 12, "quad block array"));
    mesh.vertex_array = TRY(r.pointer(std::uint64_t{mesh_info} + 16, "vertex array"));
    mesh.bsp_root = TRY(r.pointer(std::uint64_t{mesh_info} + 24, "BSP root"));
    mesh.bsp_count = TRY(r.get<std::uint32_t>(std::uint64_t{mesh_info} + 28));

    // Vertices.
    TRY(r.check_array(mesh.vertex_array, mesh.vertex_count, VERTEX_SIZE));
    level.vertices.reserve(mesh.vertex_count);
    for (std::uint64_t i = 0; i < mesh.vertex_count; ++i) {
        std::uint64_t at = mesh.vertex_array + i * VERTEX_SIZE;
        LevelVertex v;
        v.pos = r.svec_at(at);
        v.flags = r.at<std::uint16_t>(at + 6);
        for (std::size_t k = 0; k < 4; ++k) v.color_a[k] = r.at<std::uint8_t>(at + 8 + k);
        for (std::size_t k = 0; k < 4; ++k) v.color_b[k] = r.at<std::uint8_t>(at + 12 + k);
        level.vertices.push_back(v);
    }

    // Quad blocks.
    TRY(r.check_array(mesh.quad_array, mesh.quad_count, QUAD_SIZE));
    level.quad_blocks.reserve(mesh.quad_count);
    for (std::uint64_t i = 0; i < mesh.quad_count; ++i) {
        std::uint64_t at = mesh.quad_array + i * QUAD_SIZE;
        QuadBlock q;
        // Vertex indices and texture pointers are stored as recorded; this loop resolves neither.
        for (std::size_t k = 0; k < 9; ++k) q.vertex_indices[k] = r.at<std::uint16_t>(at + 2 * k);
        q.flags = r.at<std::uint16_t>(at + 18);
        q.draw_modes = r.at<std::uint32_t>(at + 20);
        q.w24 = r.at<std::uint32_t>(at + 24);
        for (std::size_t k = 0; k < 4; ++k) q.texture_ptrs[k] = r.at<std::uint32_t>(at + 28 + 4 * k);
        q.bbox = BBox{r.svec_at(at + 44), r.svec_at(at + 50)};
        q.terrain = r.at<std::uint8_t>(at + 56);
        q.b57 = r.at<std::uint8_t>(at + 57);
        q.b58 = r.at<std::uint8_t>(at + 58);
        q.b59 = r.at<std::int8_t>(at + 59);
        q.id = r.at<std::int16_t>(at + 60);
        q.checkpoint = r.at<std::uint8_t>(at + 62);
        q.normal_shift = r.at<std::int8_t>(at + 63);
        q.low_texture_ptr = r.at<std::uint32_t>(at + 64);
        q.w68 = r.at<std::uint32_t>(at + 68);
        for (std::size_t k = 0; k < 10; ++k) q.normal_dividends[k] = r.at<std::int16_t>(at + 72 + 2 * k);
        level.quad_blocks.push_back(q);
    }

    // Needs only the mesh table, not the decoded quads: leaves refer to quad blocks by index.
    level.bsp = TRY(parse_bsp(r, mesh));

    // Eight pairs of 6-byte vectors, position then rotation, in 12-byte steps from 108: start 1
    // has its position at 120 and its rotation at 126. They are checked one by one because nothing
    // before this has checked that part of the header.
    for (std::uint64_t i = 0; i < 8; ++i) {
        level.starts[i].pos = TRY(r.svec(108 + 12 * i));
        level.starts[i].rot = TRY(r.svec(114 + 12 * i));
    }

    auto restart_count = TRY(r.get<std::uint32_t>(328));
    if (restart_count != 0) {
        auto points = TRY(r.pointer(332, "restart points"));
        TRY(r.check_array(points, restart_count, RESTART_SIZE));
        level.restart_points.reserve(restart_count);
        for (std::uint64_t i = 0; i < restart_count; ++i) level.restart_points.push_back(restart_at(r, points + i * RESTART_SIZE));
        // One more record is read right behind the counted ones, for checkpoint_node. It is
        // optional: if the payload ends too soon, restart_tail stays unset and parsing goes on.
        // With a restart count of 0 it is not looked for at all.
        std::uint64_t tail = points + std::uint64_t{restart_count} * RESTART_SIZE;
        if (r.holds(tail, RESTART_SIZE)) level.restart_tail = restart_at(r, tail);
    }

    auto& h = level.header;
    // Each of these fields carries its header offset in its name, so the name and the number
    // passed to get have to change together.
    h.h260 = TRY(r.get<std::int32_t>(260));
    h.h264 = TRY(r.get<std::int16_t>(264));
    h.h266 = TRY(r.get<std::int16_t>(266));
    h.h268 = TRY(r.get<std::uint32_t>(268));
    h.h272 = TRY(r.get<std::int32_t>(272));
    h.h276 = TRY(r.get<std::uint32_t>(276));
    h.h280 = TRY(r.get<std::int32_t>(280));
    h.h292 = TRY(r.get<std::uint32_t>(292));
    h.h296 = TRY(r.get<std::uint32_t>(296));
    h.h300 = TRY(r.get<std::uint32_t>(300));
    h.h304 = TRY(r.get<std::int32_t>(304));

    level.instances = TRY(parse_instances(r));

    auto model_count = TRY(r.get<std::uint32_t>(20));
    if (model_count != 0) {
        auto models = TRY(r.pointer(24, "models"));
        TRY(r.check_array(models, model_count, 4));
        level.models.reserve(model_count);
        // These are raw payload offsets. The check above covers the table that holds them, not the
        // models they point at.
        for (std::uint64_t i = 0; i < model_count; ++i) level.models.push_back(r.at<std::uint32_t>(models + 4 * i));
    }

    level.extra_words = TRY(parse_extra_words(payload));
    level.extra_points = TRY(parse_extra_points(payload));
    level.position_paths = TRY(parse_position_paths(payload));
    level.recorded_paths = TRY(parse_recorded_paths(payload));
    level.skybox = TRY(parse_skybox(payload));
    level.tints = TRY(parse_tints(payload));
    level.nav_paths = TRY(parse_nav_paths(payload));
    // Water and scenery name vertices by pointer, so both need the vertex array's base and count
    // to turn those into indices into level.vertices.
    level.water = TRY(parse_water(payload, mesh.vertex_array, mesh.vertex_count));
    level.scenery = TRY(parse_scenery(payload, mesh.vertex_array, mesh.vertex_count));

    level.h220 = TRY(r.get<std::uint32_t>(220));
    level.h396 = TRY(r.get<std::uint8_t>(396));
    level.h388[0] = TRY(r.get<std::int16_t>(388));
    level.h388[1] = TRY(r.get<std::int16_t>(390));

    // Comes last because it takes the whole level; a step that fills another field belongs above
    // it.
    TRY(validate(level));
    return level;
}

// ---- Paths, sky, water and extras ----

namespace {

// Header word 308, the extra block's n and one of its entries; 0 where any of them is missing.
Result<std::uint32_t> extra_entry(const Reader& r, std::uint32_t min_n, std::uint64_t entry) {
    auto block = TRY(r.get<std::uint32_t>(308));
    if (block == 0) return 0u;
    auto n = TRY(r.get<std::uint32_t>(block));
    // The block is a count followed by 4-byte entries, so entry k lies at 4 * k, and callers pass
    // that k as `min_n`: (1, 4), (2, 8) and (4, 16). With n = 3, the entry at 8 is read and the
    // one at 16 gives 0.
    if (n < min_n) return 0u;
    return TRY(r.get<std::uint32_t>(std::uint64_t{block} + entry));
}

}  // namespace

Result<std::vector<std::uint16_t>> parse_extra_words(util::Bytes payload) {
    Reader r(payload);
    std::vector<std::uint16_t> out;
    auto p = TRY(extra_entry(r, 2, 8));
    if (p == 0) return out;
    // Takes up to 20 words and stops quietly at the end of the payload, so the result may be
    // shorter, or empty even for a nonzero pointer.
    for (std::uint64_t i = 0; i < 20 && r.holds(p + 2 * i, 2); ++i) out.push_back(r.at<std::uint16_t>(p + 2 * i));
    return out;
}

Result<std::optional<ExtraPoints>> parse_extra_points(util::Bytes payload) {
    Reader r(payload);
    auto p = TRY(extra_entry(r, 4, 16));
    if (p == 0) return std::optional<ExtraPoints>();
    ExtraPoints e;
    e.target.reserve(142);
    e.eye.reserve(150);
    for (std::uint64_t i = 0; i < 142; ++i) e.target.push_back(TRY(r.svec(p + 6 * i)));
    // The second run starts where the first ends: 142 vectors of 6 bytes make 852. Both lengths
    // are fixed, so a payload that ends inside either run is an error, unlike in
    // parse_extra_words.
    for (std::uint64_t i = 0; i < 150; ++i) e.eye.push_back(TRY(r.svec(p + 852 + 6 * i)));
    return std::optional<ExtraPoints>(std::move(e));
}

namespace {

// Reads a list of counted paths: a count at `count_at`, the list pointer 4 bytes on, then 8-byte
// entries of point count and point pointer. `read` is called only on offsets inside an array
// already checked with `point_size`, so it may read unchecked, but no more than `point_size`
// bytes.
template <class Point, class ReadPoint>
Result<std::vector<std::vector<Point>>> parse_paths(const Reader& r, std::uint64_t count_at, const char* list_name,
                                                    const char* entry_name, std::uint64_t point_size, ReadPoint read) {
    std::vector<std::vector<Point>> out;
    auto count = TRY(r.get<std::uint32_t>(count_at));
    if (count == 0) return out;
    auto list = TRY(r.pointer(count_at + 4, list_name));
    TRY(r.check_array(list, count, 8));
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t entry = list + 8 * i;
        std::uint32_t c = r.at<std::uint32_t>(entry);
        std::vector<Point> path;
        if (c != 0) {
            auto points = TRY(r.pointer(entry + 4, entry_name));
            TRY(r.check_array(points, c, point_size));
            path.reserve(c);
            for (std::uint64_t k = 0; k < c; ++k) path.push_back(read(points + k * point_size));
        }
        // An empty path is added too, so that a path's index stays equal to its entry's place in
        // the file. Its pointer is not read and may be null.
        out.push_back(std::move(path));
    }
    return out;
}

}  // namespace

Result<std::vector<std::vector<SVec3>>> parse_position_paths(util::Bytes payload) {
    Reader r(payload);
    return parse_paths<SVec3>(r, 312, "position paths", "path positions", 6,
                              [&](std::uint64_t at) { return r.svec_at(at); });
}

Result<std::vector<std::vector<RecordedPoint>>> parse_recorded_paths(util::Bytes payload) {
    Reader r(payload);
    // A point is two vectors of 6 bytes each, which is why the stride is 12.
    return parse_paths<RecordedPoint>(r, 320, "recorded paths", "path points", 12, [&](std::uint64_t at) {
        return RecordedPoint{r.svec_at(at), r.svec_at(at + 6)};
    });
}

Result<std::optional<Skybox>> parse_skybox(util::Bytes payload) {
    Reader r(payload);
    // A null sky pointer means the level has no skybox and gives an empty optional. Once there is
    // one, its vertex pointer must not be null, even for a vertex count of 0.
    auto sky = TRY(r.get<std::uint32_t>(4));
    if (sky == 0) return std::optional<Skybox>();
    Skybox s;
    auto v = TRY(r.get<std::uint32_t>(sky));
    auto verts = TRY(r.pointer(std::uint64_t{sky} + 4, "skybox vertex array"));
    TRY(r.check_array(verts, v, 12));
    s.vertices.reserve(v);
    for (std::uint64_t i = 0; i < v; ++i) {
        std::uint64_t at = verts + 12 * i;
        s.vertices.push_back(SkyVertex{r.svec_at(at), Rgb{r.at<std::uint8_t>(at + 8), r.at<std::uint8_t>(at + 9),
                                                          r.at<std::uint8_t>(at + 10)}});
    }
    for (std::uint64_t k = 0; k < 8; ++k) {
        auto count = TRY(r.get<std::int16_t>(std::uint64_t{sky} + 8 + 2 * k));
        // The count is signed, so zero and negative values both leave this face list empty, and
        // its pointer is then not read and may be null.
        if (count < 1) continue;
        auto faces = TRY(r.pointer(std::uint64_t{sky} + 24 + 4 * k, "skybox faces"));
        TRY(r.check_array(faces, static_cast<std::uint64_t>(count), 8));
        auto& list = s.faces[k];
        list.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t f = 0; f < static_cast<std::uint64_t>(count); ++f) {
            SkyFace face;
            for (std::uint64_t c = 0; c < 3; ++c) {
                std::uint16_t off = r.at<std::uint16_t>(faces + 8 * f + 2 * c);
                // Faces name vertices by byte offset into the 12-byte records: 36 becomes index 3,
                // while 40 is refused. The range test on `v` means that a stored face index is
                // always valid for s.vertices.
                if (off % 12 != 0 || off / 12 >= v) return util::fail("skybox face vertex offset {:#x}", off);
                face[c] = static_cast<std::uint16_t>(off / 12);
            }
            list.push_back(face);
        }
    }
    return std::optional<Skybox>(std::move(s));
}

Result<Tints> parse_tints(util::Bytes payload) {
    Reader r(payload);
    Tints t;
    for (std::uint64_t g = 0; g < 3; ++g) {
        std::uint64_t at = 352 + 4 * g;
        // The fourth byte switches the colour on. Checking it also covers the three bytes before
        // it, so they can be read unchecked. A tint that is off keeps its default.
        auto on = TRY(r.get<std::uint8_t>(at + 3));
        if (on != 0) t[g] = Rgb{r.at<std::uint8_t>(at), r.at<std::uint8_t>(at + 1), r.at<std::uint8_t>(at + 2)};
    }
    return t;
}

Result<NavPaths> parse_nav_paths(util::Bytes payload) {
    Reader r(payload);
    NavPaths paths;
    auto table = TRY(r.get<std::uint32_t>(392));
    if (table == 0) return paths;
    for (std::uint64_t lane = 0; lane < 3; ++lane) {
        auto v = TRY(r.get<std::uint32_t>(std::uint64_t{table} + 4 * lane));
        // A null entry leaves this lane's path at its defaults, and the lanes after it are still
        // read.
        if (v == 0) continue;
        std::uint64_t at = v;
        NavPath& p = paths[lane];
        p.w4 = TRY(r.get<std::int32_t>(at + 4));
        for (std::uint64_t k = 0; k < 16; ++k) p.head_a[k] = TRY(r.get<std::int16_t>(at + 12 + 2 * k));
        for (std::uint64_t k = 0; k < 16; ++k) p.head_b[k] = TRY(r.get<std::int16_t>(at + 44 + 2 * k));
        auto marker = TRY(r.get<std::uint16_t>(at));
        // Without this marker the lane keeps the header values read above but gets no frames. That
        // is not an error, so the header reads have to stay before the test.
        if (marker != 0xECFD) continue;
        auto raw = TRY(r.get<std::int16_t>(at + 2));
        // A negative count is taken as 0; converted directly to unsigned it would become huge and
        // fail the array check.
        std::uint64_t count = raw > 0 ? static_cast<std::uint64_t>(raw) : 0;
        // Frames start right after the header, whose last array of 16 words at 44 ends at 76.
        TRY(r.check_array(at + 76, count, 20));
        p.frames.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t f = at + 76 + 20 * i;
            NavFrame n;
            n.pos = r.svec_at(f);
            for (std::uint64_t k = 0; k < 4; ++k) n.rot[k] = r.at<std::uint8_t>(f + 6 + k);
            n.dist_to_next_xyz = r.at<std::int16_t>(f + 10);
            n.dist_to_next_xz = r.at<std::int16_t>(f + 12);
            n.flags = r.at<std::uint16_t>(f + 14);
            n.path_change_opcode = r.at<std::int16_t>(f + 16);
            n.go_back_count = r.at<std::uint8_t>(f + 18);
            n.special_bits = r.at<std::uint8_t>(f + 19);
            p.frames.push_back(n);
        }
    }
    return paths;
}

Result<Water> parse_water(util::Bytes payload, std::uint32_t vertex_array, std::uint32_t vertex_count) {
    Reader r(payload);
    auto get32 = [&](std::uint64_t at) -> Result<std::uint32_t> {
        if (!r.holds(at, 4)) return util::fail("water read at {:#x} is out of range", at);
        return r.at<std::uint32_t>(at);
    };
    Water w;
    auto count = TRY(get32(52));
    // Leaving here means the environment map is neither read nor checked, so a level without water
    // may hold anything in those header words.
    if (count == 0) return w;
    auto list = TRY(get32(56));
    auto env = TRY(get32(68));
    if (!r.holds(env, 12)) return util::fail("water environment map is outside the payload");
    const TexturePlacement t = texture::read_placement(payload, env);
    if (t.tpage >= texture::TPAGE_LIMIT) return util::fail("implausible texture page {:#x}", t.tpage);
    // The first word is kept raw as well as in the decoded placement, which is read from the same
    // 12 bytes.
    w.env_word = r.at<std::uint16_t>(env);
    w.env_map = t;
    // The count has not been checked against the payload, so nothing is reserved from it. A count
    // that is too large ends in an error at the first entry outside the payload.
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t entry = list + 8 * i;
        auto vptr = TRY(get32(entry));
        auto index = vertex_index(vptr, vertex_array, vertex_count);
        if (!index) return util::fail("water vertex {} points at {:#x}, not into the vertex array", i, vptr);
        auto colors = TRY(get32(entry + 4));
        // 28 colours of 2 bytes make the 56 checked here, which lets the loop below read without
        // checks.
        if (!r.holds(colors, 56)) return util::fail("water colour table {} is outside the payload", i);
        WaterVertex wv;
        wv.vertex = *index;
        for (std::uint64_t k = 0; k < 28; ++k) wv.colors[k] = r.at<std::uint16_t>(colors + 2 * k);
        w.vertices.push_back(wv);
    }
    return w;
}

Result<std::vector<SceneryVertex>> parse_scenery(util::Bytes payload, std::uint32_t vertex_array,
                                                 std::uint32_t vertex_count) {
    Reader r(payload);
    auto get32 = [&](std::uint64_t at) -> Result<std::uint32_t> {
        if (!r.holds(at, 4)) return util::fail("scenery read at {:#x} is out of range", at);
        return r.at<std::uint32_t>(at);
    };
    std::vector<SceneryVertex> out;
    auto count = TRY(get32(372));
    auto list = TRY(get32(376));
    // A null list counts as no scenery even if the count is not 0, whereas parse_paths treats that
    // as an error. Both header words must be inside the payload in either case.
    if (count == 0 || list == 0) return out;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t entry = list + 16 * i;
        auto vptr = TRY(get32(entry));
        auto index = vertex_index(vptr, vertex_array, vertex_count);
        if (!index) return util::fail("scenery vertex {} points at {:#x}, not into the vertex array", i, vptr);
        SceneryVertex s;
        // Kept as an index, so it stays usable once the payload is gone. The three words after the
        // pointer are copied as they are.
        s.vertex = *index;
        s.w4 = TRY(get32(entry + 4));
        s.w8 = TRY(get32(entry + 8));
        s.w12 = TRY(get32(entry + 12));
        out.push_back(s);
    }
    return out;
}

Result<std::optional<MapView>> map_view(util::Bytes payload) {
    Reader r(payload);
    // Uses the first entry of the extra block. A missing block or a null entry gives an empty
    // optional, but a pointer whose 20 bytes do not all fit is an error.
    auto p = TRY(extra_entry(r, 1, 4));
    if (p == 0) return std::optional<MapView>();
    MapView v;
    std::uint64_t at = p;
    v.w0 = TRY(r.get<std::int16_t>(at));
    v.w2 = TRY(r.get<std::int16_t>(at + 2));
    v.p4[0] = TRY(r.get<std::int16_t>(at + 4));
    v.p4[1] = TRY(r.get<std::int16_t>(at + 6));
    v.p8[0] = TRY(r.get<std::int16_t>(at + 8));
    v.p8[1] = TRY(r.get<std::int16_t>(at + 10));
    v.p12[0] = TRY(r.get<std::int16_t>(at + 12));
    v.p12[1] = TRY(r.get<std::int16_t>(at + 14));
    v.w16 = TRY(r.get<std::int16_t>(at + 16));
    v.w18 = TRY(r.get<std::int16_t>(at + 18));
    return std::optional<MapView>(v);
}

}  // namespace loader::level
