#pragma once
// Bot brains on disk: the safetensors file (a little-endian header length, a JSON table of tensors,
// then the tensors' bytes), our own JSON reader for its header (its values read by `util::json` in
// the lenient dialect brain files are written in), and the `Policy` the file becomes. Brain files come from players, so every size is checked against the caps below before
// anything is allocated from it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace race::infer {

// Caps on a brain file. Real brains are well under a megabyte; these leave room for far larger
// ones while keeping a hostile file from asking for gigabytes.
inline constexpr std::uint64_t MAX_FILE_BYTES = 64ull << 20;
inline constexpr std::uint64_t MAX_HEADER_BYTES = 16ull << 20;
inline constexpr std::size_t MAX_LAYERS = 16;
inline constexpr std::uint64_t MAX_WIDTH = 4096;
inline constexpr std::uint64_t MAX_WEIGHTS = 4'194'304;
// JSON nesting the header reader follows before it gives up.
inline constexpr std::uint32_t MAX_DEPTH = 32;

// The numbers a brain sees and the logits its four heads take.
inline constexpr std::uint64_t OBSERVATIONS = 51;
inline constexpr std::uint64_t LOGITS = 17;

// One fully connected layer: `weights` is outputs x inputs, row-major (row r is output r).
struct Layer {
    std::vector<float> weights;
    std::vector<float> bias;
    std::uint64_t inputs = 0;
    std::size_t outputs() const { return bias.size(); }
};

// A brain: layers in order, the first taking OBSERVATIONS inputs, the last giving LOGITS outputs,
// each taking as many inputs as the one before gives.
struct Policy {
    std::vector<Layer> layers;
};

// ---- the header's JSON ----

enum class JsonKind : std::uint8_t { Object, Array, String, Number, Literal };

// A parsed value in a document's node list. Arrays and objects link their children through
// `next` (an object's children alternate key string, value); strings point into the document's
// text store.
struct JsonNode {
    JsonKind kind = JsonKind::Literal;
    std::uint32_t first = 0;  // array/object: the first child; string: offset into `strings`
    std::uint32_t count = 0;  // array: elements; object: members; string: length in bytes
    std::uint32_t next = NONE;
    double number = 0.0;
    static constexpr std::uint32_t NONE = 0xFFFFFFFFu;
};

struct JsonDocument {
    std::vector<JsonNode> nodes;
    std::string strings;
    std::string_view string(const JsonNode& n) const { return std::string_view(strings).substr(n.first, n.count); }
    // The value of the first member named `key` of an object node; NONE when absent or `object`
    // is not an object.
    std::uint32_t member(std::uint32_t object, std::string_view key) const;
};

// The header text and how far it has been read. Values land in `doc`, whose node list is reserved
// up front from the text's length (every value takes at least one byte of text), so the reader
// allocates once, in proportion to the header.
struct Reader {
    std::string_view text;
    std::size_t pos = 0;
    JsonDocument* doc = nullptr;
    explicit Reader(std::string_view t, JsonDocument& d);
};

// One value at nesting `depth`; the index of its node. Errors are "{message} at byte {position}",
// except "a string runs past the end".
util::Result<std::uint32_t> parse_value(Reader& reader, std::uint32_t depth);
// One string (the reader at its opening quote), unescaped.
util::Result<std::string> parse_string(Reader& reader);

// A whole safetensors file as a brain.
util::Result<Policy> from_safetensors(std::span<const std::uint8_t> bytes);

}  // namespace race::infer
