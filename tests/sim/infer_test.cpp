// The brain file reader: its JSON reader (each fault with its byte position, checked against
// python3's json on accept or reject) and every check of the safetensors reader and its caps.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "race/infer.hpp"
#include "support/brain_builder.hpp"
#include "support/support.hpp"

namespace {

using race::infer::JsonDocument;
using race::infer::JsonKind;
using race::infer::Reader;
using support::BrainTensor;

// The header's reading: one value, then nothing but white space.
std::string parse(const std::string& text, JsonDocument& doc) {
    // The reader appends nodes to doc and moves pos along the text; pos is what the error
    // positions and the check for trailing text are taken from.
    Reader r(text, doc);
    const auto v = race::infer::parse_value(r, 0);
    if (!v) return v.error();
    while (r.pos < text.size() && (text[r.pos] == ' ' || text[r.pos] == '\n')) ++r.pos;
    // Only spaces and newlines were skipped, so a tab after the value would also end up here. For
    // "{} x" the value ends at byte 2, the space is skipped and byte 3 is reported.
    if (r.pos < text.size()) return fmt::format("something after the end, at byte {}", r.pos);
    return "ok";
}

// With the root at depth 0, inner sits at depth n and at byte n, which is why 33 brackets around a
// 1 fail at byte 33.
std::string nested(int n, const std::string& inner) { return std::string(n, '[') + inner + std::string(n, ']'); }

// Whether python3's json should give the same verdict on a text. Differs demands a disagreement,
// so a row marked so fails once the two readers agree.
enum class Python { Agrees, Differs };

// One text and the exact outcome parse must give: "ok" or the whole error message, with positions
// counted in bytes from 0.
struct JsonCase {
    std::string text;
    std::string result;
    Python python = Python::Agrees;
};

std::vector<JsonCase> json_cases() {
    return {
        {R"({"a":[1,2.5,-3e2,{"b":null}],"c":true,"d":false})", "ok"},
        {" [ ] ", "ok"},
        {"[1,]", "expected a value at byte 3"},
        {"[1 2]", "expected ',' or ']' at byte 3"},
        {"[1", "expected ',' or ']' at byte 2"},
        {R"({"a" 1})", "expected ':' at byte 5"},
        {R"({"a":1 "b":2})", "expected ',' or '}' at byte 7"},
        {R"({"a":1,})", "expected a string at byte 7"},
        {"{1:2}", "expected a string at byte 1"},
        {"", "expected a value at byte 0"},
        {"tru", "expected a value at byte 0"},
        {"True", "expected a value at byte 0"},
        {"+1", "expected a value at byte 0"},
        {"-", "a bad number at byte 1"},
        {"[--1]", "a bad number at byte 4"},
        {"1e400", "ok"},
        {"{} x", "something after the end, at byte 3"},
        {"truex", "something after the end, at byte 4"},
        {"\"abc", "a string runs past the end"},
        {"\"ab\\", "a string runs past the end"},
        {"\"\\u12\"", "a string runs past the end"},
        {"\"a\\x\"", "a bad escape at byte 4"},
        {"\"\\u12G4\"", "a bad \\u escape at byte 3"},
        {"\"\\u0041\\/\\n\"", "ok"},
        {"\"\\ud800\"", "ok"},
        {"\"\\ud83d\\ude00\"", "ok"},
        // Where our reader is more lenient than the usual one: a plus in a \u escape, a raw control
        // character, leading zeros and a trailing point.
        {"\"\\u+041\"", "ok", Python::Differs},
        {"\"a\x01\"", "ok", Python::Differs},
        {"01", "ok", Python::Differs},
        {"1.", "ok", Python::Differs},
        {nested(32, "1"), "ok"},
        {nested(33, "1"), "nested too deep at byte 33", Python::Differs},
        {nested(33, ""), "ok"},
    };
}

TEST(BrainJson, EachFaultWithItsPosition) {
    for (const auto& c : json_cases()) {
        JsonDocument doc;
        EXPECT_EQ(parse(c.text, doc), c.result) << c.text;
    }
}

TEST(BrainJson, StringsUnescapeAndSurrogatesStayApart) {
    struct Case {
        std::string text;
        std::string value;
    } cases[] = {
        {"\"\\u+041\"", "A"},
        {"\"\\u0041\\/\\n\\t\\\"\"", "A/\n\t\""},
        {"\"\\ud800\"", "\xEF\xBF\xBD"},
        {"\"\\ud83d\\ude00\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\"\\u00e9\"", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        JsonDocument doc;
        Reader r(c.text, doc);
        const auto s = race::infer::parse_string(r);
        ASSERT_TRUE(s) << c.text;
        EXPECT_EQ(*s, c.value) << c.text;
        // The reader must stop just past the closing quote, or whatever parses the text after a
        // string would start at the wrong byte.
        EXPECT_EQ(r.pos, c.text.size());
    }
}

TEST(BrainJson, ObjectsKeepFileOrderAndTheFirstOfARepeatedName) {
    JsonDocument doc;
    Reader r(R"({"x":1,"y":[2,3],"x":4})", doc);
    const auto root = race::infer::parse_value(r, 0);
    ASSERT_TRUE(root);
    // The count includes the repeated "x", since nothing is merged while parsing; member then
    // returns the first match, 1, where python3's json would keep the last, 4.
    EXPECT_EQ(doc.nodes[*root].count, 3u);
    EXPECT_EQ(doc.nodes[doc.member(*root, "x")].number, 1.0);
    const auto y = doc.member(*root, "y");
    ASSERT_EQ(doc.nodes[y].kind, JsonKind::Array);
    EXPECT_EQ(doc.nodes[y].count, 2u);
    EXPECT_EQ(doc.member(*root, "z"), race::infer::JsonNode::NONE);
}

// Writes each case to its own file, has one python3 process judge them all, and matches the
// verdicts to the cases by position. The three-digit names make the script's sorted order equal
// the table's order. The script decodes outside its try block, so a case that is not valid UTF-8
// would stop the script instead of counting as a rejection.
TEST(BrainJson, Python3AgreesOnAcceptOrReject) {
    support::TempDir dir;
    const auto cases = json_cases();
    for (std::size_t i = 0; i < cases.size(); ++i)
        std::ofstream(dir.path() / fmt::format("{:03}.json", i), std::ios::binary) << cases[i].text;
    const std::string script = dir.path() / "check.py";
    std::ofstream(script) << "import json, sys, glob\n"
                             "for f in sorted(glob.glob(sys.argv[1] + '/*.json')):\n"
                             "    t = open(f, 'rb').read().decode('utf-8')\n"
                             "    try:\n"
                             "        json.loads(t); print('ok')\n"
                             "    except (ValueError, RecursionError):\n"
                             "        print('error')\n";
    FILE* p = popen(fmt::format("python3 {} {}", script, dir.path().string()).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    // A missing python3 or a script that stops early gives a non-zero status here, so the test
    // fails and is not skipped.
    ASSERT_EQ(pclose(p), 0);
    std::vector<std::string> verdicts;
    // Splitting counts on every verdict ending in a newline, as print writes it: at moves on from
    // the newline that was found.
    for (std::size_t at = 0; at < out.size();) {
        const auto nl = out.find('\n', at);
        verdicts.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    // Must hold before the loop below, which indexes verdicts by case number.
    ASSERT_EQ(verdicts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const bool ours = cases[i].result == "ok";
        const bool theirs = verdicts[i] == "ok";
        if (cases[i].python == Python::Agrees)
            EXPECT_EQ(ours, theirs) << cases[i].text;
        else
            EXPECT_NE(ours, theirs) << cases[i].text;
    }
}

// ---- the safetensors reader ----

std::vector<BrainTensor> tiny() { return support::brain_layers({51, 6, 17}); }

// Reduces a load to one string, so that a table row can hold either "ok" or the complete error
// message.
std::string load(const std::vector<std::uint8_t>& bytes) {
    const auto p = race::infer::from_safetensors(bytes);
    return p ? "ok" : p.error();
}

// Builds a file whose first 8 bytes state the header length, lowest byte first, whatever the real
// size is; the rest is spaces. The size must be at least 8 for the length to fit.
std::vector<std::uint8_t> with_length(std::uint64_t length, std::size_t size) {
    std::vector<std::uint8_t> b(size, ' ');
    for (int i = 0; i < 8; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return b;
}

// Spoils one tensor of the valid file and leaves the others alone. The indexes are 0 and 1 for the
// weight and bias of layer 0, and 2 and 3 for those of layer 1.
std::vector<BrainTensor> edited(std::size_t index, const std::function<void(BrainTensor&)>& edit) {
    auto t = tiny();
    edit(t[index]);
    return t;
}

TEST(BrainFile, EveryCheckWithItsMessage) {
    // Filler behind the hand-written headers that are refused before any tensor data is looked up,
    // so its size and content do not affect their results.
    const std::vector<std::uint8_t> data(4, 0);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::string result;
    };
    // Only the first failing check is reported, so a row must pass those before it, and some rows
    // fix their order: shape comes before dtype, and the row cap before the offsets. The two huge
    // lengths would wrap to 0 and 7 if 8 were added to them, so a plain sum would let them
    // through; 57 is the nearest miss, as 8 + 57 = 65 in a 64-byte file. The tiny file holds 1224
    // + 24 + 408 + 68 = 1724 data bytes, so the span 1660 to 1728 has the right 68 bytes but ends
    // 4 past the data.
    const std::vector<Case> cases{
        {"valid", support::brain_file(tiny()), "ok"},
        {"7 bytes", std::vector<std::uint8_t>(7, 0), "not a safetensors file: too short"},
        {"length 2^64-8", with_length(~0ull - 7, 64), "not a safetensors file: its header runs past the end"},
        {"length 2^64-1", with_length(~0ull, 64), "not a safetensors file: its header runs past the end"},
        {"one past the file", with_length(57, 64), "not a safetensors file: its header runs past the end"},
        {"not UTF-8", support::brain_file_raw("{\"\xC3\x28\":1}", data), "not a safetensors file: its header is not UTF-8"},
        {"empty object", support::brain_file_raw("{}", data), "no actor.l0.weight in the file"},
        {"array", support::brain_file_raw("[1]", data), "no actor.l0.weight in the file"},
        {"stray character", support::brain_file_raw("{} x", data),
         "the safetensors header: something after the end, at byte 3"},
        {"reader fault", support::brain_file_raw("{\"a\":[1,]}", data),
         "the safetensors header: expected a value at byte 8"},
        {"52 inputs", support::brain_file(support::brain_layers({52, 6, 17})),
         "the policy sees 52 numbers, the race gives 51: trained on another observation"},
        {"18 logits", support::brain_file(support::brain_layers({51, 6, 18})),
         "the policy gives 18 logits, the race's heads take 17"},
        {"inputs of layer 1", support::brain_file(edited(2, [](BrainTensor& t) { t.shape = {17, 5}; t.values.resize(85); })),
         "actor.l1.weight takes 5 inputs, the layer before gives 6"},
        {"F16", support::brain_file(edited(0, [](BrainTensor& t) { t.dtype = "F16"; })),
         "actor.l0.weight is Some(\"F16\"), not F32"},
        {"no dtype", support::brain_file_raw(R"({"actor.l0.weight":{"shape":[17,51]}})", data),
         "actor.l0.weight is None, not F32"},
        {"dtype not a string", support::brain_file_raw(R"({"actor.l0.weight":{"dtype":3,"shape":[17,51]}})", data),
         "actor.l0.weight is None, not F32"},
        {"51.5", support::brain_file_raw(R"({"actor.l0.weight":{"dtype":"F32","shape":[17,51.5]}})", data),
         "actor.l0.weight is not a matrix"},
        {"three dimensions", support::brain_file_raw(R"({"actor.l0.weight":{"shape":[1,17,51]}})", data),
         "actor.l0.weight is not a matrix"},
        {"not an object", support::brain_file_raw(R"({"actor.l0.weight":[17,51]})", data),
         "actor.l0.weight is not a matrix"},
        {"bias shape", support::brain_file(edited(1, [](BrainTensor& t) { t.shape = {5}; t.values.resize(5); })),
         "actor.l0.bias is Some([5]), not [6]"},
        {"no bias", support::brain_file(edited(1, [](BrainTensor& t) { t.shape = {}; t.name = "x"; })),
         "no actor.l0.bias in the file"},
        {"bias shape missing",
         support::brain_file_raw(R"({"actor.l0.weight":{"dtype":"F32","shape":[17,51],"data_offsets":[0,3468]},)"
                                 R"("actor.l0.bias":{"dtype":"F32","shape":-1}})",
                                 std::vector<std::uint8_t>(3468, 0)),
         "actor.l0.bias is None, not [17]"},
        {"one byte short", support::brain_file(edited(0, [](BrainTensor& t) { t.offsets = {{0, 4 * 6 * 51 - 1}}; })),
         "actor.l0.weight's data offsets are wrong"},
        {"begin after end", support::brain_file(edited(0, [](BrainTensor& t) { t.offsets = {{8, 4}}; })),
         "actor.l0.weight's data offsets are wrong"},
        {"past the data", support::brain_file(edited(3, [](BrainTensor& t) { t.offsets = {{1660, 1728}}; })),
         "actor.l1.bias's data offsets are wrong"},
        {"three offsets",
         support::brain_file_raw(R"({"actor.l0.weight":{"dtype":"F32","shape":[17,51],"data_offsets":[0,3468,3468]}})",
                                 std::vector<std::uint8_t>(3468, 0)),
         "actor.l0.weight's data offsets are wrong"},
        // 4 x 2^62 x 51 wraps to 0 in 64 bits, which once passed as an empty span.
        {"wrapping size",
         support::brain_file_raw(
             R"({"actor.l0.weight":{"dtype":"F32","shape":[4611686018427387904,51],"data_offsets":[0,0]}})", data),
         "implausible policy: actor.l0.weight has 4611686018427387904 rows, at most 4096"},
        {"4097 rows", support::brain_file_raw(R"({"actor.l0.weight":{"dtype":"F32","shape":[4097,51]}})", data),
         "implausible policy: actor.l0.weight has 4097 rows, at most 4096"},
        {"too many weights",
         support::brain_file_raw(R"({"actor.l0.weight":{"dtype":"F32","shape":[4096,51],"data_offsets":[0,835584]},)"
                                 R"("actor.l0.bias":{"dtype":"F32","shape":[4096],"data_offsets":[835584,851968]},)"
                                 R"("actor.l1.weight":{"dtype":"F32","shape":[4096,4096]}})",
                                 std::vector<std::uint8_t>(851968, 0)),
         "implausible policy: more than 4194304 weights"},
    };
    for (const auto& c : cases) EXPECT_EQ(load(c.bytes), c.result) << c.name;
}

// Tests each cap at its edge. Seventeen widths make sixteen layers, which load; one more width
// makes the seventeenth layer, which is refused.
TEST(BrainFile, LayerCountAndFileCaps) {
    std::vector<std::uint64_t> widths{51};
    for (int i = 0; i < 16; ++i) widths.push_back(17);
    EXPECT_EQ(load(support::brain_file(support::brain_layers(widths, 0.1f))), "ok");
    widths.push_back(17);
    EXPECT_EQ(load(support::brain_file(support::brain_layers(widths, 0.1f))), "implausible policy: more than 16 layers");

    // The header is "{}" padded with spaces, which is sound JSON, so its length is the only reason
    // to refuse it with this message.
    std::string header(race::infer::MAX_HEADER_BYTES + 1, ' ');
    header[0] = '{';
    header[1] = '}';
    EXPECT_EQ(load(support::brain_file_raw(header, {})), "implausible policy: a header of 16777217 bytes, at most 16777216");
    // The stated header of 2 bytes is only spaces and would fail as JSON, so this message also
    // shows that the file size is checked before the header is parsed.
    std::vector<std::uint8_t> big = with_length(2, race::infer::MAX_FILE_BYTES + 1);
    EXPECT_EQ(load(big), "implausible policy: the file holds 67108865 bytes, at most 67108864");
}

TEST(BrainFile, LayersHoldTheValuesAsStoredAndTheFirstOfARepeatedName) {
    const auto tensors = tiny();
    const auto p = race::infer::from_safetensors(support::brain_file(tensors));
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->layers.size(), 2u);
    EXPECT_EQ(p->layers[0].inputs, 51u);
    EXPECT_EQ(p->layers[0].outputs(), 6u);
    EXPECT_EQ(p->layers[1].inputs, 6u);
    EXPECT_EQ(p->layers[1].outputs(), 17u);
    // The weights are compared as one flat list, so the reader must keep the file's order and not
    // transpose the matrix; any later use of the layers relies on that.
    EXPECT_EQ(p->layers[0].weights, tensors[0].values);
    EXPECT_EQ(p->layers[1].bias, tensors[3].values);

    // A second entry of a name is never read, whatever it holds.
    auto twice = tensors;
    // The added entry is wrong in both shape and dtype, so the file loads only if the lookup stops
    // at the first entry of that name.
    twice.push_back(BrainTensor{"actor.l0.weight", {1}, {0.0f}, "F16"});
    EXPECT_EQ(load(support::brain_file(twice)), "ok");
    auto first_bad = tensors;
    // The same entry placed first now hides the good one. Its dtype is wrong too, but the shape is
    // checked earlier and gives the message.
    first_bad.insert(first_bad.begin(), BrainTensor{"actor.l0.weight", {1}, {0.0f}, "F16"});
    EXPECT_EQ(load(support::brain_file(first_bad)), "actor.l0.weight is not a matrix");
}

}  // namespace
