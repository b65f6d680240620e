/*
 * Builds models from specs, parses the bytes back and compares the result, then damages such bytes
 * to pin down how the parser refuses them. A model is appended after some text and its offset is
 * handed back. Tests that need only the result let go of the bytes; tests that patch them keep the
 * offset and walk from it to the LOD, animation and frame records. Those walks follow offsets
 * stored in the bytes, so they must run before a patch breaks one of them. The last tests reach
 * the same parser through a model list.
 */
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "loader/model.hpp"
#include "support/model_builder.hpp"

using loader::model::Frame;
using loader::model::Model;
using loader::model::Vertex;
using support::AnimationSpec;
using support::BitStream;
using support::FrameSpec;
using support::LodSpec;
using support::ModelSpec;

namespace {

// Sets at to the model's offset in the returned bytes. The text in front makes that offset differ
// from 0, so an offset wrongly counted from the model instead of the payload would not go
// unnoticed.
std::vector<std::uint8_t> payload_of(const ModelSpec& desc, std::uint32_t& at) {
    support::ByteWriter out;
    out.text("payload!");
    at = support::write_model(out, desc);
    return out.bytes;
}

// The payload is gone when this returns, so callers depend on a Model that keeps nothing pointing
// into it.
util::Result<Model> parse(const ModelSpec& desc) {
    std::uint32_t at = 0;
    const auto payload = payload_of(desc, at);
    return Model::parse(payload, at);
}

// The four bytes at off must lie inside p; nothing here checks it.
std::uint32_t u32_at(const std::vector<std::uint8_t>& p, std::uint32_t off) {
    return util::load_le<std::uint32_t>(p.data() + off);
}

// The first LOD's record, and the record of its first animation's first frame.
std::uint32_t lod_record(const std::vector<std::uint8_t>& p, std::uint32_t model) { return u32_at(p, model + 20); }
// The LOD record holds at +56 the offset of a table of animation offsets. Two loads are needed:
// one for the table, one for its first entry.
std::uint32_t animation_record(const std::vector<std::uint8_t>& p, std::uint32_t model) {
    return u32_at(p, u32_at(p, lod_record(p, model) + 56));
}
// Frame records follow the 24 bytes of the animation's own record, so the first frame starts
// there.
std::uint32_t frame_record(const std::vector<std::uint8_t>& p, std::uint32_t model) {
    return animation_record(p, model) + 24;
}

// The single command names stack slot 1 and texture 0, so the LOD needs one vertex and no texture.
LodSpec one_vertex_lod() {
    LodSpec lod;
    lod.commands = {0x00010000};
    return lod;
}

}  // namespace

TEST(FormatsModel, ParsesEveryPartOfALod) {
    LodSpec lod;
    lod.name = "body";
    lod.half20 = -2;
    lod.half22 = 300;
    lod.scale = {4096, -4096, 2048};
    lod.colours = {0x0000FF, 0x00FF00, 0xFF0000};
    // The first word is a colour command and takes no vertex. The second uses texture 5 and one
    // new vertex. The third has bit 26 set, so it reuses slot 1 and takes none. The highest
    // texture number gives five placements, and one vertex is read per frame.
    lod.commands = {0x8204, 0x00010005, 0x04010003};  // T = 5, V = 1
    // Page 511 is the highest one accepted, since 0x200 is refused further down. The corners and
    // clut depend on k, so the third placement can be told from its neighbours.
    for (std::uint8_t k = 1; k <= 5; ++k) {
        lod.textures.push_back({.uv = {{{k, 1}, {k, 2}, {k, 3}, {k, 4}}}, .clut = static_cast<std::uint16_t>(0x40 * k), .tpage = 511});
    }
    lod.frame = FrameSpec{{100, 200, 300}, {10, 20, 30}};
    lod.animations.push_back({"run", 2, {}, {FrameSpec{{0, 0, 0}, {1, 2, 3}}, FrameSpec{{-1, -1, -1}, {4, 5, 6}}}});
    const auto model = parse({"kart", -7, {lod}});
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ(model->name, "kart");
    EXPECT_EQ(model->id, -7);
    ASSERT_EQ(model->lods.size(), 1u);
    const auto& l = model->lods[0];
    EXPECT_EQ(l.name, "body");
    EXPECT_EQ(l.half20, -2);
    EXPECT_EQ(l.half22, 300);
    EXPECT_EQ(l.scale, (std::array<std::int16_t, 3>{4096, -4096, 2048}));
    EXPECT_EQ(l.commands, lod.commands);
    EXPECT_EQ(l.colours, lod.colours);
    ASSERT_EQ(l.textures.size(), 5u);
    EXPECT_EQ(l.textures[2].uv, (loader::texture::Corners{{{3, 1}, {3, 2}, {3, 3}, {3, 4}}}));
    EXPECT_EQ(l.textures[2].clut, 0xC0);
    EXPECT_EQ(l.textures[2].tpage, 511);
    ASSERT_TRUE(l.frame);
    // Plain vertices are stored as bytes in the order x, z, y and the frame's offset is added:
    // bytes 10, 20, 30 with offset (100, 200, 300) give (100 + 10, 200 + 30, 300 + 20).
    EXPECT_EQ(*l.frame, (Frame{{{110, 230, 320}}, {100, 200, 300}}));
    ASSERT_EQ(l.animations.size(), 1u);
    EXPECT_EQ(l.animations[0].name, "run");
    EXPECT_EQ(l.animations[0].frame_count, 2);
    EXPECT_FALSE(l.animations[0].half_rate);
    EXPECT_EQ(l.animations[0].frames, (std::vector<Frame>{{{{1, 3, 2}}, {0, 0, 0}}, {{{3, 5, 4}}, {-1, -1, -1}}}));
}

