/*
 * Presents a disc image with a VCDIFF patch applied, decoding a window only when a read needs it.
 * make checks the patch and indexes where each window lies and which output bytes it yields. read
 * then turns logical offsets into raw ones a sector at a time, fill_raw finds the windows covering
 * them, and window_bytes serves their bytes from a small cache or through decode. Reads change
 * pos, the cache and the source's own position, so they must not overlap on one instance.
 */
#include "xdelta/patched_image.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "loader/image_file.hpp"

namespace xdelta {

namespace {

// The largest value that can still shift left by 7 without losing bits from 64.
constexpr std::uint64_t VARINT_LIMIT = (std::uint64_t{1} << 57) - 1;
constexpr std::uint8_t MAGIC[4] = {0xD6, 0xC3, 0xC4, 0x00};

constexpr std::uint8_t HDR_SECONDARY = 0x01;
constexpr std::uint8_t HDR_CODE_TABLE = 0x02;
constexpr std::uint8_t HDR_APP_DATA = 0x04;
constexpr std::uint8_t WIN_SOURCE = 0x01;
constexpr std::uint8_t WIN_TARGET = 0x02;
constexpr std::uint8_t WIN_CHECKSUM = 0x04;

// Near slots serve copy modes 2 to 5 and the same table modes 6 to 8, with 256 entries for each of
// those three.
constexpr std::size_t NEAR = 4;
constexpr std::size_t SAME = 3 * 256;

enum Kind : std::uint8_t { NOOP = 0, ADD = 1, RUN = 2, COPY = 3 };

// A size of 0 means the real size follows as a number in the instruction section, except for NOOP,
// which has none.
struct Half {
    Kind kind = NOOP;
    std::uint8_t size = 0;
    std::uint8_t mode = 0;
};
struct Code {
    Half first, second;
};

// The default instruction code table.
constexpr std::array<Code, 256> make_code_table() {
    // The position in the table is the opcode, so the order of these loops is part of the format.
    // They fill 1 + 18 + 144 + 72 + 12 + 9 = 256 entries, and opcode 163, for example, is an add
    // of 1 followed by a mode 0 copy of 4.
    std::array<Code, 256> t{};
    std::size_t i = 0;
    t[i++] = {{RUN, 0, 0}, {}};
    for (std::uint8_t size = 0; size <= 17; ++size) t[i++] = {{ADD, size, 0}, {}};
    for (std::uint8_t mode = 0; mode <= 8; ++mode) {
        t[i++] = {{COPY, 0, mode}, {}};
        for (std::uint8_t size = 4; size <= 18; ++size) t[i++] = {{COPY, size, mode}, {}};
    }
    for (std::uint8_t mode = 0; mode <= 5; ++mode)
        for (std::uint8_t add = 1; add <= 4; ++add)
            for (std::uint8_t copy = 4; copy <= 6; ++copy) t[i++] = {{ADD, add, 0}, {COPY, copy, mode}};
    for (std::uint8_t mode = 6; mode <= 8; ++mode)
        for (std::uint8_t add = 1; add <= 4; ++add) t[i++] = {{ADD, add, 0}, {COPY, 4, mode}};
    for (std::uint8_t mode = 0; mode <= 8; ++mode) t[i++] = {{COPY, 4, mode}, {ADD, 1, 0}};
    return t;
}
// Evaluated by the compiler, where writing past the last entry would be an error.
constexpr std::array<Code, 256> CODE_TABLE = make_code_table();

util::Result<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    // Compares against the room left, since the sum itself would wrap.
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return util::fail("number in the patch is too large");
    return a + b;
}

std::uint32_t adler32(std::span<const std::uint8_t> bytes) {
    constexpr std::uint32_t MOD = 65521;
    std::uint32_t a = 1, b = 0;
    while (!bytes.empty()) {
        // 5552 bytes is the longest stretch for which b fits 32 bits before it must be reduced.
        const std::size_t n = std::min<std::size_t>(bytes.size(), 5552);
        for (std::size_t i = 0; i < n; ++i) {
            a += bytes[i];
            b += a;
        }
        a %= MOD;
        b %= MOD;
        bytes = bytes.subspan(n);
    }
    return (b << 16) | a;
}

// A section of a window being decoded, read front to back.
struct Section {
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    // Cannot wrap, because each reader checks the bound before it moves at.
    std::size_t left() const { return bytes.size() - at; }
};

}  // namespace

