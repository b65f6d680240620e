// The compact encoding of a `Map`: one node per position of the record's type tree, one column
// per node that any value reaches, columns numbered by the first value that arrives. The walk
// below is shared in shape by the encoder and the decoder, so that both see the nodes in the
// same order.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "map/map.hpp"
#include "util/compact.hpp"
#include "util/fnv1a.hpp"
#include "util/unicode.hpp"

namespace map {
namespace {

using loader::level::BspChild;
namespace compact = util::compact;

// These traits match a type by its template, and put and get pick their branch by them at compile
// time.
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_array : std::false_type {};
template <class T, std::size_t N> struct is_array<std::array<T, N>> : std::true_type {};
template <class T> struct is_variant : std::false_type {};
template <class... T> struct is_variant<std::variant<T...>> : std::true_type {};

// The kind of column a node holds. None marks a node that no value has reached; Variant also
// serves optionals and BspChild, whose value is likewise a small number that selects what follows.
enum class Col : std::uint8_t { None, U8, I8, Bool, U16, I16, U32, I32, U64, Lengths, String, Variant };

template <class T>
constexpr Col int_col() {
    if constexpr (std::is_same_v<T, std::uint16_t>) return Col::U16;
    else if constexpr (std::is_same_v<T, std::int16_t>) return Col::I16;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return Col::U32;
    else if constexpr (std::is_same_v<T, std::int32_t>) return Col::I32;
    else {
        // The 8-bit types and bool are handled before int_col is asked. Any other unlisted integer
        // type stops the build here instead of getting a column of the wrong width.
        static_assert(std::is_same_v<T, std::uint64_t>, "no column kind for this integer type");
        return Col::U64;
    }
}

// The fields of the records that are not declared from a field list, in their encoded order.
template <class F>
void dram_fields(const loader::dram::Dram& d, F&& f) {
    // A field's place in this list is its child number in the node tree. The const overload serves
    // the encoder and the other one the decoder, so both lists have to change together.
    f(d.payload);
    f(d.pointer_slots);
    f(d.has_pointer_map);
}
template <class F>
void dram_fields(loader::dram::Dram& d, F&& f) {
    f(d.payload);
    f(d.pointer_slots);
    f(d.has_pointer_map);
}

// ---- Encoding ----

struct ENode {
    Col col = Col::None;
    std::vector<std::uint8_t> small;  // byte-wide values; the bytes of strings
    std::vector<std::uint64_t> wide;  // wider values as bit patterns; lengths
    // Held by pointer so that a node keeps its address when this vector grows; Encoder::order
    // stores plain pointers to the nodes.
    std::vector<std::unique_ptr<ENode>> kids;

    ENode& kid(std::size_t i) {
        // Child numbers may leave gaps. An optional uses child 1 only, so slot 0 stays null.
        if (i >= kids.size()) kids.resize(i + 1);
        if (!kids[i]) kids[i] = std::make_unique<ENode>();
        return *kids[i];
    }
};

// Walks the record once and appends each value to the node of its position, then writes the nodes
// out as columns. Two samples with numbers 1 and 2 and data {5, 6} and {7} give the numbers 1, 2,
// the data lengths 2, 1 and the bytes 5, 6, 7.
struct Encoder {
    ENode root;
    std::vector<ENode*> order;

    // Has to run before the children of the same value are visited. The decoder needs the lengths
    // or variants of a node before it can know how many values its children hold, so the parent's
    // column must come first.
    void arrive(ENode& n, Col c) {
        if (n.col != Col::None) return;
        n.col = c;
        order.push_back(&n);
    }

