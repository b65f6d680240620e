/*
 * Converts recorded pads between text and a table indexed by frame and then kart, coding each
 * kart's column as runs. The parser eats its input from the front: one helper cuts off a line, the
 * other takes numbers from it, and a line of numbers is good when nothing is left over. The writer
 * mirrors the parser, so a script within the limits that has at least one frame survives the round
 * trip. Loading turns a parse error into an exception naming the file.
 */
#include "support/pad_script.hpp"

#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fmt/format.h"

namespace support {

namespace {

// Splits off the next line (without its line feed).
std::string_view next_line(std::string_view& text) {
    // Without a line feed, npos makes substr take the whole rest and the text becomes empty. Later
    // calls then return empty lines, which the parser refuses, so truncated input still ends its
    // loops.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    return line;
}

template <class T>
bool take_number(std::string_view& line, T& out, int base) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // from_chars accepts no "0x" prefix: in base 16, "0x10" reads as 0 and leaves "x10", which the
    // caller refuses as a leftover. A number too large for T fails through ec.
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), out, base);
    if (ec != std::errc{} || end == line.data()) return false;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()));
    return true;
}

}  // namespace

util::Result<PadScript> parse_pad_script(std::string_view text) {
    std::string_view head = next_line(text);
    std::size_t karts = 0, frames = 0;
    if (!head.starts_with("pads ")) return std::unexpected("a pad script starts with \"pads\"");
    head.remove_prefix(5);
    if (!take_number(head, karts, 10) || !take_number(head, frames, 10) || !head.empty()) {
        return std::unexpected("the pad script's head needs a kart and a frame count");
    }
    if (karts > PAD_SCRIPT_MAX_KARTS || frames > PAD_SCRIPT_MAX_FRAMES) {
        return std::unexpected(fmt::format("a pad script holds at most {} karts and {} frames", PAD_SCRIPT_MAX_KARTS,
                                           PAD_SCRIPT_MAX_FRAMES));
    }
    PadScript script;
    script.frames.assign(frames, std::vector<std::uint64_t>(karts, 0));
    for (std::size_t k = 0; k < karts; ++k) {
        if (next_line(text) != fmt::format("kart {}", k)) return std::unexpected(fmt::format("kart {} is missing", k));
        std::size_t f = 0;
        while (f < frames) {
            std::string_view line = next_line(text);
            std::size_t run = 0;
            std::uint64_t pad = 0;
            // Comparing with frames - f, which cannot wrap while f < frames, avoids an overflow in
            // f + run. With 10 frames and f at 7, a run of 4 is refused because 3 remain; a zero
            // run is refused because f would not advance.
            if (!take_number(line, run, 10) || !take_number(line, pad, 16) || !line.empty() || run == 0 ||
                run > frames - f) {
                return std::unexpected(fmt::format("kart {}: a bad run at frame {}", k, f));
            }
            for (std::size_t i = 0; i < run; ++i) script.frames[f + i][k] = pad;
            f += run;
        }
    }
    return script;
}

std::string write_pad_script(const PadScript& script) {
    // The first frame sets the width, so every frame must hold that many pads. Without frames the
    // kart count is written as 0.
    const std::size_t karts = script.frames.empty() ? 0 : script.frames[0].size();
    std::string out = fmt::format("pads {} {}\n", karts, script.frames.size());
    for (std::size_t k = 0; k < karts; ++k) {
        out += fmt::format("kart {}\n", k);
        std::size_t f = 0;
        while (f < script.frames.size()) {
            const std::uint64_t pad = script.frames[f][k];
            std::size_t run = 1;
            while (f + run < script.frames.size() && script.frames[f + run][k] == pad) ++run;
            out += fmt::format("{} {:x}\n", run, pad);
            f += run;
        }
    }
    return out;
}

PadScript load_pad_script(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = parse_pad_script(text.str());
    if (!parsed) throw std::runtime_error(path.string() + ": " + parsed.error());
    return *std::move(parsed);
}

const PadScript& golden_race_pads() {
    // If loading throws, the static stays uninitialised and the next call tries again.
    static const PadScript script = load_pad_script(std::filesystem::path(BRUMAK_SOURCE_DIR) / "tests/sim/golden/race_pads.txt");
    return script;
}

}  // namespace support