TEST(FormatsModel, HeaderLimitsNamesAndEmptyParts) {
    // LOD count at the limit and past it.
    auto sixteen = parse({"m", 1, std::vector<LodSpec>(16)});
    ASSERT_TRUE(sixteen) << sixteen.error();
    EXPECT_EQ(sixteen->lods.size(), 16u);
    EXPECT_EQ(parse({"m", 1, std::vector<LodSpec>(17)}).error(), "implausible LOD count 17");

    // A LOD of only the count and the terminator: nothing, and a static frame with no vertices.
    LodSpec bare;
    // With no commands there are no vertices to read, but the frame and its offset must still be
    // reported.
    bare.frame = FrameSpec{{1, 2, 3}, {}};
    auto empty = parse({"", 0, {bare}});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->lods[0].commands.empty());
    EXPECT_TRUE(empty->lods[0].textures.empty());
    EXPECT_EQ(empty->lods[0].frame, (Frame{{}, {1, 2, 3}}));
    // No colours are read when there are none, wherever the colour table is said to be.
    std::uint32_t m = 0;
    support::ByteWriter w{payload_of({"", 0, {bare}}, m)};
    // The colour table's offset now lies far past the payload. Parsing must succeed because the
    // count is 0, so an offset may only be judged when a colour is read through it.
    w.put_u32(lod_record(w.bytes, m) + 44, 0xFFFFFFF0);
    auto nowhere = Model::parse(w.bytes, m);
    ASSERT_TRUE(nowhere) << nowhere.error();
    EXPECT_TRUE(nowhere->lods[0].colours.empty());

    // A name may fill all 16 bytes without a terminator, a byte that is not valid UTF-8 becomes
    // U+FFFD, and a zero byte ends the name. The literals are split after the hex escapes because
    // c and d would be read as further hex digits. The explicit length 3 keeps the zero byte
    // inside the string.
    const std::pair<std::string, std::string> names[] = {
        {"sixteen-byte-nam", "sixteen-byte-nam"},
        {"ab\xFF" "cd", "ab\xEF\xBF\xBD" "cd"},
        {std::string("a\0b", 3), "a"},
    };
    for (const auto& [stored, want] : names) {
        auto got = parse({stored, 0, {}});
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->name, want);
    }
}