    template <class T>
    void put(ENode& n, const T& v) {
        // Bool and the 8-bit types are integral too, so their branches have to stand before the
        // general integer branch.
        if constexpr (std::is_same_v<T, bool>) {
            arrive(n, Col::Bool);
            n.small.push_back(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
            arrive(n, std::is_same_v<T, std::uint8_t> ? Col::U8 : Col::I8);
            n.small.push_back(static_cast<std::uint8_t>(v));
        } else if constexpr (std::is_integral_v<T>) {
            arrive(n, int_col<T>());
            // Going through the unsigned type of the same width keeps just the value's own bits:
            // an int16 of -1 is stored as 65535, not as 64 set bits.
            n.wide.push_back(static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(v)));
        } else if constexpr (std::is_same_v<T, std::string>) {
            arrive(n, Col::String);
            n.wide.push_back(v.size());
            n.small.insert(n.small.end(), v.begin(), v.end());
        } else if constexpr (is_vector<T>::value) {
            arrive(n, Col::Lengths);
            n.wide.push_back(v.size());
            // An empty vector does not touch its element node. If every vector at this position is
            // empty, the elements have no column at all, and the decoder skips them by the same
            // rule.
            if (v.empty()) return;
            ENode& e = n.kid(0);
            // Byte vectors are appended in one go, with the same outcome as putting the bytes one
            // by one.
            if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
                arrive(e, Col::U8);
                e.small.insert(e.small.end(), v.begin(), v.end());
            } else {
                for (const auto& x : v) put(e, x);
            }
        } else if constexpr (is_optional<T>::value) {
            arrive(n, Col::Variant);
            n.small.push_back(v ? 1 : 0);
            if (v) put(n.kid(1), *v);
        } else if constexpr (is_array<T>::value) {
            // Each array position has its own node and column. The array's length is part of the
            // type, so nothing is stored for it.
            for (std::size_t i = 0; i < v.size(); ++i) put(n.kid(i), v[i]);
        } else if constexpr (is_variant<T>::value) {
            arrive(n, Col::Variant);
            n.small.push_back(static_cast<std::uint8_t>(v.index()));
            // Each alternative has its own child node, so values of different alternatives never
            // share a column.
            std::visit([&](const auto& alt) { put(n.kid(v.index()), alt); }, v);
        } else if constexpr (std::is_same_v<T, BspChild>) {
            arrive(n, Col::Variant);
            const auto kind = static_cast<std::uint8_t>(v.kind);
            n.small.push_back(kind);
            // The index goes into a separate column for each kind. A None child has no index
            // stored, and the decoder gives it 0.
            if (v.kind != BspChild::Kind::None) put(n.kid(kind), v.index);
        } else if constexpr (std::is_same_v<T, loader::dram::Dram>) {
            std::size_t i = 0;
            dram_fields(v, [&](const auto& f) { put(n.kid(i++), f); });
        } else {
            static_assert(util::Record<T>, "no encoding for this type");
            std::size_t i = 0;
            // Fields are told apart by position; their names are not stored. Moving, adding or
            // removing one changes the encoding, and with it the map's hash.
            T::for_each_field(v, [&](const char*, const auto& f) { put(n.kid(i++), f); });
        }
    }

    template <class T>
    static void write_ints(const ENode& n, std::vector<std::uint8_t>& out) {
        std::vector<T> values(n.wide.size());
        // Brings the stored bits back to the real type, so that 65535 in an int16 column is handed
        // to the column writer as -1.
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<T>(n.wide[i]);
        compact::write_int_column<T>(values, out);
    }

    std::vector<std::uint8_t> finish() const {
        std::vector<std::uint8_t> out;
        // No column kind, count or node number is written. The decoder works these out from the
        // types and from the columns it has already read.
        for (const ENode* n : order) {
            switch (n->col) {
                case Col::U8:
                case Col::Variant: compact::write_byte_column(n->small, out); break;
                case Col::I8: compact::write_byte_column(n->small, out, true); break;
                case Col::Bool: compact::write_bit_column(n->small, out); break;
                case Col::U16: write_ints<std::uint16_t>(*n, out); break;
                case Col::I16: write_ints<std::int16_t>(*n, out); break;
                case Col::U32: write_ints<std::uint32_t>(*n, out); break;
                case Col::I32: write_ints<std::int32_t>(*n, out); break;
                case Col::U64: compact::write_int_column<std::uint64_t>(n->wide, out); break;
                case Col::Lengths: compact::write_length_column(n->wide, out); break;
                case Col::String:
                    // First all lengths, then all text joined without separators: "ab" and "c"
                    // give the lengths 2, 1 and the bytes "abc".
                    compact::write_length_column(n->wide, out);
                    out.insert(out.end(), n->small.begin(), n->small.end());
                    break;
                // No node in `order` has this kind, since arrive is called with real kinds only.
                case Col::None: break;
            }
        }
        return out;
    }
};

// ---- Decoding ----

// A decoded sequence reserves at most this many bytes of elements ahead of reading them.
constexpr std::size_t RESERVE_BYTES = 1 << 20;

// The decoder's side of a node: the whole column is read at the first visit, and values are then
// handed out one at a time. How many values to read is settled by the parent before the column is
// touched.
struct DNode {
    bool loaded = false;
    std::uint64_t count = 0;          // values that pass this node over the whole record
    std::vector<std::uint8_t> small;  // byte-wide values; the bytes of strings
    std::vector<std::uint64_t> wide;  // wider values; lengths
    // Two cursors: the next entry to hand out, and for strings the next byte of the joined text.
    std::size_t next = 0, next_byte = 0;
    std::uint64_t total = 0;                 // sequences: the sum of their lengths
    // Only filled for Variant columns, where each tally becomes the value count of the matching
    // child. BspChild uses all three slots; a type with more alternatives would need a larger
    // array.
    std::array<std::uint64_t, 3> variants{};  // occurrences of each variant
    std::vector<std::unique_ptr<DNode>> kids;

