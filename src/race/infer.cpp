/*
 * Turns the bytes of a safetensors file into a `Policy`, or into an error text at the first thing
 * that does not fit. `from_safetensors` checks the sizes, parses the header into a flat node list
 * through the recursive `parse_value`, then follows the actor layers from 0 up. For each one it
 * looks up the tensors by name with `member`, and `read_tensor` checks type, shape and byte range
 * before copying the floats out. The width each layer gives is carried on as the width the next
 * must take. The nodes refer to each other by index and to their text by offset, because both
 * stores may move as they grow.
 */
#include "race/infer.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include "fmt/format.h"
#include "util/decimal.hpp"
#include "util/json.hpp"
#include "util/unicode.hpp"

namespace race::infer {

namespace {

using util::fail;

// Reports the reader's present position, so it has to be called before the reader moves past the
// offending byte.
std::unexpected<std::string> at(const Reader& r, std::string_view message) {
    return util::fail("{} at byte {}", message, r.pos);
}

void skip_space(Reader& r) { r.pos = util::json::skip_white_space(r.text, r.pos); }

// Gives back an index rather than a reference, which a later push could leave dangling.
std::uint32_t push(Reader& r, JsonNode node) {
    r.doc->nodes.push_back(node);
    return static_cast<std::uint32_t>(r.doc->nodes.size() - 1);
}

// A fault of the shared value reader in this reader's words.
std::unexpected<std::string> fault(const util::json::Error& e) {
    using util::json::Fault;
    switch (e.fault) {
    case Fault::End: return util::fail_text("a string runs past the end");
    // The position this reader gives is the byte after the escape letter.
    case Fault::BadEscape: return util::fail("a bad escape at byte {}", e.at + 1);
    case Fault::BadUnicodeEscape: return util::fail("a bad \\u escape at byte {}", e.at);
    case Fault::BadNumber: return util::fail("a bad number at byte {}", e.at);
    case Fault::ControlCharacter:
    case Fault::LoneLeadingSurrogate:
    case Fault::LoneTrailingSurrogate: break;  // not faults of the lenient dialect
    }
    // Reaching this is undefined behaviour, so a new kind of fault needs its own case above.
    std::unreachable();
}

}  // namespace

// For the 7 bytes of "[1,2,3]" this reserves 5 nodes, and 4 are used. The reader keeps a pointer
// to the document, which must outlive it.
Reader::Reader(std::string_view t, JsonDocument& d) : text(t), doc(&d) {
    // At most one value per two bytes of text, plus the top-level one.
    d.nodes.reserve(t.size() / 2 + 2);
}

// Walks the chain of alternating keys and values: a key's `next` is its value, and the value's
// `next` is the following key. When a key occurs twice, the first one wins. The range test also
// turns away NONE, so the result of a failed lookup can be passed in as `object`.
std::uint32_t JsonDocument::member(std::uint32_t object, std::string_view key) const {
    if (object >= nodes.size() || nodes[object].kind != JsonKind::Object) return JsonNode::NONE;
    // An empty object still has `first` at 0, which is the index of a real node, so the count has
    // to be asked first.
    std::uint32_t k = nodes[object].count ? nodes[object].first : JsonNode::NONE;
    while (k != JsonNode::NONE) {
        const std::uint32_t v = nodes[k].next;
        if (string(nodes[k]) == key) return v;
        k = nodes[v].next;
    }
    return JsonNode::NONE;
}

util::Result<std::string> parse_string(Reader& r) {
    // Also catches object keys that are not strings: {1:2} gives "expected a string at byte 1".
    if (r.pos >= r.text.size() || r.text[r.pos] != '"') return at(r, "expected a string");
    auto s = util::json::read_string(r.text, r.pos, util::json::Dialect::Lenient);
    if (!s) return fault(s.error());
    return std::move(*s);
}

// Recursive descent. White space before the value is skipped, but what follows it is left to the
// caller. On an error the document may hold half-linked nodes, so it is usable only after success.
util::Result<std::uint32_t> parse_value(Reader& r, std::uint32_t depth) {
    // The depth limit bounds the recursion, and with it the stack a header can use. The top value
    // is at depth 0, so depth 32 still passes and 33 fails.
    if (depth > MAX_DEPTH) return at(r, "nested too deep");
    skip_space(r);
    if (r.pos >= r.text.size()) return at(r, "expected a value");
    const char c = r.text[r.pos];
    if (c == '"') {
        std::string s = TRY(parse_string(r));
        // The text is appended to the shared store and the node keeps its place there. If the
        // store holds only "dtype", a following "F32" gets `first` 5 and `count` 3.
        JsonNode n{.kind = JsonKind::String,
                   .first = static_cast<std::uint32_t>(r.doc->strings.size()),
                   .count = static_cast<std::uint32_t>(s.size())};
        r.doc->strings += s;
        return push(r, n);
    }
    if (c == '[') {
        ++r.pos;
        // The array takes its index before its elements do, so the top-level value ends up as node
        // 0.
        const std::uint32_t self = push(r, JsonNode{.kind = JsonKind::Array});
        skip_space(r);
        // The empty array is handled apart because the loop below demands a value each time round.
        // That is also why "[1,]" fails with "expected a value".
        if (r.pos < r.text.size() && r.text[r.pos] == ']') {
            ++r.pos;
            return self;
        }
        std::uint32_t last = JsonNode::NONE;
        for (;;) {
            const std::uint32_t v = TRY(parse_value(r, depth + 1));
            // Taken only after the element is parsed: the recursion pushes nodes, and a reference
            // held across it could dangle if the list grew.
            auto& nodes = r.doc->nodes;
            // For [5,6] the array is node 0 and the elements are 1 and 2: `first` becomes 1, node
            // 1 links to 2, and node 2 keeps NONE as the end of the chain.
            if (last == JsonNode::NONE)
                nodes[self].first = v;
            else
                nodes[last].next = v;
            last = v;
            ++nodes[self].count;
            skip_space(r);
            if (r.pos >= r.text.size()) return at(r, "expected ',' or ']'");
            const char d = r.text[r.pos];
            if (d == ']') {
                ++r.pos;
                return self;
            }
            if (d != ',') return at(r, "expected ',' or ']'");
            ++r.pos;
        }
    }
    if (c == '{') {
        ++r.pos;
        const std::uint32_t self = push(r, JsonNode{.kind = JsonKind::Object});
        skip_space(r);
        if (r.pos < r.text.size() && r.text[r.pos] == '}') {
            ++r.pos;
            return self;
        }
        std::uint32_t last = JsonNode::NONE;
        for (;;) {
            skip_space(r);
            std::string key = TRY(parse_string(r));
            // The key's node and text are stored before its value is parsed. For {"a":1,"b":2} the
            // object is node 0 and the chain runs 1, 2, 3, 4 as key, value, key, value.
            const std::uint32_t k = push(r, JsonNode{.kind = JsonKind::String,
                                                     .first = static_cast<std::uint32_t>(r.doc->strings.size()),
                                                     .count = static_cast<std::uint32_t>(key.size())});
            r.doc->strings += key;
            skip_space(r);
            if (r.pos >= r.text.size() || r.text[r.pos] != ':') return at(r, "expected ':'");
            ++r.pos;
            const std::uint32_t v = TRY(parse_value(r, depth + 1));
            auto& nodes = r.doc->nodes;
            if (last == JsonNode::NONE)
                nodes[self].first = k;
            else
                nodes[last].next = k;
            nodes[k].next = v;
            last = v;
            // Counts members, not nodes: two members make a count of 2 and a chain of four.
            ++nodes[self].count;
            skip_space(r);
            if (r.pos >= r.text.size()) return at(r, "expected ',' or '}'");
            const char d = r.text[r.pos];
            if (d == '}') {
                ++r.pos;
                return self;
            }
            if (d != ',') return at(r, "expected ',' or '}'");
            ++r.pos;
        }
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        const auto n = util::json::read_number(r.text, r.pos, util::json::Dialect::Lenient);
        if (!n) return fault(n.error());
        return push(r, JsonNode{.kind = JsonKind::Number, .number = util::read_decimal<double>(n->text).value_or(0.0)});
    }
    for (const std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
        // `substr` stops at the end of the text, so a cut-off word simply compares unequal. Only
        // the word's own length is compared: in "trueish" the reader stops at the "i", which the
        // caller then rejects. The three words become the same kind of node, and which one it was
        // is not kept.
        if (r.text.substr(r.pos, word.size()) == word) {
            r.pos += word.size();
            return push(r, JsonNode{.kind = JsonKind::Literal});
        }
    }
    return at(r, "expected a value");
}

namespace {

// A JSON number that names a size: not negative, whole and below 2^64.
std::optional<std::uint64_t> whole(const JsonNode& n) {
    if (n.kind != JsonKind::Number) return std::nullopt;
    const double v = n.number;
    // Written as a negated comparison so that NaN fails too. The upper bound is 2^64 and must be
    // tested before the cast, because converting a double outside the target's range is undefined.
    if (!(v >= 0.0) || v >= 18446744073709551616.0 || std::floor(v) != v) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// An array of whole numbers; nullopt for anything else.
std::optional<std::vector<std::uint64_t>> whole_array(const JsonDocument& doc, std::uint32_t index) {
    // The NONE test must come before the node is indexed. It lets callers pass the result of
    // `member` straight in, so a missing key and a wrong type both give nullopt.
    if (index == JsonNode::NONE || doc.nodes[index].kind != JsonKind::Array) return std::nullopt;
    std::vector<std::uint64_t> out;
    for (std::uint32_t i = doc.nodes[index].count ? doc.nodes[index].first : JsonNode::NONE; i != JsonNode::NONE;
         i = doc.nodes[i].next) {
        const auto w = whole(doc.nodes[i]);
        if (!w) return std::nullopt;
        out.push_back(*w);
    }
    return out;
}

// A text as a debugging view shows it: quoted, with quotes, backslashes and control characters
// escaped.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        // Compared as unsigned, since bytes of 0x80 and up may be negative as `char` and would
        // pass for control characters. This way UTF-8 text goes through unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", u);
        } else {
            out.push_back(c);
        }
    }
    return out + "\"";
}

