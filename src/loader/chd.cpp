/*
 * Reads hunks out of a CHD disc image with a header of version 1 to 5. Chd::open() parses the
 * header, which sets the codecs and loads the hunk map into one Entry form whatever the version.
 * read_hunk() then follows copies to their source, reads the stored bytes, decodes them by the
 * entry's codec slot and checks the CRC where the map gave one. Decoder contexts and scratch
 * buffers live in State and are reused from hunk to hunk, so two reads on one Chd must not
 * overlap. Images or hunks that need a parent are refused.
 */
#include "loader/chd.hpp"

#include <FLAC/stream_decoder.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "loader/cd_sector.hpp"
#include "util/bytes.hpp"

namespace loader::chd {

namespace {

// A frame is a raw sector followed by its subcode: 2352 + 96 = 2448.
constexpr std::uint32_t kFrameBytes = 2448;
constexpr std::uint32_t kSectorBytes = 2352;
constexpr std::uint32_t kSubcodeBytes = 96;
// The default limit, for decode_v5_map(), which is given no Limits of its own.
constexpr std::uint64_t kMaxHunks = Limits{}.max_hunks;

// Packs the first letter into the top byte, so the result compares equal to a tag read with be();
// "zlib" becomes 0x7A6C6962.
constexpr std::uint32_t tag(const char (&s)[5]) {
    return std::uint32_t{std::uint8_t(s[0])} << 24 | std::uint32_t{std::uint8_t(s[1])} << 16 | std::uint32_t{std::uint8_t(s[2])} << 8 |
           std::uint32_t{std::uint8_t(s[3])};
}

enum class Codec : std::uint8_t { None, Unsupported, Zlib, Lzma, Zstd, Flac, Huff, CdZlib, CdLzma, CdZstd, CdFlac };

// Values 0 to 3 are codec slots, and read_hunk() uses them directly as an index into the codecs.
// Values 4 to 6 equal the type numbers of a compressed version 5 map, whose numbers 7 and 8 are
// run codes and never reach an Entry.
enum Kind : std::uint8_t { kCodec0 = 0, kRaw = 4, kSelf = 5, kParent = 6, kMini = 7, kZeros = 8 };

struct Entry {
    std::uint64_t offset = 0;  // file offset; the hunk number for kSelf; the payload for kMini
    std::uint32_t length = 0;
    // Both CRCs are taken over the decoded hunk, not the stored bytes. The has_ flags are needed
    // because 0 is a possible CRC.
    std::uint32_t crc32 = 0;
    std::uint16_t crc16 = 0;
    std::uint8_t kind = kZeros;
    bool has_crc16 = false;
    bool has_crc32 = false;
};

std::uint64_t be(const std::uint8_t* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

// CRC-16/CCITT-FALSE, eight bytes a step: table k holds a byte followed by k zero bytes.
struct Crc16Tables {
    std::array<std::array<std::uint16_t, 256>, 8> t{};
    constexpr Crc16Tables() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i << 8;
            for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
            t[0][i] = static_cast<std::uint16_t>(c);
        }
        for (std::size_t k = 1; k < 8; ++k) {
            for (std::uint32_t i = 0; i < 256; ++i) {
                // Appends a zero byte to the remainder from the table before: the high byte is
                // shifted out and folded back in through table 0.
                const std::uint16_t prev = t[k - 1][i];
                t[k][i] = static_cast<std::uint16_t>((prev << 8) ^ t[0][prev >> 8]);
            }
        }
    }
};
constexpr Crc16Tables kCrc16;

std::uint16_t crc16(const std::uint8_t* p, std::size_t n) {
    const auto& t = kCrc16.t;
    std::uint16_t c = 0xFFFF;
    for (; n >= 8; n -= 8, p += 8) {
        // The running CRC is 16 bits wide, so it mixes with just the first two bytes of a step;
        // the other six index their tables as they are.
        c = static_cast<std::uint16_t>(t[7][(c >> 8) ^ p[0]] ^ t[6][(c & 0xFF) ^ p[1]] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^
                                       t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
    }
    for (; n > 0; --n, ++p) c = static_cast<std::uint16_t>((c << 8) ^ t[0][(c >> 8) ^ *p]);
    return c;
}

// MSB-first bits of the compressed map and of Huffman-coded hunks. Reads past the end give
// zeros and mark the reader overrun; the map and hunk decoders refuse their data there.
class BitReader {
public:
    explicit BitReader(util::Bytes data) : data_(data) {}
    // The next `n` bits (at most 32) without consuming them.
    std::uint32_t peek(int n) const {
        if (n == 0) return 0;
        const std::uint64_t byte = pos_ >> 3;
        // Five bytes are enough: up to 7 bits already used in the first byte plus 32 wanted make
        // 39 of the 40. At bit 13 with n = 4, the window starts at byte 1 and is shifted right by
        // 40 - 5 - 4 = 31.
        std::uint64_t v = 0;
        if (byte + 5 <= data_.size()) {
            const std::uint8_t* p = data_.data() + byte;
            v = std::uint64_t{p[0]} << 32 | std::uint64_t{p[1]} << 24 | std::uint64_t{p[2]} << 16 | std::uint64_t{p[3]} << 8 | p[4];
        } else {
            for (std::uint64_t i = 0; i < 5; ++i) v = v << 8 | (byte + i < data_.size() ? data_[byte + i] : 0);
        }
        return static_cast<std::uint32_t>((v >> (40 - (pos_ & 7) - static_cast<std::uint64_t>(n))) & ((std::uint64_t{1} << n) - 1));
    }
    void skip(int n) { pos_ += static_cast<std::uint64_t>(n); }
    std::uint32_t read(int n) {
        const std::uint32_t v = peek(n);
        skip(n);
        return v;
    }
    // Ending exactly on the last bit is no overrun. Since peek() does not move the position,
    // looking ahead past the end is not one either.
    bool overrun() const { return pos_ > data_.size() * 8; }

private:
    util::Bytes data_;
    std::uint64_t pos_ = 0;
};

// A canonical Huffman code of `Codes` symbols, at most `MaxBits` bits, longest codes first.
template <std::size_t Codes, int MaxBits>
class Huffman {
public:
    // Filled in by the caller before assign(); a length of 0 means the symbol does not occur.
    std::array<std::uint8_t, Codes> lengths{};

    // Gives each symbol its code from `lengths` and fills the lookup table.
    util::Result<void> assign() {
        // Holds the number of codes of each length at first; the loop below replaces each count
        // with the first code of that length.
        std::array<std::uint32_t, 33> start{};
        for (auto l : lengths) {
            if (l > MaxBits) return util::fail("invalid Huffman code lengths");
            ++start[l];
        }
        std::uint32_t cur = 0;
        // Works from the longest length down, halving as it goes because two codes share one
        // prefix a bit shorter. Lengths 1, 2, 2 give start[2] = 0, then (0 + 2) / 2 = 1 as
        // start[1], so the codes are 1, 00 and 01. An odd sum would leave a code without its
        // partner and is refused, except at length 1, where no shorter prefix follows.
        for (int len = 32; len > 0; --len) {
            const std::uint32_t next = (cur + start[len]) >> 1;
            if (len != 1 && next * 2 != cur + start[len]) return util::fail("invalid Huffman code lengths");
            start[len] = cur;
            cur = next;
        }
        // A code need not use up the whole table; slots left at kInvalid are what decode() reports
        // as unknown.
        lookup_.assign(std::size_t{1} << MaxBits, kInvalid);
        for (std::size_t sym = 0; sym < Codes; ++sym) {
            const std::uint32_t len = lengths[sym];
            if (len == 0) continue;
            // More codes of a length than its bits can tell apart: the table would overflow.
            if (start[len] >= (1u << len)) return util::fail("invalid Huffman code lengths");
            // A short code fills all the slots that begin with it. With MaxBits 8, the 2-bit code
            // 01 takes slots 64 to 127, each holding the symbol above the low byte and the length
            // in it.
            const std::uint32_t shift = MaxBits - len;
            const std::uint32_t first = start[len]++ << shift;
            for (std::uint32_t i = 0; i < (1u << shift); ++i) lookup_[first | i] = static_cast<std::uint32_t>(sym << 8 | len);
        }
        return {};
    }

    // Looks up MaxBits bits at once but consumes just the length of the code found. assign() must
    // have succeeded first, since it builds the table. Near the end the lookup may rest on padding
    // zeros, so callers check overrun() themselves.
    util::Result<std::uint32_t> decode(BitReader& bits) const {
        const std::uint32_t e = lookup_[bits.peek(MaxBits)];
        if (e == kInvalid) return util::fail("unknown Huffman code");
        bits.skip(static_cast<int>(e & 0xFF));
        return e >> 8;
    }

private:
    static constexpr std::uint32_t kInvalid = 0xFFFFFFFF;
    std::vector<std::uint32_t> lookup_;
};

// The map's code: 16 symbols of at most 8 bits, lengths run-length coded in 4-bit fields.
util::Result<void> import_map_code(Huffman<16, 8>& code, BitReader& bits) {
    std::size_t n = 0;
    while (n < code.lengths.size()) {
        // The value 1 is an escape. Fields 1, 1 mean a single length of 1; fields 1, 5, 2 mean 2 +
        // 3 = 5 symbols of length 5. Values above 8 are stored here and refused by assign().
        std::uint32_t v = bits.read(4);
        if (v != 1) {
            code.lengths[n++] = static_cast<std::uint8_t>(v);
            continue;
        }
        v = bits.read(4);
        if (v == 1) {
            code.lengths[n++] = 1;
            continue;
        }
        const std::uint32_t repeat = bits.read(4) + 3;
        // A run must fit the table exactly; import_byte_code() instead cuts a long run off at the
        // end.
        if (n + repeat > code.lengths.size()) return util::fail("the hunk map's code table is invalid");
        for (std::uint32_t i = 0; i < repeat; ++i) code.lengths[n++] = static_cast<std::uint8_t>(v);
    }
    return code.assign();
}

// A byte code (256 symbols, at most 16 bits) whose lengths are themselves coded with a small
// code of 24 symbols: symbol v > 0 is the length v - 1, symbol 0 repeats the last length.
util::Result<void> import_byte_code(Huffman<256, 16>& code, BitReader& bits) {
    Huffman<24, 6> small;
    small.lengths[0] = static_cast<std::uint8_t>(bits.read(3));
    // Symbols from 1 up to start - 1 keep length 0: a field of 2 gives start = 3 and leaves out
    // symbols 1 and 2. A length field of 7 ends the list, and the remaining symbols stay at 0. For
    // symbol 0 a 7 has no such meaning and assign() refuses it.
    const std::uint32_t start = bits.read(3) + 1;
    std::uint32_t count = 0;
    for (std::uint32_t i = 1; i < small.lengths.size(); ++i) {
        if (i < start || count == 7) continue;
        count = bits.read(3);
        small.lengths[i] = static_cast<std::uint8_t>(count == 7 ? 0 : count);
    }
    TRY(small.assign());
    std::size_t n = 0;
    std::uint8_t last = 0;
    while (n < code.lengths.size()) {
        const std::uint32_t v = TRY(small.decode(bits));
        if (v != 0) {
            code.lengths[n++] = last = static_cast<std::uint8_t>(v - 1);
            continue;
        }
        // Runs are 2 to 8 long, and a field of 7 adds another byte: 7 followed by 10 gives 9 + 10
        // = 19.
        std::uint32_t repeat = bits.read(3) + 2;
        if (repeat == 9) repeat += bits.read(8);
        for (; repeat != 0 && n < code.lengths.size(); --repeat) code.lengths[n++] = last;
    }
    // Past the end the reader supplies zeros, which can still decode as lengths, so a finished
    // table alone does not prove the input was long enough.
    if (bits.overrun()) return util::fail("Huffman table runs past the hunk");
    return code.assign();
}

struct CodecSlot {
    Codec codec = Codec::None;
    std::uint32_t tag = 0;  // kept to name an unsupported codec when a hunk needs it
};

Codec codec_of(std::uint32_t t) {
    switch (t) {
        case tag("zlib"): return Codec::Zlib;
        case tag("lzma"): return Codec::Lzma;
        case tag("zstd"): return Codec::Zstd;
        case tag("flac"): return Codec::Flac;
        case tag("huff"): return Codec::Huff;
        case tag("cdzl"): return Codec::CdZlib;
        case tag("cdlz"): return Codec::CdLzma;
        case tag("cdzs"): return Codec::CdZstd;
        case tag("cdfl"): return Codec::CdFlac;
        // An unknown tag is no error yet: the image still opens, and hunks in other slots can be
        // read.
        default: return Codec::Unsupported;
    }
}

std::string tag_text(std::uint32_t t) {
    std::string name;
    for (int s = 24; s >= 0; s -= 8) {
        const char c = static_cast<char>((t >> s) & 0xFF);
        name += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return name;
}

// The smallest 2^n or 3 * 2^n that holds `size` (and at least 4096): the dictionary the encoder
// was cut down to.
std::uint32_t lzma_dictionary(std::uint32_t size) {
    size = std::max<std::uint32_t>(size, 4096);
    for (int n = 12; n < 31; ++n) {
        if ((1u << n) >= size) return 1u << n;
        if ((3u << n) >= size) return 3u << n;
    }
    return 1u << 31;
}

// Feeds libFLAC headerless frames from memory, behind a made-up STREAMINFO.
struct FlacFeed {
    std::array<std::uint8_t, 42> header{};
    util::Bytes frames;
    std::uint64_t pos = 0;  // in header + frames
    std::uint8_t* out = nullptr;
    // One sample is a value for both channels, four bytes of output.
    std::uint64_t samples_wanted = 0;
    std::uint64_t samples_done = 0;
    bool big_endian = true;
    bool error = false;

    std::uint64_t size() const { return header.size() + frames.size(); }
};

FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
    auto* f = static_cast<FlacFeed*>(data);
    std::size_t n = 0;
    while (n < *bytes && f->pos < f->size()) {
        // The header and the frames are two buffers presented as one stream, so a single call may
        // copy the end of the first and the start of the second. Returning no bytes means the end
        // of the stream.
        const bool in_header = f->pos < f->header.size();
        const std::uint8_t* src = in_header ? f->header.data() + f->pos : f->frames.data() + (f->pos - f->header.size());
        const std::uint64_t left = in_header ? f->header.size() - f->pos : f->size() - f->pos;
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, *bytes - n));
        std::memcpy(buffer + n, src, k);
        n += k;
        f->pos += k;
    }
    *bytes = n;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

// libFLAC cannot report its decode position without this callback, and unflac() needs that
// position to learn how much input the frames took.
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data) {
    *offset = static_cast<FlacFeed*>(data)->pos;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const channels[],
                                          void* data) {
    auto* f = static_cast<FlacFeed*>(data);
    // The output arithmetic assumes two 16-bit channels, so a frame of another shape must be
    // refused before anything is written.
    if (frame->header.channels != 2 || frame->header.bits_per_sample != 16) {
        f->error = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    for (std::uint32_t i = 0; i < frame->header.blocksize; ++i) {
        // Tested for each sample rather than once per block, because a block may be larger than
        // the room left in `out`.
        if (f->samples_done == f->samples_wanted) {
            f->error = true;  // more samples than the hunk holds
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }
        std::uint8_t* o = f->out + f->samples_done * 4;
        for (int c = 0; c < 2; ++c) {
            // The cast keeps the low 16 bits in two's complement: -2 becomes 0xFFFE, stored as FF
            // FE in big-endian order and FE FF otherwise.
            const auto v = static_cast<std::uint16_t>(channels[c][i]);
            o[2 * c + (f->big_endian ? 0 : 1)] = static_cast<std::uint8_t>(v >> 8);
            o[2 * c + (f->big_endian ? 1 : 0)] = static_cast<std::uint8_t>(v);
        }
        ++f->samples_done;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC would look for the next frame and carry on after an error; the flag makes unflac() stop
// and refuse the hunk.
void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) { static_cast<FlacFeed*>(data)->error = true; }

constexpr std::size_t kMapHeadBytes = 16;

// The head of a compressed version 5 map: the length of the bits after it, where the first hunk's
// data starts, the CRC of the expanded map and the widths of its fields.
struct MapHead {
    std::uint64_t stream_bytes = 0;
    std::uint64_t first_offset = 0;
    std::uint16_t crc = 0;
    int length_bits = 0, self_bits = 0, parent_bits = 0;
};

util::Result<MapHead> map_head(std::span<const std::uint8_t, kMapHeadBytes> head) {
    MapHead h;
    h.stream_bytes = be(&head[0], 4);
    h.first_offset = be(&head[4], 6);
    h.crc = static_cast<std::uint16_t>(be(&head[10], 2));
    h.length_bits = head[12];
    h.self_bits = head[13];
    h.parent_bits = head[14];
    // BitReader::peek() can deliver at most 32 bits, so wider fields could not be read.
    if (h.length_bits > 32 || h.self_bits > 32 || h.parent_bits > 32) return util::fail("the hunk map's field widths are invalid");
    return h;
}

// Decodes the map's bits into `map` (resized to the layout's hunk count) and returns the CRC of
// its expanded form: type, length, offset and CRC per hunk.
util::Result<std::uint16_t> decode_map(const MapHead& head, util::Bytes stream, const MapLayout& layout, std::vector<Entry>& map) {
    const std::uint32_t hunk_count = layout.hunk_count;
    const std::uint32_t hunk_bytes = layout.hunk_bytes;
    map.assign(hunk_count, Entry{});
    BitReader bits(stream);
    Huffman<16, 8> huffman;
    TRY(import_map_code(huffman, bits));
    // The stream gives the types of all hunks first and their lengths, offsets and CRCs
    // afterwards, hence two passes over the map.
    std::uint8_t last = 0;
    std::uint32_t repeat = 0;
    for (std::uint32_t i = 0; i < hunk_count; ++i) {
        if (repeat > 0) {
            map[i].kind = last;
            --repeat;
            continue;
        }
        const std::uint32_t s = TRY(huffman.decode(bits));
        // A header may ask for half a million hunks: a stream that ends early is refused where it
        // ends, not decoded as zeros to the last hunk and then found out by the CRC.
        if (bits.overrun()) return util::fail("the hunk map's bits run past its end");
        // Codes 7 and 8 repeat the last type for this hunk and `repeat` more. Code 7 then 0 covers
        // 3 hunks; code 8 then 1 and 3 gives 18 + 16 + 3 = 37, so 38 hunks. A run longer than the
        // map ends with the loop.
        if (s == 7) {
            repeat = 2 + TRY(huffman.decode(bits));
            map[i].kind = last;
        } else if (s == 8) {
            const std::uint32_t hi = TRY(huffman.decode(bits));
            repeat = 18 + 16 * hi + TRY(huffman.decode(bits));
            map[i].kind = last;
        } else {
            map[i].kind = last = static_cast<std::uint8_t>(s);
        }
    }

    std::vector<std::uint8_t> expanded(std::size_t{hunk_count} * 12);
    std::uint64_t cur = head.first_offset;
    // Copy and parent entries are often coded relative to the one before, so the last target of
    // each sort is carried along.
    std::uint64_t last_self = 0, last_parent = 0;
    const std::uint64_t units_per_hunk = hunk_bytes / layout.unit_bytes;
    for (std::uint32_t i = 0; i < hunk_count; ++i) {
        Entry& e = map[i];
        switch (e.kind) {
            case 0: case 1: case 2: case 3:
                e.length = bits.read(head.length_bits);
                // Stored hunks lie back to back, so their offsets are summed, not read. From a
                // first offset of 124, lengths 300 and 200 give offsets 124 and 424.
                e.offset = cur;
                cur += e.length;
                e.crc16 = static_cast<std::uint16_t>(bits.read(16));
                e.has_crc16 = true;
                // Refused while the map loads, so a hunk of a compressed version 5 image never
                // reaches decode() with an empty slot.
                if (!layout.codecs[e.kind]) return util::fail("hunk {} names the empty codec slot {}", i, e.kind);
                break;
            case 4:
                e.kind = kRaw;
                e.length = hunk_bytes;
                e.offset = cur;
                cur += hunk_bytes;
                e.crc16 = static_cast<std::uint16_t>(bits.read(16));
                e.has_crc16 = true;
                break;
            case 5: e.offset = last_self = bits.read(head.self_bits); break;
            case 6: e.offset = last_parent = bits.read(head.parent_bits); break;
            // Type 10 means the hunk after the last copied one, type 9 the same one again: after
            // target 40, type 10 gives 41 and a following 9 gives 41 too.
            case 10: ++last_self; [[fallthrough]];
            case 9: e.kind = kSelf; e.offset = last_self; break;
            // The same place in the parent, counted in units: hunk 3 with hunks of 19584 bytes and
            // units of 2448 starts at unit 24.
            case 11: e.kind = kParent; e.offset = last_parent = std::uint64_t{i} * hunk_bytes / layout.unit_bytes; break;
            // One hunk further on in the parent, 8 units with those sizes.
            case 13: last_parent += units_per_hunk; [[fallthrough]];
            case 12: e.kind = kParent; e.offset = last_parent; break;
            default: return util::fail("hunk {} has the unknown map type {}", i, e.kind);
        }
        if (bits.overrun()) return util::fail("the hunk map's bits run past its end");
        // The stored CRC covers this expanded form, so the bytes must be built after the switch,
        // when types 9 to 13 have been folded into kSelf and kParent. Lengths take 3 bytes and
        // offsets 6, high byte first; fields a type does not use stay zero.
        std::uint8_t* x = &expanded[12 * std::size_t{i}];
        x[0] = e.kind;
        for (int k = 0; k < 3; ++k) x[1 + k] = static_cast<std::uint8_t>(e.length >> (8 * (2 - k)));
        for (int k = 0; k < 6; ++k) x[4 + k] = static_cast<std::uint8_t>(e.offset >> (8 * (5 - k)));
        x[10] = static_cast<std::uint8_t>(e.crc16 >> 8);
        x[11] = static_cast<std::uint8_t>(e.crc16);
    }
    return crc16(expanded.data(), expanded.size());
}

}  // namespace

util::Result<std::uint16_t> decode_v5_map(util::Bytes map, const MapLayout& layout) {
    if (layout.hunk_count > kMaxHunks) return util::fail("implausible hunk count {}", layout.hunk_count);
    // decode_map() divides by unit_bytes, so a zero must be stopped here.
    if (layout.hunk_bytes == 0 || layout.unit_bytes == 0 || layout.hunk_bytes % layout.unit_bytes != 0) {
        return util::fail("hunks of {} bytes do not hold whole units of {}", layout.hunk_bytes, layout.unit_bytes);
    }
    if (map.size() < kMapHeadBytes) return util::fail("the hunk map runs past the end of the file");
    const MapHead head = TRY(map_head(map.first<kMapHeadBytes>()));
    if (head.stream_bytes > map.size() - kMapHeadBytes) return util::fail("the hunk map runs past the end of the file");
    // Serves as scratch space and is dropped; the caller gets the computed CRC, which is not
    // compared with the head's here.
    std::vector<Entry> entries;
    return decode_map(head, map.subspan(kMapHeadBytes, static_cast<std::size_t>(head.stream_bytes)), layout, entries);
}

struct Chd::State {
    ImageFile file;
    std::uint64_t file_size = 0;
    std::uint32_t version = 0;
    std::uint32_t hunk_bytes = 0;
    // Set from version 5 headers; it stays 0 for older ones.
    std::uint32_t unit_bytes = 0;
    std::uint32_t hunk_count = 0;
    std::array<CodecSlot, 4> codecs{};
    std::vector<Entry> map;

    std::vector<std::uint8_t> packed;   // one hunk as stored
    std::vector<std::uint8_t> base;     // sector parts of a CD hunk
    std::vector<std::uint8_t> subcode;  // subcode parts of a CD hunk
    // zlib's inner state points back at this z_stream, so a State must stay where it was made. Chd
    // holds it through a unique_ptr and moves just that pointer.
    z_stream zs{};
    bool zs_ready = false;
    lzma_stream lzma = LZMA_STREAM_INIT;  // kept between hunks so its buffers are reused
    ZSTD_DCtx* zstd = nullptr;
    FLAC__StreamDecoder* flac = nullptr;

    // inflateEnd() must wait for a successful init, hence zs_ready. lzma_end() also accepts a
    // stream that is still at its initial value.
    ~State() {
        if (zs_ready) inflateEnd(&zs);
        lzma_end(&lzma);
        if (zstd) ZSTD_freeDCtx(zstd);
        if (flac) FLAC__stream_decoder_delete(flac);
    }

    util::Result<void> parse_header(const Limits& limits);
    util::Result<std::vector<std::uint8_t>> read_table(std::uint64_t offset, std::uint64_t entry_bytes);
    util::Result<void> read_v12_map(std::uint32_t header_bytes);
    util::Result<void> read_v34_map(std::uint32_t header_bytes);
    util::Result<void> read_v5_map(std::uint64_t map_offset, bool compressed);
    util::Result<void> read_hunk(std::uint32_t hunk, std::span<std::uint8_t> out);
    util::Result<void> decode(const CodecSlot& slot, util::Bytes in, std::span<std::uint8_t> out);
    util::Result<void> inflate_raw(util::Bytes in, std::span<std::uint8_t> out);
    util::Result<void> unlzma(util::Bytes in, std::span<std::uint8_t> out);
    util::Result<void> unzstd(util::Bytes in, std::span<std::uint8_t> out);
    util::Result<std::uint64_t> unflac(util::Bytes in, std::span<std::uint8_t> out, bool big_endian, std::uint32_t block);
    util::Result<void> decode_cd(Codec codec, util::Bytes in, std::span<std::uint8_t> out);
};

util::Result<void> Chd::State::parse_header(const Limits& limits) {
    file_size = TRY(file.size());
    std::array<std::uint8_t, 124> h{};
    // A short read is allowed, because old headers are shorter than the buffer; the two checks on
    // `got` decide whether enough arrived, first for the tag and version, then for the full
    // length.
    const std::size_t got = TRY(file.read_at(0, h));
    if (got < 16) return util::fail("the header is truncated");
    if (std::memcmp(h.data(), "MComprHD", 8) != 0) return util::fail("no CHD tag");
    const auto length = static_cast<std::uint32_t>(be(&h[8], 4));
    version = static_cast<std::uint32_t>(be(&h[12], 4));
    static constexpr std::uint32_t kLengths[] = {0, 76, 80, 120, 108, 124};
    // Must come before the table lookup, which uses the version as its index.
    if (version < 1 || version > 5) return util::fail("unknown header version {}", version);
    if (length != kLengths[version]) return util::fail("a version {} header of {} bytes", version, length);
    if (got < length) return util::fail("the header is truncated");

    std::uint64_t hunks = 0;
    std::uint64_t hunk_size = 0;
    if (version <= 4) {
        const auto flags = static_cast<std::uint32_t>(be(&h[16], 4));
        if (flags & 1) return util::fail("parent required");
        if (flags & ~3u) return util::fail("unknown header flags {:#x}", flags);
        const auto compression = static_cast<std::uint32_t>(be(&h[20], 4));
        // Versions 1 to 4 have one codec for the whole image, kept in slot 0, where their kCodec0
        // entries find it.
        if (compression == 0) codecs[0].codec = Codec::None;
        else if (compression == 1 || compression == 2) codecs[0].codec = Codec::Zlib;
        else return util::fail("unsupported compression {}", compression);
    }
    if (version <= 2) {
        // A version 1 header ends at byte 76 and so has no sector size field; 512 is used instead.
        const std::uint64_t sector = version == 1 ? 512 : be(&h[76], 4);
        hunk_size = be(&h[24], 4) * sector;
        hunks = be(&h[28], 4);
    } else if (version <= 4) {
        hunks = be(&h[24], 4);
        hunk_size = be(&h[version == 3 ? 76 : 44], 4);
    } else {
        for (int i = 0; i < 4; ++i) {
            const auto t = static_cast<std::uint32_t>(be(&h[16 + 4 * i], 4));
            codecs[i] = {t == 0 ? Codec::None : codec_of(t), t};
        }
        const std::uint64_t logical = be(&h[32], 8);
        hunk_size = be(&h[56], 4);
        unit_bytes = static_cast<std::uint32_t>(be(&h[60], 4));
        if (hunk_size == 0 || unit_bytes == 0 || hunk_size % unit_bytes != 0) {
            return util::fail("hunks of {} bytes do not hold whole units of {}", hunk_size, unit_bytes);
        }
        // Rounds up: 50000 bytes in hunks of 19584 make 2 whole hunks and a partial one, so 3.
        // Testing the remainder avoids an addition that could wrap for a huge logical size.
        hunks = logical / hunk_size + (logical % hunk_size != 0);
        // Version 5 has no parent flag; any nonzero byte in the parent hash at 104 to 123 marks an
        // image that depends on another.
        if (std::any_of(h.begin() + 104, h.begin() + 124, [](std::uint8_t b) { return b != 0; })) return util::fail("parent required");
    }
    // Compared as 64-bit values, before the casts below could cut a huge number down to a
    // plausible one.
    if (hunk_size == 0 || hunk_size > limits.max_hunk_bytes) return util::fail("implausible hunk size {}", hunk_size);
    if (hunks > limits.max_hunks) return util::fail("implausible hunk count {}", hunks);
    hunk_bytes = static_cast<std::uint32_t>(hunk_size);
    hunk_count = static_cast<std::uint32_t>(hunks);
    if (version <= 2) return read_v12_map(length);
    if (version <= 4) return read_v34_map(length);
    return read_v5_map(be(&h[40], 8), codecs[0].codec != Codec::None);
}

// The map's bytes, once they are known to lie inside the file; also sizes the map.
util::Result<std::vector<std::uint8_t>> Chd::State::read_table(std::uint64_t offset, std::uint64_t entry_bytes) {
    const std::uint64_t bytes = std::uint64_t{hunk_count} * entry_bytes;
    if (!util::in_bounds(file_size, offset, bytes)) return util::fail("the hunk map runs past the end of the file");
    std::vector<std::uint8_t> raw(bytes);
    TRY(file.read_exact_at(offset, raw));
    map.resize(hunk_count);
    return raw;
}

util::Result<void> Chd::State::read_v12_map(std::uint32_t header_bytes) {
    const auto raw = TRY(read_table(header_bytes, 8));
    for (std::uint32_t i = 0; i < hunk_count; ++i) {
        const std::uint64_t v = be(&raw[8 * std::size_t{i}], 8);
        Entry& e = map[i];
        // The low 44 bits are the offset and the top 20 the length. These versions have no type
        // field, so a stored length equal to the hunk size is what marks an uncompressed hunk.
        e.offset = v & ((std::uint64_t{1} << 44) - 1);
        e.length = static_cast<std::uint32_t>(v >> 44);
        e.kind = e.length == hunk_bytes ? kRaw : kCodec0;
    }
    return {};
}

util::Result<void> Chd::State::read_v34_map(std::uint32_t header_bytes) {
    const auto raw = TRY(read_table(header_bytes, 16));
    for (std::uint32_t i = 0; i < hunk_count; ++i) {
        const std::uint8_t* r = &raw[16 * std::size_t{i}];
        Entry& e = map[i];
        e.offset = be(r, 8);
        e.crc32 = static_cast<std::uint32_t>(be(r + 8, 4));
        // The length's high byte comes after its low two: bytes 4C 80 00 give 19584, and 4C 80 01
        // give 65536 more.
        e.length = static_cast<std::uint32_t>(be(r + 12, 2) | std::uint64_t{r[14]} << 16);
        e.has_crc32 = (r[15] & 0x10) == 0;
        // These type numbers differ from Kind and must be translated. For type 3 the offset just
        // read is the hunk's 8-byte pattern, and for type 4 a hunk number.
        switch (r[15] & 0x0F) {
            case 1: e.kind = kCodec0; break;
            case 2: e.kind = kRaw; break;
            case 3: e.kind = kMini; break;
            case 4: e.kind = kSelf; break;
            case 5: e.kind = kParent; break;
            default: return util::fail("hunk {} has the unknown map type {}", i, r[15] & 0x0F);
        }
    }
    return {};
}

// The map is sized only once its bytes are known to lie inside the file (read_table, decode_map).
util::Result<void> Chd::State::read_v5_map(std::uint64_t map_offset, bool compressed) {
    if (!compressed) {
        const auto raw = TRY(read_table(map_offset, 4));
        for (std::uint32_t i = 0; i < hunk_count; ++i) {
            // Positions are counted in hunks from the start of the file: block 3 with hunks of
            // 19584 bytes lies at 58752. Block 0 would be the header itself, so it is free to mean
            // a hunk of zeros. This map carries no CRCs.
            const std::uint64_t block = be(&raw[4 * std::size_t{i}], 4);
            map[i].kind = block == 0 ? kZeros : kRaw;
            map[i].offset = block * hunk_bytes;
            map[i].length = hunk_bytes;
        }
        return {};
    }

    std::array<std::uint8_t, kMapHeadBytes> head{};
    if (!util::in_bounds(file_size, map_offset, head.size())) return util::fail("the hunk map runs past the end of the file");
    TRY(file.read_exact_at(map_offset, head));
    const MapHead h = TRY(map_head(head));
    // The check above has already placed the head inside the file, so the sum cannot wrap.
    if (!util::in_bounds(file_size, map_offset + kMapHeadBytes, h.stream_bytes)) return util::fail("the hunk map runs past the end of the file");
    std::vector<std::uint8_t> stream(h.stream_bytes);
    TRY(file.read_exact_at(map_offset + kMapHeadBytes, stream));
    MapLayout layout{hunk_count, hunk_bytes, unit_bytes, {}};
    for (std::size_t i = 0; i < codecs.size(); ++i) layout.codecs[i] = codecs[i].codec != Codec::None;
    if (TRY(decode_map(h, stream, layout, map)) != h.crc) return util::fail("the hunk map fails its CRC");
    return {};
}

util::Result<void> Chd::State::inflate_raw(util::Bytes in, std::span<std::uint8_t> out) {
    if (!zs_ready) {
        // Negative window bits select raw deflate, with no zlib header or checksum; 15 is the
        // largest window. Later hunks reset this stream instead of setting it up again.
        if (inflateInit2(&zs, -15) != Z_OK) return util::fail("deflate decoder cannot start");
        zs_ready = true;
    } else if (inflateReset(&zs) != Z_OK) {
        return util::fail("deflate decoder cannot restart");
    }
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&zs, Z_FINISH);
    // The reference encoder flushes without always closing the stream; a full output is what counts.
    if ((r != Z_STREAM_END && r != Z_OK && r != Z_BUF_ERROR) || zs.avail_out != 0) return util::fail("deflate data does not decode");
    return {};
}