    // The count matters only when the node is created. Later visits pass the same number, because
    // a parent's total and tallies are final once its column is loaded.
    DNode& kid(std::size_t i, std::uint64_t kid_count) {
        if (i >= kids.size()) kids.resize(i + 1);
        if (!kids[i]) {
            kids[i] = std::make_unique<DNode>();
            kids[i]->count = kid_count;
        }
        return *kids[i];
    }
};

// Repeats the encoder's walk over an empty map. Every column comes from the one cursor `in`, so
// the nodes have to be first visited in the order in which they arrived in the encoder. A failure
// is not returned from each step: `failed` stays set, further calls of get do nothing, and
// decode_record looks at it once at the end.
struct Decoder {
    compact::Cursor in;
    bool failed = false;
    DNode root;
    std::uint64_t unspent;  // bytes of decoded values the record may still claim

    // A record holds exactly one map, so the root's count is 1, and all other counts follow from
    // it.
    Decoder(util::Bytes bytes, std::uint64_t memory_limit) : in(bytes), unspent(memory_limit) { root.count = 1; }

    // Columns pack up to eight values to a byte, so a short input can claim a great many values;
    // the claims are charged before anything is allocated for them.
    bool spend(std::uint64_t bytes) {
        // Comparing before subtracting keeps the budget from wrapping below zero. After an earlier
        // failure the answer is false even if the bytes would fit.
        if (bytes > unspent) failed = true;
        else unspent -= bytes;
        return !failed;
    }

    template <class T>
    bool load_ints(DNode& n) {
        std::vector<T> values;
        if (!compact::read_int_column(in, n.count, values)) return false;
        n.wide.resize(values.size());
        // Stored as the same bit patterns that the encoder keeps, so get can cast each one back to
        // its type.
        for (std::size_t i = 0; i < values.size(); ++i) n.wide[i] = static_cast<std::make_unsigned_t<T>>(values[i]);
        return true;
    }

    // Reads a node's column at its first visit.
    void load(DNode& n, Col col, std::uint8_t max_variant = 0) {
        if (n.loaded || failed) return;
        n.loaded = true;
        // Wide columns are held as 64-bit values whatever their type, and are charged that way:
        // 1000 bools cost 1000 bytes, 1000 uint16 values 8000. Strings belong here for their
        // lengths.
        const bool wide = col != Col::U8 && col != Col::I8 && col != Col::Bool && col != Col::Variant;
        if (!spend(n.count * (wide ? sizeof(std::uint64_t) : 1))) return;
        bool ok = true;
        switch (col) {
            case Col::U8:
            case Col::I8: ok = compact::read_byte_column(in, n.count, n.small); break;
            case Col::Bool: ok = compact::read_bit_column(in, n.count, n.small); break;
            case Col::U16: ok = load_ints<std::uint16_t>(n); break;
            case Col::I16: ok = load_ints<std::int16_t>(n); break;
            case Col::U32: ok = load_ints<std::uint32_t>(n); break;
            case Col::I32: ok = load_ints<std::int32_t>(n); break;
            case Col::U64: ok = compact::read_int_column(in, n.count, n.wide); break;
            case Col::Lengths: ok = compact::read_length_column(in, n.count, n.wide, n.total); break;
            case Col::String: {
                ok = compact::read_length_column(in, n.count, n.wide, n.total);
                const std::uint8_t* p = ok ? in.take(n.total) : nullptr;
                // The joined text is checked as a whole. Together with the test of each string's
                // start below, this also means that no string ends inside a character, since the
                // next one would then begin there.
                ok = p && util::valid_utf8(std::span(p, static_cast<std::size_t>(n.total)));
                if (ok) n.small.assign(p, p + n.total);
                // Each string must be UTF-8 on its own: none may begin inside a character.
                for (std::size_t i = 0, at = 0; ok && i < n.wide.size(); at += n.wide[i], ++i) {
                    // A byte of the form 10xxxxxx continues a UTF-8 character. If the bytes C3 A9
                    // of one character were split over two strings, the joined text would be
                    // valid, but the second string would start with A9 and is refused. Empty
                    // strings have no first byte to test.
                    if (n.wide[i] > 0 && (n.small[at] & 0xC0) == 0x80) ok = false;
                }
                break;
            }
            case Col::Variant:
                ok = compact::read_byte_column(in, n.count, n.small);
                for (std::uint8_t v : n.small) {
                    // The limit keeps the tally inside its array, and keeps get from being handed
                    // a variant that the type does not have.
                    if (v > max_variant) ok = false;
                    else ++n.variants[v];
                }
                break;
            case Col::None: break;
        }
        if (!ok) failed = true;
    }