// Reads seven bits a byte, highest first, with the top bit set on all but the last: 0x81 0x00
// gives 1 * 128 + 0 = 128. pos stays past the bytes already read when it fails.
util::Result<std::uint64_t> read_varint(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    std::uint64_t v = 0;
    for (std::size_t i = 0;; ++i) {
        if (pos >= bytes.size()) return util::fail("patch ends inside a number");
        // Tested before the shift, since afterwards the lost bits could no longer be seen.
        if (i > 0 && v > VARINT_LIMIT) return util::fail("number in the patch is too large");
        const std::uint8_t b = bytes[pos++];
        v = (v << 7) | (b & 0x7F);
        if ((b & 0x80) == 0) return v;
    }
}

// Walks the window headers to the end, so a bad length or unsupported feature there fails here
// rather than in a later read. Instructions and checksums are not looked at until decode.
util::Result<PatchedImage> PatchedImage::make(loader::disc::DiscImage source, std::vector<std::uint8_t> patch) {
    if (patch.size() < 4 || !std::equal(std::begin(MAGIC), std::end(MAGIC), patch.begin()))
        return util::fail("not a VCDIFF patch (xdelta3's)");
    if (patch.size() == 4) return util::fail("patch ends in its header");
    const std::uint8_t header = patch[4];
    if (header & HDR_SECONDARY) return util::fail("the patch uses secondary compression (xdelta3 -S): make it with -S none");
    if (header & HDR_CODE_TABLE) return util::fail("the patch has a code table of its own");
    std::size_t at = 5;
    if (header & HDR_APP_DATA) {
        const std::uint64_t len = TRY(read_varint(patch, at));
        // at is within the patch here, so the subtraction cannot wrap. The application data is
        // skipped unread.
        if (len > patch.size() - at) return util::fail("patch ends in its header");
        at += static_cast<std::size_t>(len);
    }

    PatchedImage image(std::move(source), std::move(patch));
    // Refers to the image's own copy, as patch has been moved from. The windows store offsets and
    // not pointers, so they stay right when the image is moved out on return.
    const std::span<const std::uint8_t> bytes = image.patch_;
    std::uint64_t offset = 0;
    while (at < bytes.size()) {
        const std::uint8_t indicator = bytes[at++];
        if (indicator > 7) return util::fail("window indicator {:#x} is not known", indicator);
        // Without this feature no window depends on another's output, which is what lets decode
        // take them in any order.
        if (indicator & WIN_TARGET) return util::fail("the patch copies from its own output (VCD_TARGET)");
        Window w;
        if (indicator & WIN_SOURCE) {
            w.source_size = TRY(read_varint(bytes, at));
            w.source_position = TRY(read_varint(bytes, at));
            // Only the overflow check is wanted. It keeps the later seek to source_position plus
            // address from wrapping.
            TRY(checked_add(w.source_position, w.source_size));
        }
        w.checksum = (indicator & WIN_CHECKSUM) != 0;
        const std::uint64_t length = TRY(read_varint(bytes, at));
        if (length > bytes.size() - at) return util::fail("patch ends inside a window");
        w.start = at;
        w.end = at + static_cast<std::size_t>(length);
        std::size_t peek = w.start;
        // Reads from a span cut at the window's end, so the number cannot run into the next
        // window. w.start stays before it, and decode reads it again.
        w.target_length = TRY(read_varint(bytes.first(w.end), peek));
        // Bounds the memory that decode reserves for one window.
        if (w.target_length > MAX_WINDOW)
            return util::fail("window {} says {} bytes, more than the 16 MiB xdelta3 makes", image.windows_.size(),
                              w.target_length);
        // Windows follow each other without gaps from 0, which the binary search in fill_raw
        // relies on.
        w.target_offset = offset;
        offset = TRY(checked_add(offset, w.target_length));
        image.windows_.push_back(w);
        at = w.end;
    }
    image.patched_size_ = offset;
    return image;
}