util::Result<void> Chd::State::unlzma(util::Bytes in, std::span<std::uint8_t> out) {
    // Hunks carry no LZMA properties, so the filter has to be set up here with the values the data
    // was encoded with; a different lc, lp or pb would decode to garbage.
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 6)) return util::fail("LZMA decoder cannot start");
    opt.dict_size = lzma_dictionary(static_cast<std::uint32_t>(out.size()));
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream& s = lzma;
    if (lzma_raw_decoder(&s, filters) != LZMA_OK) return util::fail("LZMA decoder cannot start");
    s.next_in = in.data();
    s.avail_in = in.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    // No end marker: the stream is done when the output is full.
    const lzma_ret r = lzma_code(&s, LZMA_RUN);
    // LZMA_OK with a full output is an ordinary success, as is LZMA_STREAM_END; stopping with room
    // left means the input was too short.
    if ((r != LZMA_OK && r != LZMA_STREAM_END) || s.avail_out != 0) return util::fail("LZMA data does not decode");
    return {};
}

util::Result<void> Chd::State::unzstd(util::Bytes in, std::span<std::uint8_t> out) {
    if (!zstd && !(zstd = ZSTD_createDCtx())) return util::fail("zstd decoder cannot start");
    const std::size_t r = ZSTD_decompressDCtx(zstd, out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(r)) return util::fail("zstd data does not decode: {}", ZSTD_getErrorName(r));
    // Data that decodes to less than the buffer is no error to zstd, so the size needs its own
    // check.
    if (r != out.size()) return util::fail("zstd data decodes to {} bytes, not {}", r, out.size());
    return {};
}

