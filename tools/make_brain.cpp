// make_brain OUT.cpp [OUT.safetensors]: writes the program's built-in bot brain, a safetensors file
// of a 51-256-256-17 actor and a 51-256-256-1 critic, as a C++ source that embeds its bytes (and,
// when asked, as the file itself).
//
// The actor is a hand-made pursuit driver, not a trained one. Two hidden units carry, close to
// tanh's linear range, the sine of the heading error (observation 25) and the sideways offset from
// the lane (observation 24) through both hidden layers; the steering logits are
// A * (y * c_k - c_k^2 / 2) with c_k = (k - 4) / 4 and y the wanted steer, so the greedy choice is
// the index whose c_k lies nearest y. The pedal head prefers the gas and the hop heads prefer no
// hop. The critic is all zeros. Every value is a whole number of 256ths, so the bytes never depend
// on the compiler or the machine.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int OBS = 51;
constexpr int HIDDEN = 256;
constexpr int LOGITS = 17;
constexpr int IN_OFFSET = 24;   // sideways offset from the lane's line, in thousands of units
constexpr int IN_HEADING = 25;  // sine of (target - heading)

// Values in 256ths.
constexpr std::int32_t FIRST_GAIN = 128;    // observation -> first hidden layer (0.5)
constexpr std::int32_t SECOND_GAIN = 256;   // first -> second hidden layer (1.0)
// The wanted steer y = HEADING * h_heading + OFFSET * h_offset (whole numbers): a positive angle
// error asks for indices below 4, which turn the kart toward the target. A is the logits' scale.
constexpr std::int32_t A = 8;
constexpr std::int32_t HEADING = -8;
constexpr std::int32_t OFFSET = -3;
constexpr std::int32_t GAS = 2 * 256;       // the pedal head's preference for the gas
constexpr std::int32_t NO_HOP = 2 * 256;    // the hop heads' preference for no hop

struct Tensor {
    std::string name;
    std::vector<std::uint64_t> shape;
    std::vector<std::int32_t> values;  // 256ths
};

Tensor tensor(std::string name, std::vector<std::uint64_t> shape) {
    std::uint64_t n = 1;
    for (const auto d : shape) n *= d;
    return Tensor{std::move(name), std::move(shape), std::vector<std::int32_t>(n, 0)};
}

std::vector<Tensor> brain() {
    std::vector<Tensor> t;
    Tensor b0 = tensor("actor.l0.bias", {HIDDEN});
    Tensor w0 = tensor("actor.l0.weight", {HIDDEN, OBS});
    w0.values[0 * OBS + IN_HEADING] = FIRST_GAIN;
    w0.values[1 * OBS + IN_OFFSET] = FIRST_GAIN;
    Tensor b1 = tensor("actor.l1.bias", {HIDDEN});
    Tensor w1 = tensor("actor.l1.weight", {HIDDEN, HIDDEN});
    w1.values[0 * HIDDEN + 0] = SECOND_GAIN;
    w1.values[1 * HIDDEN + 1] = SECOND_GAIN;
    Tensor b2 = tensor("actor.l2.bias", {LOGITS});
    Tensor w2 = tensor("actor.l2.weight", {LOGITS, HIDDEN});
    for (int k = 0; k < 9; ++k) {
        const int m = k - 4;
        // A * y * c_k and -A * c_k^2 / 2 with c_k = m / 4, in 256ths.
        w2.values[static_cast<std::size_t>(k * HIDDEN + 0)] = 64 * A * HEADING * m;
        w2.values[static_cast<std::size_t>(k * HIDDEN + 1)] = 64 * A * OFFSET * m;
        b2.values[static_cast<std::size_t>(k)] = -8 * A * m * m;
    }
    b2.values[9] = GAS;
    b2.values[12] = NO_HOP;
    b2.values[15] = NO_HOP;
    t.push_back(std::move(b0));
    t.push_back(std::move(w0));
    t.push_back(std::move(b1));
    t.push_back(std::move(w1));
    t.push_back(std::move(b2));
    t.push_back(std::move(w2));
    t.push_back(tensor("critic.l0.bias", {HIDDEN}));
    t.push_back(tensor("critic.l0.weight", {HIDDEN, OBS}));
    t.push_back(tensor("critic.l1.bias", {HIDDEN}));
    t.push_back(tensor("critic.l1.weight", {HIDDEN, HIDDEN}));
    t.push_back(tensor("critic.l2.bias", {1}));
    t.push_back(tensor("critic.l2.weight", {1, HIDDEN}));
    return t;
}

// A whole number of 256ths as the bytes of an IEEE single, built from its parts so that no float
// arithmetic takes part.
std::uint32_t f32_bits(std::int32_t k) {
    if (k == 0) return 0;
    const std::uint32_t sign = k < 0 ? 0x80000000u : 0u;
    std::uint64_t m = static_cast<std::uint64_t>(k < 0 ? -static_cast<std::int64_t>(k) : k);
    int e = -8;  // value = m * 2^e
    while (m >= (1ull << 24)) {
        if (m & 1) throw "a value needs more than 24 bits";
        m >>= 1;
        ++e;
    }
    while (m < (1ull << 23)) {
        m <<= 1;
        --e;
    }
    const std::uint32_t exponent = static_cast<std::uint32_t>(e + 23 + 127);
    return sign | exponent << 23 | static_cast<std::uint32_t>(m & 0x7FFFFF);
}

std::vector<std::uint8_t> file(const std::vector<Tensor>& tensors) {
    std::string header = "{";
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        const Tensor& t = tensors[i];
        if (i) header += ",";
        header += "\"" + t.name + "\":{\"dtype\":\"F32\",\"shape\":[";
        for (std::size_t d = 0; d < t.shape.size(); ++d) {
            if (d) header += ',';
            header += std::to_string(t.shape[d]);
        }
        const std::uint64_t end = offset + 4 * t.values.size();
        header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(end) + "]}";
        offset = end;
    }
    header += "}";
    // Padded with spaces so that the tensors start on an 8-byte boundary.
    while ((8 + header.size()) % 8) header += ' ';
    std::vector<std::uint8_t> out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(header.size() >> (8 * i)));
    out.insert(out.end(), header.begin(), header.end());
    for (const Tensor& t : tensors)
        for (const std::int32_t k : t.values) {
            const std::uint32_t bits = f32_bits(k);
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: make_brain OUT.cpp [OUT.safetensors]\n");
        return 2;
    }
    const std::vector<std::uint8_t> bytes = file(brain());
    std::string src =
        "// Generated by tools/make_brain: the built-in bot brain.\n"
        "#include <cstddef>\n\nnamespace client::learned {\n\nextern const unsigned char BUILTIN_BRAIN[];\n"
        "extern const std::size_t BUILTIN_BRAIN_SIZE;\n"
        "alignas(8) const unsigned char BUILTIN_BRAIN[] = {\n";
    static const char* hex = "0123456789abcdef";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        src += "0x";
        src += hex[bytes[i] >> 4];
        src += hex[bytes[i] & 15];
        src += (i % 32 == 31) ? ",\n" : ",";
    }
    src += "};\nconst std::size_t BUILTIN_BRAIN_SIZE = " + std::to_string(bytes.size()) +
           ";\n\n}  // namespace client::learned\n";
    const std::string tmp = std::string(argv[1]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out << src;
        if (!out) return 1;
    }
    if (std::rename(tmp.c_str(), argv[1]) != 0) return 1;
    if (argc == 3) {
        std::ofstream out(argv[2], std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) return 1;
    }
    return 0;
}