TEST(FormatsModel, AnimationFrameCountsAndCompressedFrames) {
    // Delta words per vertex and the stream fields; the want column is the decoded vertices.
    struct Row {
        const char* name;
        std::vector<std::uint32_t> deltas;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> fields;  // (value, bit count) in stream order
        std::vector<Vertex> want;
    };
    using support::delta_word;
    // An 8-bit field is the coordinate itself, so the addends 126, 127 and -128 of the first row
    // have no effect. A narrower field is signed and is added to the previous vertex's value
    // together with the addend. In the third row x goes 10 + 3 - 6 = 7, then 3 bits holding 4 mean
    // -4, so 7 - 4 + 2 = 5. Sums wrap to 8 bits, which turns 0 - 1 into 255. The last row uses 23
    // bits per vertex, so fields straddle the 32-bit words.
    const std::vector<Row> rows = {
        {"8-bit fields stand alone", {delta_word(8, 8, 8, 126, 127, -128)}, {{0xF0, 8}, {0x7F, 8}, {0x80, 8}},
         {{0xF0, 0x7F, 0x80}}},
        {"a set 1-bit field is minus one", {delta_word(1, 1, 1, 0, 0, 0)}, {{1, 1}, {1, 1}, {0, 1}}, {{255, 255, 0}}},
        {"addends and previous values",
         {delta_word(8, 8, 8, 0, 0, 0), delta_word(3, 4, 2, -6, 5, -1), delta_word(3, 4, 2, 2, 0, 0)},
         {{10, 8}, {20, 8}, {30, 8}, {3, 3}, {0xF, 4}, {1, 2}, {4, 3}, {7, 4}, {2, 2}},
         {{10, 20, 30}, {7, 24, 30}, {5, 31, 28}}},
        {"fields cross stream words", std::vector<std::uint32_t>(5, delta_word(8, 8, 7, 0, 0, 0)),
         {{1, 8}, {2, 8}, {3, 7}, {4, 8}, {5, 8}, {6, 7}, {7, 8}, {8, 8}, {9, 7}, {10, 8}, {11, 8}, {12, 7},
          {13, 8}, {14, 8}, {15, 7}},
         {{1, 2, 3}, {4, 5, 9}, {7, 8, 18}, {10, 11, 30}, {13, 14, 45}}},
    };
    for (const auto& row : rows) {
        BitStream stream;
        for (auto [value, bits] : row.fields) stream.push(value, bits);
        LodSpec lod;
        // One command that takes a new vertex for each expected vertex, since the commands decide
        // how many are decoded.
        lod.commands.assign(row.want.size(), 0x00010000);
        lod.animations.push_back({"a", 1, row.deltas, {FrameSpec{{0, 100, -100}, stream.bytes()}}});
        auto got = parse({"m", 0, {lod}});
        ASSERT_TRUE(got) << row.name << ": " << got.error();
        std::vector<Vertex> want = row.want;
        // The frame offset is added after the 8-bit wrap, so a decoded 255 becomes 355 in y and is
        // not wrapped again.
        for (auto& v : want) v = {v[0], v[1] + 100, v[2] - 100};
        EXPECT_EQ(got->lods[0].animations[0].frames, (std::vector<Frame>{{want, {0, 100, -100}}})) << row.name;
    }

    // A stream that runs out of the payload reads zeros past its end; a stream that starts right
    // at the end is all zeros.
    for (const std::uint32_t back : {4u, 0u}) {
        LodSpec lod;
        lod.commands = {0x00010000, 0x00010000};
        lod.animations.push_back({"a", 1, {delta_word(8, 8, 8, 0, 0, 0), delta_word(8, 8, 8, 0, 0, 0)},
                                  {FrameSpec{{0, 0, 0}, {}}}});
        std::uint32_t at = 0;
        support::ByteWriter w{payload_of({"m", 0, {lod}}, at)};
        w.u32(0xAABBCCDD);
        const std::uint32_t f = frame_record(w.bytes, at);
        // The word at +24 of a frame record is the stream's offset counted from that record.
        // Taking f away turns the wanted payload offset into that form: the last word for back =
        // 4, the very end for back = 0.
        w.put_u32(f + 24, static_cast<std::uint32_t>(w.size()) - back - f);
        auto got = Model::parse(w.bytes, at);
        ASSERT_TRUE(got) << got.error();
        // Fields come from the high bits of a little-endian word first, so 0xAABBCCDD yields AA,
        // BB, CC and then DD. The two coordinates left over read as zero.
        const std::vector<Vertex> want =
            back == 4 ? std::vector<Vertex>{{0xAA, 0xBB, 0xCC}, {0xDD, 0, 0}} : std::vector<Vertex>{{0, 0, 0}, {0, 0, 0}};
        EXPECT_EQ(got->lods[0].animations[0].frames[0].vertices, want);
    }

    struct Count {
        std::uint16_t frame_word;
        std::size_t stored;
    };
    // Bit 15 marks half rate and the low 15 bits are the frame count. At half rate only every
    // second frame is stored, rounded up: 5 frames need 3 records, 1 needs 1 and 0 needs none.
    for (const Count c : {Count{5 | 0x8000, 3}, Count{5, 5}, Count{0, 0}, Count{0x8000, 0}, Count{1 | 0x8000, 1}}) {
        LodSpec lod = one_vertex_lod();
        lod.animations.push_back({"a", c.frame_word, {}, std::vector<FrameSpec>(c.stored, FrameSpec{{0, 0, 0}, {1, 2, 3}})});
        auto got = parse({"m", 0, {lod}});
        ASSERT_TRUE(got) << got.error();
        const auto& anim = got->lods[0].animations[0];
        EXPECT_EQ(anim.frame_count, c.frame_word & 0x7FFF);
        EXPECT_EQ(anim.half_rate, (c.frame_word & 0x8000) != 0);
        EXPECT_EQ(anim.frames.size(), c.stored) << c.frame_word;
    }
}