// Decodes 16-bit stereo FLAC frames into `out`; returns the bytes of `in` they took.
util::Result<std::uint64_t> Chd::State::unflac(util::Bytes in, std::span<std::uint8_t> out, bool big_endian, std::uint32_t block) {
    if (!flac && !(flac = FLAC__stream_decoder_new())) return util::fail("FLAC decoder cannot start");
    FlacFeed feed;
    // fLaC, a last STREAMINFO block of 34 bytes: block size, 44100 Hz, 2 channels, 16 bits.
    const std::uint8_t head[] = {'f', 'L', 'a', 'C', 0x80, 0, 0, 0x22, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block),
                                 static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block), 0, 0, 0, 0, 0, 0,
                                 0x0A, 0xC4, 0x42, 0xF0, 0, 0, 0, 0};
    std::memcpy(feed.header.data(), head, sizeof head);
    feed.frames = in;
    feed.out = out.data();
    feed.samples_wanted = out.size() / 4;
    feed.big_endian = big_endian;
    if (FLAC__stream_decoder_init_stream(flac, flac_read, nullptr, flac_tell, nullptr, nullptr, flac_write, nullptr, flac_error, &feed) !=
        FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        return util::fail("FLAC decoder cannot start");
    }
    bool ok = true;
    // Early steps consume the made-up header; later ones decode a frame each and call
    // flac_write(). Stopping at the wanted count matters, because in a CD hunk other data follows
    // the last frame.
    while (feed.samples_done < feed.samples_wanted && !feed.error) {
        if (!FLAC__stream_decoder_process_single(flac) ||
            FLAC__stream_decoder_get_state(flac) == FLAC__STREAM_DECODER_END_OF_STREAM) {
            ok = false;
            break;
        }
    }
    // Asked for before the finish call, which resets the decoder. The finish itself runs on
    // failure too, so that the next hunk can initialise the decoder again.
    FLAC__uint64 position = 0;
    const bool have_position = ok && !feed.error && FLAC__stream_decoder_get_decode_position(flac, &position);
    FLAC__stream_decoder_finish(flac);
    if (!have_position || feed.samples_done != feed.samples_wanted || position < feed.header.size()) {
        return util::fail("FLAC data does not decode");
    }
    // The 42 made-up header bytes are not part of `in`: a position of 10042 means 10000 bytes were
    // used. decode_cd() finds the subcode from this count.
    return position - feed.header.size();
}