std::string shape_text(const std::vector<std::uint64_t>& s) { return fmt::format("[{}]", fmt::join(s, ", ")); }

// Borrows the document and the bytes, so both must outlive it. `data` starts right after the JSON
// text, and the tensors' `data_offsets` count from there.
struct Header {
    const JsonDocument& doc;
    std::uint32_t root;
    std::span<const std::uint8_t> data;
};

// Copies out one tensor after checking that it is F32, has exactly the given shape, and that its
// byte range matches that shape. The caller names the shape, so a file cannot make this return a
// vector of another size.
util::Result<std::vector<float>> read_tensor(const Header& h, const std::string& name,
                                             const std::vector<std::uint64_t>& shape) {
    const JsonDocument& doc = h.doc;
    const std::uint32_t t = doc.member(h.root, name);
    if (t == JsonNode::NONE) return fail("no {} in the file", name);
    const bool object = doc.nodes[t].kind == JsonKind::Object;
    // A missing entry, a non-object and a dtype that is not a string all end in the same "None"
    // message.
    const std::uint32_t dtype = object ? doc.member(t, "dtype") : JsonNode::NONE;
    if (dtype == JsonNode::NONE || doc.nodes[dtype].kind != JsonKind::String)
        return fail("{} is None, not F32", name);
    if (doc.string(doc.nodes[dtype]) != "F32")
        return fail("{} is Some({}), not F32", name, quoted(doc.string(doc.nodes[dtype])));
    const auto found = whole_array(doc, doc.member(t, "shape"));
    if (!found) return fail("{} is None, not {}", name, shape_text(shape));
    if (*found != shape) return fail("{} is Some({}), not {}", name, shape_text(*found), shape_text(shape));
    const auto offsets = whole_array(doc, doc.member(t, "data_offsets"));
    std::uint64_t elements = 1;
    bool overflow = false;
    // The byte count follows from the shape: 64 x 51 gives 3264 elements and 13056 bytes, and the
    // offsets must span exactly that. Each product is checked, since a wrapped one could match a
    // small range.
    for (const std::uint64_t d : shape) overflow |= __builtin_mul_overflow(elements, d, &elements);
    std::uint64_t bytes = 0;
    overflow |= __builtin_mul_overflow(elements, std::uint64_t{4}, &bytes);
    // The order matters: the size is tested before the elements are read, and begin <= end before
    // the subtraction, which would otherwise wrap.
    if (overflow || !offsets || offsets->size() != 2 || (*offsets)[0] > (*offsets)[1] ||
        (*offsets)[1] - (*offsets)[0] != bytes || (*offsets)[1] > h.data.size())
        return fail("{}'s data offsets are wrong", name);
    // Allocated only now, when the byte count is known to fit inside the data.
    std::vector<float> values(static_cast<std::size_t>(elements));
    const std::uint8_t* p = h.data.data() + (*offsets)[0];
    for (std::size_t i = 0; i < values.size(); ++i, p += 4) {
        // Put together byte by byte, so the result does not depend on the machine's byte order or
        // on alignment. The bytes 00 00 80 3F give 0x3F800000, which is 1.0.
        const std::uint32_t bits = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                   std::uint32_t{p[3]} << 24;
        std::memcpy(&values[i], &bits, 4);
    }
    return values;
}

}  // namespace