    std::uint8_t next_small(DNode& n) {
        if (n.next >= n.small.size()) {
            failed = true;
            return 0;
        }
        return n.small[n.next++];
    }
    std::uint64_t next_wide(DNode& n) {
        if (n.next >= n.wide.size()) {
            failed = true;
            return 0;
        }
        return n.wide[n.next++];
    }

    // Fills `v`, which starts out as a default value, from the node's column.
    template <class T>
    void get(DNode& n, T& v) {
        // The branches mirror those of Encoder::put one for one. A type added to one needs its
        // match in the other, with the same child numbers and the same order of visits.
        if (failed) return;
        if constexpr (std::is_same_v<T, bool>) {
            load(n, Col::Bool);
            v = next_small(n) != 0;
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int8_t>) {
            // Signed bytes are loaded as U8 too, since load reads both kinds in the same way; the
            // cast below restores the sign.
            load(n, Col::U8);
            v = static_cast<T>(next_small(n));
        } else if constexpr (std::is_integral_v<T>) {
            load(n, int_col<T>());
            v = static_cast<T>(next_wide(n));
        } else if constexpr (std::is_same_v<T, std::string>) {
            load(n, Col::String);
            std::uint64_t len = next_wide(n);
            // The length is compared with what is left of the text, because adding it to next_byte
            // first could overflow. The characters are charged here as well, since they are copied
            // into the string.
            if (failed || len > n.small.size() - n.next_byte || !spend(len)) {
                failed = true;
                return;
            }
            v.assign(reinterpret_cast<const char*>(n.small.data() + n.next_byte), static_cast<std::size_t>(len));
            n.next_byte += static_cast<std::size_t>(len);
        } else if constexpr (is_vector<T>::value) {
            using E = typename T::value_type;
            load(n, Col::Lengths);
            std::uint64_t len = next_wide(n);
            // Leaves before the element node is visited, just as the encoder does. Loading it here
            // would read a column too early or one that was never written.
            if (failed || len == 0) return;
            static_assert(sizeof(E) < 4096, "lengths times element sizes must stay within 64 bits");
            // Charges the elements' own size on top of the column's cost: ten uint32 values cost
            // 40 bytes here. Vectors and strings nested in the elements are charged when they are
            // reached.
            if (!spend(len * sizeof(E))) return;
            // All vectors at this position share one element column, so its count is the sum of
            // their lengths: lengths 2, 0 and 1 make 3 elements.
            DNode& e = n.kid(0, n.total);
            if constexpr (std::is_same_v<E, std::uint8_t>) {
                load(e, Col::U8);
                if (failed || len > e.small.size() - e.next) {
                    failed = true;
                    return;
                }
                v.assign(e.small.begin() + static_cast<std::ptrdiff_t>(e.next),
                         e.small.begin() + static_cast<std::ptrdiff_t>(e.next + len));
                e.next += static_cast<std::size_t>(len);
            } else {
                // For 4-byte elements at most 262145 are reserved. A longer vector grows as its
                // elements are decoded, so a false length cannot claim all of its memory at once.
                v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(len, RESERVE_BYTES / sizeof(E) + 1)));
                for (std::uint64_t i = 0; i < len && !failed; ++i) {
                    v.emplace_back();
                    get(e, v.back());
                }
            }
        } else if constexpr (is_optional<T>::value) {
            load(n, Col::Variant, 1);
            std::uint8_t which = next_small(n);
            if (failed || which == 0) return;  // values start out empty
            // The child holds values only for the optionals that are present: of five with three
            // set, its count is 3.
            v.emplace();
            get(n.kid(1, n.variants[1]), *v);
        } else if constexpr (is_array<T>::value) {
            // Each array has every position once, so each child has as many values as the array's
            // node.
            for (std::size_t i = 0; i < v.size(); ++i) get(n.kid(i, n.count), v[i]);
        } else if constexpr (is_variant<T>::value) {
            load(n, Col::Variant, static_cast<std::uint8_t>(std::variant_size_v<T> - 1));
            std::uint8_t which = next_small(n);
            if (failed) return;
            // The alternative must exist before it can be filled, and making it first gives get
            // the default value that it expects.
            emplace_variant(v, which);
            std::visit([&](auto& alt) { get(n.kid(which, n.variants[which]), alt); }, v);
        } else if constexpr (std::is_same_v<T, BspChild>) {
            load(n, Col::Variant, 2);
            std::uint8_t which = next_small(n);
            // The kinds are stored by number, so None has to be 0 and the two others 1 and 2, in
            // step with the limit passed to load above.
            v = BspChild{static_cast<BspChild::Kind>(which), 0};
            if (!failed && which != 0) get(n.kid(which, n.variants[which]), v.index);
        } else if constexpr (std::is_same_v<T, loader::dram::Dram>) {
            std::size_t i = 0;
            // Every Dram has each field once, so the node's count passes to the children
            // unchanged.
            dram_fields(v, [&](auto& f) { get(n.kid(i++, n.count), f); });
        } else {
            static_assert(util::Record<T>, "no decoding for this type");
            std::size_t i = 0;
            T::for_each_field(v, [&](const char*, auto& f) { get(n.kid(i++, n.count), f); });
        }
    }

    template <class V, std::size_t I = 0>
    static void emplace_variant(V& v, std::size_t which) {
        // A variant's alternative must be named at compile time, while `which` is known only at
        // run time. The recursion tries the alternatives one after another, and an index past the
        // last leaves the variant as it was.
        if constexpr (I < std::variant_size_v<V>) {
            if (which == I) v.template emplace<I>();
            else emplace_variant<V, I + 1>(v, which);
        }
    }
};

