// A VCDIFF patch laid over a small disc image: the header and window index, then every window
// decoded through reads of the whole logical view.
#include <cstring>
#include <optional>
#include <vector>

#include "fuzz.hpp"
#include "loader/disc_image.hpp"
#include "xdelta/patched_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::MemoryFile source;
    static const std::filesystem::path path = [] {
        std::vector<std::uint8_t> image(4 * 2352);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
        return source.hold(image);
    }();
    auto disc = loader::disc::DiscImage::open(path);
    if (!disc) fuzz::fault("the source image does not open");
    auto image = xdelta::PatchedImage::make(std::move(*disc), std::vector<std::uint8_t>(data, data + size));
    if (!image) return 0;
    std::vector<std::uint8_t> buf(2048);
    // At most 64 sectors: a window may claim 16 MiB, and reading it all each run would be slow.
    for (int k = 0; k < 64; ++k) {
        auto n = image->read(buf);
        if (!n || *n == 0) break;
    }
    return 0;
}

namespace {

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint8_t groups[10];
    int n = 0;
    do {
        groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n-- > 1) out.push_back(groups[n] | 0x80);
    out.push_back(groups[0]);
}

// One window as the patch holds it, split into the parts whose sizes it states.
struct Window {
    std::size_t begin = 0, end = 0;  // in the patch, from the indicator to past the addresses
    std::vector<std::uint8_t> lead;  // indicator and source segment, as they were
    std::uint64_t target_length = 0;
    std::uint8_t delta_indicator = 0;
    std::optional<std::vector<std::uint8_t>> checksum;
    std::vector<std::uint8_t> sections[3];  // data, instructions, addresses
};

std::optional<std::vector<Window>> windows_of(std::span<const std::uint8_t> patch) {
    if (patch.size() < 5 || patch[0] != 0xD6 || patch[1] != 0xC3 || patch[2] != 0xC4 || patch[3] != 0) return std::nullopt;
    std::size_t at = 5;
    if (patch[4] & 0x04) {
        auto len = xdelta::read_varint(patch, at);
        if (!len || *len > patch.size() - at) return std::nullopt;
        at += static_cast<std::size_t>(*len);
    }
    std::vector<Window> out;
    while (at < patch.size()) {
        Window w;
        w.begin = at;
        const std::uint8_t indicator = patch[at++];
        if (indicator & 0x01) {
            for (int i = 0; i < 2; ++i) {
                if (!xdelta::read_varint(patch, at)) return std::nullopt;
            }
        }
        w.lead.assign(patch.begin() + static_cast<std::ptrdiff_t>(w.begin), patch.begin() + static_cast<std::ptrdiff_t>(at));
        const auto length = xdelta::read_varint(patch, at);
        if (!length || *length > patch.size() - at) return std::nullopt;
        w.end = at + static_cast<std::size_t>(*length);
        const auto body = patch.first(w.end);
        const auto target = xdelta::read_varint(body, at);
        if (!target || at >= w.end) return std::nullopt;
        w.target_length = *target;
        w.delta_indicator = body[at++];
        std::uint64_t lengths[3];
        for (auto& l : lengths) {
            auto v = xdelta::read_varint(body, at);
            if (!v) return std::nullopt;
            l = *v;
        }
        if (indicator & 0x04) {
            if (w.end - at < 4) return std::nullopt;
            w.checksum.emplace(body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + 4));
            at += 4;
        }
        for (int i = 0; i < 3; ++i) {
            if (lengths[i] > w.end - at) return std::nullopt;
            const auto n = static_cast<std::size_t>(lengths[i]);
            w.sections[i].assign(body.begin() + static_cast<std::ptrdiff_t>(at), body.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
        }
        at = w.end;
        out.push_back(std::move(w));
    }
    return out;
}

std::vector<std::uint8_t> bytes_of(const Window& w) {
    std::vector<std::uint8_t> body;
    put_varint(body, w.target_length);
    body.push_back(w.delta_indicator);
    for (const auto& section : w.sections) put_varint(body, section.size());
    if (w.checksum) body.insert(body.end(), w.checksum->begin(), w.checksum->end());
    for (const auto& section : w.sections) body.insert(body.end(), section.begin(), section.end());
    std::vector<std::uint8_t> out = w.lead;
    put_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace

// A window states the lengths of its parts, so a byte added to or taken from one of them almost
// always fails before it is decoded. Most mutations change one part of one window (its data, its
// instructions or its addresses) and write the lengths again; the rest change the bytes as they are.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed) {
    auto windows = seed % 4 == 0 ? std::nullopt : windows_of({data, size});
    if (!windows || windows->empty()) return LLVMFuzzerMutate(data, size, max_size);
    Window& w = (*windows)[seed / 4 % windows->size()];
    auto& section = w.sections[seed / 16 % 3];
    const std::size_t length = section.size();
    section.resize(length + 64);
    section.resize(LLVMFuzzerMutate(section.data(), length, section.size()));
    const std::vector<std::uint8_t> rebuilt = bytes_of(w);
    if (size - (w.end - w.begin) + rebuilt.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::vector<std::uint8_t> out(data, data + w.begin);
    out.insert(out.end(), rebuilt.begin(), rebuilt.end());
    out.insert(out.end(), data + w.end, data + size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}