util::Result<Policy> from_safetensors(std::span<const std::uint8_t> bytes) {
    // Also what keeps the `bytes.size() - 8` below from wrapping.
    if (bytes.size() < 8) return fail("not a safetensors file: too short");
    if (bytes.size() > MAX_FILE_BYTES)
        return fail("implausible policy: the file holds {} bytes, at most {}", bytes.size(), MAX_FILE_BYTES);
    std::uint64_t length = 0;
    // Goes from the highest byte down, as the length is little-endian: 10 01 followed by six zeros
    // gives 0x0110 = 272.
    for (int i = 7; i >= 0; --i) length = length << 8 | bytes[static_cast<std::size_t>(i)];
    // Compared with what is left after the prefix; adding 8 to a huge length instead could wrap
    // and pass.
    if (length > bytes.size() - 8) return fail("not a safetensors file: its header runs past the end");
    if (length > MAX_HEADER_BYTES)
        return fail("implausible policy: a header of {} bytes, at most {}", length, MAX_HEADER_BYTES);
    const auto header_bytes = bytes.subspan(8, static_cast<std::size_t>(length));
    if (!util::valid_utf8(header_bytes)) return fail("not a safetensors file: its header is not UTF-8");
    const std::string_view text(reinterpret_cast<const char*>(header_bytes.data()), header_bytes.size());

    JsonDocument doc;
    Reader reader(text, doc);
    const auto root = parse_value(reader, 0);
    if (!root) return fail("the safetensors header: {}", root.error());
    // Trailing white space is allowed, as safetensors headers may be padded with spaces; anything
    // else after the value is an error.
    skip_space(reader);
    if (reader.pos < text.size())
        return fail("the safetensors header: something after the end, at byte {}", reader.pos);

    const Header h{doc, *root, bytes.subspan(8 + static_cast<std::size_t>(length))};
    Policy policy;
    // The width the next layer must take: the observations at first, then the outputs of the layer
    // just read.
    std::uint64_t expected = OBSERVATIONS;
    std::uint64_t weights = 0;
    for (std::size_t k = 0;; ++k) {
        const std::string name = fmt::format("actor.l{}.weight", k);
        const std::uint32_t t = doc.member(*root, name);
        // The first missing number ends the brain, so a layer 2 without a layer 1 is not looked
        // at. A header that is not an object also ends here, with no layers.
        if (t == JsonNode::NONE) break;
        // Tested only once a further layer is found, so exactly MAX_LAYERS layers pass and one
        // more fails.
        if (k == MAX_LAYERS) return fail("implausible policy: more than {} layers", MAX_LAYERS);
        // The row count is not known beforehand, so the shape is read here first and then handed
        // to `read_tensor` as the one to expect.
        const auto shape = doc.nodes[t].kind == JsonKind::Object ? whole_array(doc, doc.member(t, "shape"))
                                                                  : std::nullopt;
        if (!shape || shape->size() != 2) return fail("{} is not a matrix", name);
        const std::uint64_t rows = (*shape)[0];
        const std::uint64_t cols = (*shape)[1];
        if (cols != expected) {
            if (k == 0)
                return fail("the policy sees {} numbers, the race gives {}: trained on another observation", cols,
                            OBSERVATIONS);
            return fail("{} takes {} inputs, the layer before gives {}", name, cols, expected);
        }
        if (rows > MAX_WIDTH) return fail("implausible policy: {} has {} rows, at most {}", name, rows, MAX_WIDTH);
        // cols is at most MAX_WIDTH too (it is the layer before's rows, or 51), so this cannot wrap.
        weights += rows * cols;
        // The total is checked before this layer's floats are allocated. Biases are not counted.
        if (weights > MAX_WEIGHTS) return fail("implausible policy: more than {} weights", MAX_WEIGHTS);
        Layer layer;
        layer.weights = TRY(read_tensor(h, name, {rows, cols}));
        // The bias must have one value per row, which is what makes `outputs()` agree with the
        // weight matrix.
        layer.bias = TRY(read_tensor(h, fmt::format("actor.l{}.bias", k), {rows}));
        layer.inputs = cols;
        expected = layer.bias.size();
        policy.layers.push_back(std::move(layer));
    }
    // Must come before `back()`, which is undefined on an empty vector.
    if (policy.layers.empty()) return fail("no actor.l0.weight in the file");
    if (policy.layers.back().outputs() != LOGITS)
        return fail("the policy gives {} logits, the race's heads take {}", policy.layers.back().outputs(), LOGITS);
    return policy;
}

}  // namespace race::infer