// Rebuilds one window from its add data, instructions and copy addresses. The index must be in
// range.
util::Result<std::vector<std::uint8_t>> PatchedImage::decode(std::size_t index) {
    const Window& w = windows_[index];
    const std::span<const std::uint8_t> enc = std::span<const std::uint8_t>(patch_).subspan(w.start, w.end - w.start);
    std::size_t at = 0;
    const std::uint64_t target = TRY(read_varint(enc, at));
    if (at >= enc.size()) return util::fail("patch ends in a window");
    if (enc[at++] != 0) return util::fail("the patch uses secondary compression");
    const std::uint64_t data_len = TRY(read_varint(enc, at));
    const std::uint64_t inst_len = TRY(read_varint(enc, at));
    const std::uint64_t addr_len = TRY(read_varint(enc, at));
    std::uint32_t expected = 0;
    if (w.checksum) {
        if (enc.size() - at < 4) return util::fail("patch ends in a window");
        // The checksum is stored highest byte first, between the lengths and the sections.
        expected = (std::uint32_t{enc[at]} << 24) | (std::uint32_t{enc[at + 1]} << 16) | (std::uint32_t{enc[at + 2]} << 8) |
                   std::uint32_t{enc[at + 3]};
        at += 4;
    }
    const std::uint64_t sections = TRY(checked_add(TRY(checked_add(data_len, inst_len)), addr_len));
    // One test of the sum covers the three subspans below, which lie back to back.
    if (sections > enc.size() - at) return util::fail("a window's sections are longer than it");
    Section data{enc.subspan(at, static_cast<std::size_t>(data_len))};
    at += static_cast<std::size_t>(data_len);
    Section inst{enc.subspan(at, static_cast<std::size_t>(inst_len))};
    at += static_cast<std::size_t>(inst_len);
    Section addr{enc.subspan(at, static_cast<std::size_t>(addr_len))};

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(target));
    // Both address caches start at zero for each window, so decoding does not depend on which
    // window came before.
    std::array<std::uint64_t, NEAR> near{};
    std::size_t next_near = 0;
    std::vector<std::uint64_t> same(SAME, 0);

    // Nothing is written past the stated length: a tiny patch cannot grow a window without end.
    const auto room = [&](std::uint64_t size) -> util::Result<void> {
        const std::uint64_t reach = TRY(checked_add(out.size(), size));
        if (reach > target) return util::fail("a window made {} bytes, not the {} it says", reach, target);
        return {};
    };

    const auto run_half = [&](const Half& h) -> util::Result<void> {
        std::uint64_t size = h.size;
        // The size is taken from the instruction section before the operation touches its data or
        // address.
        if (size == 0 && h.kind != NOOP) size = TRY(read_varint(inst.bytes, inst.at));
        switch (h.kind) {
            case NOOP:
                return {};
            case ADD: {
                if (size > data.left()) return util::fail("an add runs past the data");
                TRY(room(size));
                const auto piece = data.bytes.subspan(data.at, static_cast<std::size_t>(size));
                out.insert(out.end(), piece.begin(), piece.end());
                data.at += static_cast<std::size_t>(size);
                return {};
            }
            case RUN: {
                if (data.left() == 0) return util::fail("a run has no byte");
                TRY(room(size));
                // A run uses up a single data byte whatever its size.
                out.insert(out.end(), static_cast<std::size_t>(size), data.bytes[data.at]);
                ++data.at;
                return {};
            }
            case COPY: {
                // Copy addresses count the source segment first and the window's own output after
                // it. With 1000 source bytes and 50 written, here is 1050.
                const std::uint64_t here = TRY(checked_add(w.source_size, out.size()));
                std::uint64_t address = 0;
                if (h.mode == 0) {
                    address = TRY(read_varint(addr.bytes, addr.at));
                } else if (h.mode == 1) {
                    const std::uint64_t back = TRY(read_varint(addr.bytes, addr.at));
                    if (back > here) return util::fail("a copy reaches before the window");
                    // With here at 1050, a distance of 10 gives address 1040, which is output byte
                    // 40 when the source segment has 1000 bytes.
                    address = here - back;
                } else if (h.mode < 2 + NEAR) {
                    const std::uint64_t off = TRY(read_varint(addr.bytes, addr.at));
                    address = TRY(checked_add(near[h.mode - 2], off));
                } else {
                    if (addr.left() == 0) return util::fail("patch ends in the addresses");
                    // Mode 6 uses entries 0 to 255 and mode 8 entries 512 to 767, so one byte is
                    // enough to name a slot.
                    const std::size_t slot = (h.mode - 2 - NEAR) * 256 + addr.bytes[addr.at++];
                    address = same[slot];
                }
                // Both caches take every address whatever its mode. Skipping one would make later
                // addresses come out wrong.
                near[next_near] = address;
                next_near = (next_near + 1) % NEAR;
                same[address % SAME] = address;

                TRY(room(size));
                if (address < w.source_size) {
                    const std::uint64_t end = TRY(checked_add(address, size));
                    // A copy that starts in the source segment must also end there. It may not run
                    // on into the output.
                    if (end > w.source_size) return util::fail("a copy runs past the source segment");
                    const std::size_t before = out.size();
                    out.resize(before + static_cast<std::size_t>(size));
                    source_.seek(w.source_position + address);
                    auto r = source_.read_exact(std::span<std::uint8_t>(out).subspan(before));
                    if (!r) return std::unexpected(r.error());
                    return {};
                }
                const std::uint64_t from = address - w.source_size;
                // The first byte must already exist. This also catches addresses beyond here from
                // the modes that do not check it.
                if (from >= out.size()) return util::fail("a copy reaches past the window");
                // One byte at a time: a copy may overlap what it writes and so repeat a pattern.
                std::size_t f = static_cast<std::size_t>(from);
                // With AB at the end of the output, a copy of 5 from the A appends ABABA. Each
                // push adds a byte before f moves on, so f stays below the size.
                for (std::uint64_t k = 0; k < size; ++k) out.push_back(out[f++]);
                return {};
            }
        }
        return {};
    };

    while (inst.left() > 0) {
        const Code& code = CODE_TABLE[inst.bytes[inst.at++]];
        // The first half must finish before the second starts, because they share the section
        // cursors and the output.
        TRY(run_half(code.first));
        TRY(run_half(code.second));
    }
    // room stops a window that grows too long, and this catches one that ends short.
    if (out.size() != target) return util::fail("a window made {} bytes, not the {} it says", out.size(), target);
    if (w.checksum && adler32(out) != expected) return util::fail("window {} does not match its checksum", index);
    // Counts successful decodes only.
    ++decodes_;
    return out;
}