TEST(FormatsModel, EveryReadIsBoundedByThePayload) {
    // A small LOD that uses every table: two vertices, one texture, three colours, a static frame
    // and one compressed animation. Each patch below can then break one of them.
    LodSpec lod;
    lod.colours = {1, 2, 3};
    lod.commands = {0x00010001, 0x00020000};
    lod.textures = {support::Placement{}};
    lod.frame = FrameSpec{{0, 0, 0}, {1, 2, 3, 4, 5, 6}};
    lod.animations.push_back({"a", 1, {support::delta_word(8, 8, 8, 0, 0, 0), support::delta_word(8, 8, 8, 0, 0, 0)},
                              {FrameSpec{{0, 0, 0}, {1, 2, 3, 4, 5, 6, 0, 0}}}});
    std::uint32_t m = 0;
    const auto base = payload_of({"m", 0, {lod}}, m);
    const std::uint32_t n = static_cast<std::uint32_t>(base.size());
    const std::uint32_t l = lod_record(base, m);
    const std::uint32_t q = animation_record(base, m);
    const std::uint32_t colours_at = u32_at(base, l + 44);
    // The unpatched payload must parse, otherwise a failure below would say nothing about its
    // patch.
    ASSERT_TRUE(Model::parse(base, m));
    // The animation pointer table is the last thing in the payload.
    ASSERT_EQ(u32_at(base, l + 56) + 4, n);

    using Patch = std::function<void(support::ByteWriter&)>;
    // A patch gets a fresh copy of the payload but works out its offsets from base, so an earlier
    // write in the same patch cannot shift them. The error names the first read that fails.
    struct Row {
        const char* name;
        Patch patch;
        std::string error;
    };
    // The patched offsets leave just too little room. LOD records at n - 34 still give their early
    // fields, but the word at +32 lands on n - 2. A placement takes 12 bytes and gets 11, two
    // plain vertices take 6 and get 5. Delta words start at n - 6, so the first fits and the
    // second does not. The stream starts at n + 1 because a start at exactly n is allowed. The
    // colour count is one more than the words left after the table's start. The command list gets
    // a count and one command, but no terminator.
    const std::vector<Row> rows = {
        {"LOD records past the end", [&](auto& w) { w.put_u32(m + 20, n - 34); },
         fmt::format("model word {:#x} is outside the payload", n - 2)},
        {"commands without an end", [&](auto& w) { w.put_u32(l + 32, n); w.u32(0); w.u32(7); },
         fmt::format("model word {:#x} is outside the payload", n + 8)},
        {"placement past the end", [&](auto& w) { w.put_u32(u32_at(base, l + 40), n - 11); },
         "texture layout is outside the payload"},
        {"texture page 0x200", [&](auto& w) { w.put_u16(u32_at(base, u32_at(base, l + 40)) + 6, 0x200); },
         "implausible texture page 0x200"},
        {"plain vertices past the end", [&](auto& w) { w.put_u32(u32_at(base, l + 36) + 24, n - 5 - u32_at(base, l + 36)); },
         "frame vertices are outside the payload"},
        {"stream past the end", [&](auto& w) { w.put_u32(q + 24 + 24, n + 1 - (q + 24)); },
         fmt::format("frame stream {:#x} is outside the payload", n + 1)},
        {"delta table past the end", [&](auto& w) { w.put_u32(q + 20, n - 6); },
         fmt::format("model word {:#x} is outside the payload", n - 2)},
        {"animation pointer past the end", [&](auto& w) { w.put_u32(l + 52, 2); },
         fmt::format("model word {:#x} is outside the payload", n)},
        {"colours past the end", [&](auto& w) { w.put_u32(u32_at(base, l + 32), (n - colours_at) / 4 + 1); },
         fmt::format("model word {:#x} is outside the payload", colours_at + (n - colours_at) / 4 * 4)},
        {"frame offsets past the end", [&](auto& w) { w.put_u32(l + 36, n - 4); },
         fmt::format("model half {:#x} is outside the payload", n)},
        {"a payload that ends in the header", [&](auto& w) { w.bytes.resize(m + 19); },
         fmt::format("model half {:#x} is outside the payload", m + 18)},
        {"a payload that ends before the LOD word", [&](auto& w) { w.bytes.resize(m + 23); },
         fmt::format("model word {:#x} is outside the payload", m + 20)},
    };
    for (const auto& row : rows) {
        support::ByteWriter w{base};
        row.patch(w);
        auto got = Model::parse(w.bytes, m);
        ASSERT_FALSE(got) << row.name;
        EXPECT_EQ(got.error(), row.error) << row.name;
    }
}