util::Result<void> Chd::State::decode_cd(Codec codec, util::Bytes in, std::span<std::uint8_t> out) {
    const std::uint32_t frames = hunk_bytes / kFrameBytes;
    base.resize(std::size_t{frames} * kSectorBytes);
    subcode.resize(std::size_t{frames} * kSubcodeBytes);
    util::Bytes ecc_flags;
    if (codec == Codec::CdFlac) {
        // 588 stereo samples fill one 2352-byte sector. For 8 frames the size starts at 4704 and
        // is halved once to 2352. These hunks have no flag bytes, so ecc_flags stays empty and no
        // parity is rebuilt.
        std::uint32_t block = frames * 588;
        while (block > 2352) block /= 2;
        const std::uint64_t used = TRY(unflac(in, base, true, block));
        TRY(inflate_raw(in.subspan(used), subcode));
    } else {
        // The hunk starts with one flag bit per frame, then the length of the packed sectors, the
        // sectors and the subcode. Hunks of 19584 bytes hold 8 frames, so 1 flag byte and 2 length
        // bytes put the sectors at offset 3.
        const std::size_t flag_bytes = (frames + 7) / 8;
        const std::size_t length_bytes = hunk_bytes < 65536 ? 2 : 3;
        if (in.size() < flag_bytes + length_bytes) return util::fail("compressed hunk too short");
        const std::uint64_t base_len = be(in.data() + flag_bytes, static_cast<int>(length_bytes));
        const std::size_t start = flag_bytes + length_bytes;
        // The size check above keeps this subtraction from wrapping.
        if (base_len > in.size() - start) return util::fail("compressed sectors run past the hunk");
        ecc_flags = in.first(flag_bytes);
        const util::Bytes base_in = in.subspan(start, base_len);
        const util::Bytes sub_in = in.subspan(start + base_len);
        if (codec == Codec::CdZlib) TRY(inflate_raw(base_in, base));
        else if (codec == Codec::CdLzma) TRY(unlzma(base_in, base));
        else TRY(unzstd(base_in, base));
        // Zstd hunks pack their subcode with zstd as well; the zlib and LZMA ones both use deflate
        // for it.
        if (codec == Codec::CdZstd) TRY(unzstd(sub_in, subcode));
        else TRY(inflate_raw(sub_in, subcode));
    }
    for (std::uint32_t f = 0; f < frames; ++f) {
        std::uint8_t* frame = out.data() + std::size_t{f} * kFrameBytes;
        std::memcpy(frame, base.data() + std::size_t{f} * kSectorBytes, kSectorBytes);
        std::memcpy(frame + kSectorBytes, subcode.data() + std::size_t{f} * kSubcodeBytes, kSubcodeBytes);
        // Frame 10 is bit 2 of byte 1. The sector must already be in place, since the sync pattern
        // and parity are rebuilt there from its other bytes.
        if (!ecc_flags.empty() && (ecc_flags[f / 8] >> (f % 8)) & 1) cd::restore_sync_and_parity(std::span<std::uint8_t, 2352>(frame, 2352));
    }
    return {};
}