// The cache runs from least to most recently used, so a hit moves to the back. The returned
// pointer holds only until the next call, which may move or drop entries.
util::Result<const std::vector<std::uint8_t>*> PatchedImage::window_bytes(std::size_t w) {
    for (std::size_t i = 0; i < cache_.size(); ++i) {
        if (cache_[i].window != w) continue;
        Cached hit = std::move(cache_[i]);
        cache_.erase(cache_.begin() + static_cast<std::ptrdiff_t>(i));
        cache_.push_back(std::move(hit));
        return &cache_.back().bytes;
    }
    // Decoding comes before the eviction, so a failure leaves the cache as it was.
    std::vector<std::uint8_t> bytes = TRY(decode(w));
    if (cache_.size() >= CACHED_WINDOWS) cache_.erase(cache_.begin());
    cache_.push_back(Cached{w, std::move(bytes)});
    return &cache_.back().bytes;
}

util::Result<void> PatchedImage::fill_raw(std::uint64_t raw, std::span<std::uint8_t> out) {
    while (!out.empty()) {
        // The first window that ends after `raw`.
        const auto it = std::upper_bound(windows_.begin(), windows_.end(), raw, [](std::uint64_t u, const Window& w) {
            // Comparing with the window's end passes over empty windows, whose end is not above
            // raw.
            return u < w.target_offset + w.target_length;
        });
        if (it == windows_.end()) return util::fail("{}", loader::kShortReadText);
        const std::size_t w = static_cast<std::size_t>(it - windows_.begin());
        const std::vector<std::uint8_t>* bytes = TRY(window_bytes(w));
        const std::uint64_t from = raw - it->target_offset;
        // decode guarantees the stated length, so at least one byte is left and the loop advances.
        // With windows of 1000 bytes, 100 bytes from 950 take 50 from the first and 50 from the
        // second.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes->size() - from));
        std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(from), n, out.begin());
        out = out.subspan(n);
        raw += n;
    }
    return {};
}

// Gives fewer bytes near the end of the image and 0 at or past it.
util::Result<std::size_t> PatchedImage::read(std::span<std::uint8_t> out) {
    using loader::disc::kLogicalSectorBytes;
    const std::uint64_t size = logical_size();
    if (pos >= size) return std::size_t{0};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - pos));
    std::size_t done = 0;
    std::uint64_t p = pos;
    while (done < n) {
        const std::uint64_t in_sector = p % kLogicalSectorBytes;
        // raw_position is asked only for the start of a piece, so a piece must stop at its
        // sector's end, where the raw positions may jump.
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kLogicalSectorBytes - in_sector));
        TRY(fill_raw(loader::disc::raw_position(p), out.subspan(done, piece)));
        done += piece;
        p += piece;
    }
    // Set only after every piece succeeded, so a failed read can be tried again from the same
    // place. out may be partly filled by then.
    pos = p;
    return n;
}

util::Result<void> PatchedImage::read_exact(std::span<std::uint8_t> out) {
    const std::size_t n = TRY(read(out));
    // On a short read pos has already moved past the bytes that were there.
    if (n != out.size()) return util::fail("{}", loader::kShortReadText);
    return {};
}

}  // namespace xdelta