// A decoded map carries what other players sent: the structures that code indexes into are
// checked like a level freshly read from a disc.
util::Result<void> check_decoded(const Map& map) {
    TRY(loader::level::validate(map.level));
    for (std::uint32_t slot : map.dram.pointer_slots) {
        // A slot marks an aligned 4-byte word that must lie wholly inside the payload: with 100
        // bytes, slot 96 is the last one allowed. The sum is made in 64 bits, because 0xFFFFFFFC +
        // 4 would wrap to 0 in 32.
        if (slot % 4 != 0 || std::uint64_t{slot} + 4 > map.dram.payload.size()) {
            return util::fail("pointer slot {:#x} is outside the payload", slot);
        }
    }
    for (const VramImage& image : map.vram_images) {
        // A texel takes two bytes, so a 16x8 image needs 256. The sign tests come first, since a
        // negative side would turn into a huge number in the cast.
        if (image.w < 0 || image.h < 0 || image.pixels.size() != 2 * std::uint64_t(image.w) * std::uint64_t(image.h)) {
            return util::fail("VRAM image {}x{} does not hold {} bytes of texels", image.w, image.h, image.pixels.size());
        }
    }
    return {};
}

}  // namespace

util::Result<std::vector<std::uint8_t>> encode_record(const Map& map) {
    Encoder e;
    e.put(e.root, map);
    return e.finish();
}

util::Result<Map> decode_record(util::Bytes bytes, std::uint64_t memory_limit) {
    auto d = std::make_unique<Decoder>(bytes, memory_limit);
    Map map;
    d->get(d->root, map);
    // The only place where the decoder's failure is turned into an error; a half-filled map never
    // leaves this function. Bytes left over after the walk are damage too.
    if (d->failed || !d->in.at_end()) return util::fail("the track data is damaged");
    TRY(check_decoded(map));
    // The set is not part of the encoding, so it is rebuilt from the pointer slots, after
    // check_decoded has found them all inside the payload.
    map.dram.build_slot_set();
    return map;
}

util::Result<MapHash> hash(const Map& map) {
    // The hash covers the bare record, without the file header or the compression, so neither
    // affects it. The name is a field of the record like the others, so renaming a map changes its
    // hash.
    auto bytes = TRY(encode_record(map));
    return util::fnv1a64(bytes);
}

}  // namespace map