util::Result<void> Chd::State::decode(const CodecSlot& slot, util::Bytes in, std::span<std::uint8_t> out) {
    const Codec codec = slot.codec;
    switch (codec) {
        case Codec::Zlib: return inflate_raw(in, out);
        case Codec::Lzma: return unlzma(in, out);
        case Codec::Zstd: return unzstd(in, out);
        case Codec::Flac: {
            // The first byte gives the order of the output samples, B for big-endian and L for
            // little-endian; the FLAC frames start after it.
            if (in.empty() || (in[0] != 'L' && in[0] != 'B')) return util::fail("FLAC hunk without its byte order");
            // Four bytes make a sample, so a hunk of 19584 bytes has 4896, halved to 2448 and then
            // 1224.
            std::uint32_t block = hunk_bytes / 4;
            while (block > 2048) block /= 2;
            TRY(unflac(in.subspan(1), out, in[0] == 'B', block));
            return {};
        }
        case Codec::CdZlib: case Codec::CdLzma: case Codec::CdZstd: case Codec::CdFlac:
            // decode_cd() works in whole frames and would leave a remainder of `out` unwritten.
            if (hunk_bytes % kFrameBytes != 0) return util::fail("CD codec on hunks of {} bytes", hunk_bytes);
            return decode_cd(codec, in, out);
        case Codec::Huff: {
            BitReader bits(in);
            Huffman<256, 16> code;
            TRY(import_byte_code(code, bits));
            // A damaged hunk is refused where its bits run out, not after a whole hunk of zeros.
            for (auto& b : out) {
                b = static_cast<std::uint8_t>(TRY(code.decode(bits)));
                if (bits.overrun()) return util::fail("Huffman data runs past the hunk");
            }
            return {};
        }
        case Codec::Unsupported: return util::fail("unsupported codec {}", tag_text(slot.tag));
        case Codec::None: break;
    }
    // Reached by versions 1 to 4 when the header says no compression but the map marks a hunk as
    // compressed.
    return util::fail("hunk compressed without a codec");
}