TEST(FormatsModel, HostileFrameCountsFailInsteadOfAllocating) {
    const std::string too_big = "implausible model data: it would decode to more than";
    // 32767 frames of 400 vertices, all read from one frame record: 157 MB from a 2 KB payload.
    LodSpec lod;
    lod.commands.assign(400, 0x00010000);
    lod.animations.push_back({"a", 0x7FFF, {}, {FrameSpec{{0, 0, 0}, std::vector<std::uint8_t>(1200, 9)}}});
    std::uint32_t m = 0;
    support::ByteWriter w{payload_of({"m", 0, {lod}}, m)};
    // The word at +18 is the distance between frame records. With 0, every frame is read from the
    // same record, so each read stays inside the payload and only a limit on the decoded size can
    // stop it.
    w.put_u16(animation_record(w.bytes, m) + 18, 0);  // stride 0
    auto got = Model::parse(w.bytes, m);
    ASSERT_FALSE(got);
    // Only the start of the message is compared, because the rest carries the limit.
    EXPECT_EQ(got.error().substr(0, too_big.size()), too_big);

    // A model list naming one model thousands of times shares one budget.
    LodSpec frame_lod;
    frame_lod.commands.assign(400, 0x00010000);
    frame_lod.frame = FrameSpec{{0, 0, 0}, std::vector<std::uint8_t>(1200, 9)};
    support::ByteWriter list;
    list.u32(0);
    // Room for 10000 model offsets and the zero that ends the list. At 400 vertices of 12 bytes,
    // the entries would decode to 48 MB in total although one model needs under 5 KB.
    list.zeros(4 * 10001);
    const std::uint32_t model = support::write_model(list, {"m", 0, {frame_lod}});
    for (std::uint32_t i = 0; i < 10000; ++i) list.put_u32(4 + 4 * i, model);
    auto many = loader::model::parse_model_list(list.bytes);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().substr(0, too_big.size()), too_big);
    // The same list naming it a few times is fine.
    list.put_u32(4 + 4 * 3, 0);
    auto few = loader::model::parse_model_list(list.bytes);
    ASSERT_TRUE(few) << few.error();
    EXPECT_EQ(few->size(), 3u);
}

TEST(FormatsModel, ModelListsInOrder) {
    auto empty = loader::model::parse_model_list(support::model_list_payload({}));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    auto two = loader::model::parse_model_list(support::model_list_payload({{"one", 1, {one_vertex_lod()}}, {"two", 2, {}}}, 0x1234));
    ASSERT_TRUE(two) << two.error();
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].name, "one");
    EXPECT_EQ((*two)[1].id, 2);

    auto unterminated = support::model_list_payload({});
    unterminated.resize(8);
    unterminated[4] = 1;  // a model at offset 1, cut short
    auto got = loader::model::parse_model_list(unterminated);
    ASSERT_FALSE(got);
    // The LOD count sits at +18 of a model, and 1 + 18 = 0x13.
    EXPECT_EQ(got.error(), "model half 0x13 is outside the payload");
    // With four bytes left not even the first entry exists. An empty list still needs its
    // terminating zero at offset 4.
    unterminated.resize(4);
    EXPECT_EQ(loader::model::parse_model_list(unterminated).error(), "model word 0x4 is outside the payload");
}