util::Result<void> Chd::State::read_hunk(std::uint32_t hunk, std::span<std::uint8_t> out) {
    if (hunk >= hunk_count) return util::fail("hunk out of range");
    if (out.size() != hunk_bytes) return util::fail("hunk buffer of {} bytes, not {}", out.size(), hunk_bytes);
    // Copies only point back to earlier hunks, so following them always ends.
    while (map[hunk].kind == kSelf) {
        const std::uint64_t target = map[hunk].offset;
        // A hunk naming itself is refused as well, since it would loop forever. The 64-bit target
        // is compared before it is narrowed.
        if (target >= hunk) return util::fail("hunk {} copies hunk {}, which does not come before it", hunk, target);
        hunk = static_cast<std::uint32_t>(target);
    }
    // Taken after the loop, so a copied hunk is checked against the CRC of the hunk it copies.
    const Entry& e = map[hunk];
    switch (e.kind) {
        case kZeros: std::fill(out.begin(), out.end(), 0); return {};
        case kParent: return util::fail("parent required");
        case kMini:
            // Repeats the eight payload bytes, highest first: an offset of 0x0102030405060708
            // gives 01 02 up to 08, then 01 again.
            for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(e.offset >> (8 * (7 - i % 8)));
            break;
        case kRaw:
            // Uses hunk_bytes, not the entry's own length: a raw hunk always fills the whole
            // buffer, whatever length a version 3 or 4 map states.
            if (!util::in_bounds(file_size, e.offset, hunk_bytes)) return util::fail("hunk data runs past the end of the file");
            TRY(file.read_exact_at(e.offset, out));
            break;
        default: {
            // Checked before the buffer is resized, so a false length cannot ask for more memory
            // than the file has bytes.
            if (!util::in_bounds(file_size, e.offset, e.length)) return util::fail("hunk data runs past the end of the file");
            packed.resize(e.length);
            TRY(file.read_exact_at(e.offset, packed));
            TRY(decode(codecs[e.kind], packed, out));
        }
    }
    if (e.has_crc16 && crc16(out.data(), out.size()) != e.crc16) return util::fail("hunk data fails its CRC");
    if (version <= 4 && e.has_crc32 && crc32(0, out.data(), static_cast<uInt>(out.size())) != e.crc32) {
        return util::fail("hunk data fails its CRC");
    }
    return {};
}

// The special members are defined here because the unique_ptr needs the complete State to destroy
// it. A Chd that has been moved from holds no state and may only be assigned to or destroyed.
Chd::Chd(std::unique_ptr<State> state) : state_(std::move(state)) {}
Chd::Chd(Chd&&) noexcept = default;
Chd& Chd::operator=(Chd&&) noexcept = default;
Chd::~Chd() = default;

// Takes over the file; if the header or map is refused, the half-built State goes and the file
// with it.
util::Result<Chd> Chd::open(ImageFile file, const Limits& limits) {
    auto state = std::make_unique<State>();
    state->file = std::move(file);
    TRY(state->parse_header(limits));
    return Chd(std::move(state));
}

std::uint32_t Chd::hunk_bytes() const { return state_->hunk_bytes; }
std::uint32_t Chd::hunk_count() const { return state_->hunk_count; }

util::Result<void> Chd::read_hunk(std::uint32_t hunk, std::span<std::uint8_t> out) { return state_->read_hunk(hunk, out); }

}  // namespace loader::chd
