/*
 * Packs columns of values into few bytes and reads them back. The writers append to a byte vector
 * and the readers take from a Cursor, returning false on short or invalid input. No column stores
 * its element count, so the reader must be given the same count, and columns must be read in the
 * order they were written. Byte columns are the base: narrow integers, small lengths and 32-byte
 * arrays all pass through them, and strings build on lengths.
 */
#include "util/compact.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "util/unicode.hpp"

namespace util::compact {
namespace {

// Packing classes: values per byte and the base of their digits.
constexpr std::array<std::uint32_t, 6> PER_BYTE = {1, 2, 3, 4, 5, 8};
// Both tables are indexed by class, and base to the power of values per byte must not exceed 256:
// 6^3 = 216 and 3^5 = 243 fit.
constexpr std::array<std::uint32_t, 6> BASE = {256, 16, 6, 4, 3, 2};

// The tightest class whose base is above x.
constexpr std::uint32_t byte_class(std::uint8_t x) {
    if (x <= 1) return 5;
    if (x == 2) return 4;
    if (x == 3) return 3;
    if (x <= 5) return 2;
    if (x <= 15) return 1;
    return 0;
}

// Rounded up without forming n + k - 1, which would wrap for counts near 2^64.
std::uint64_t packed_size(std::uint64_t n, std::uint32_t cls) { return n / PER_BYTE[cls] + (n % PER_BYTE[cls] != 0); }

// Each value less the minimum must be below the base of the class. The subtraction wraps modulo
// 256, so a signed minimum of -2 (254) and a value of 1 give 3.
void pack(std::span<const std::uint8_t> values, std::uint8_t minimum, std::uint32_t cls, std::vector<std::uint8_t>& out) {
    const std::uint32_t k = PER_BYTE[cls], base = BASE[cls];
    if (cls == 0) {
        for (std::uint8_t v : values) out.push_back(static_cast<std::uint8_t>(v - minimum));
        return;
    }
    // The first value is the lowest digit: 1, 2, 3 in base 6 become 1 + 2 * 6 + 3 * 36 = 121. A
    // short last group leaves its upper digits at zero.
    for (std::size_t i = 0; i < values.size(); i += k) {
        std::uint32_t byte = 0, scale = 1;
        for (std::size_t j = 0; j < k && i + j < values.size(); ++j, scale *= base) {
            byte += static_cast<std::uint8_t>(values[i + j] - minimum) * scale;
        }
        out.push_back(static_cast<std::uint8_t>(byte));
    }
}

template <class U>
void put_le_n(U v, std::size_t width, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
}

// Reads without a bounds check; the caller must already hold width bytes at p.
template <class U>
U get_le_n(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return static_cast<U>(v);
}

// The smallest of 1, 2, 4 or 8 bytes that holds x: 255 needs 1, 256 needs 2.
template <class U>
std::size_t width_of(U x) {
    std::uint64_t v = x;
    std::size_t w = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : v <= 0xFFFFFFFFull ? 4 : 8;
    return std::min(w, sizeof(U));
}

// Turns a width into its header step: from 8 bytes, widths 4, 2 and 1 give 1, 2 and 3.
std::size_t halvings(std::size_t from, std::size_t to) {
    std::size_t h = 0;
    while (from > to) from /= 2, ++h;
    return h;
}

}  // namespace

// Writes a head byte, then the minimum if one is used, then the packed digits. An even head 2 *
// class means no minimum, an odd head 2 * class - 1 means one follows. The signed flag only
// changes how the minimum is found and is not stored, because the reader's wrapping addition
// restores either kind.
void write_byte_column(std::span<const std::uint8_t> values, std::vector<std::uint8_t>& out, bool is_signed) {
    const std::size_t n = values.size();
    // Up to two values go out raw with no head; read_byte_column takes the same branch from the
    // count alone.
    if (n <= 2) {
        out.insert(out.end(), values.begin(), values.end());
        return;
    }
    std::uint8_t lo, hi;
    bool negative = false;
    if (is_signed) {
        auto [mn, mx] = std::minmax_element(values.begin(), values.end(), [](std::uint8_t a, std::uint8_t b) {
            return static_cast<std::int8_t>(a) < static_cast<std::int8_t>(b);
        });
        lo = *mn, hi = *mx;
        negative = static_cast<std::int8_t>(lo) < 0;
    } else {
        auto [mn, mx] = std::minmax_element(values.begin(), values.end());
        lo = *mn, hi = *mx;
    }
    // A negative value is a byte of 128 or more, so without a minimum only class 0 can hold it,
    // however small hi is.
    const std::uint32_t plain = negative ? 0 : byte_class(hi);
    // Wraps correctly for signed data: -1 to 1 is 1 - 255 = 2 modulo 256, which is class 4. Six
    // such values are written as head 7, minimum 255 and two packed bytes.
    const std::uint32_t ranged = byte_class(static_cast<std::uint8_t>(hi - lo));
    if (n >= 6 && ranged > plain) {
        out.push_back(static_cast<std::uint8_t>(2 * ranged - 1));
        out.push_back(lo);
        pack(values, lo, ranged, out);
    } else {
        out.push_back(static_cast<std::uint8_t>(2 * plain));
        pack(values, 0, plain, out);
    }
}

// Has no head: the first value goes to the lowest bit and any nonzero value counts as 1, so 1, 0,
// 1 becomes 5. Spare bits in the last byte are zero.
void write_bit_column(std::span<const std::uint8_t> values, std::vector<std::uint8_t>& out) {
    for (std::size_t i = 0; i < values.size(); i += 8) {
        std::uint8_t byte = 0;
        for (std::size_t j = 0; j < 8 && i + j < values.size(); ++j) byte |= static_cast<std::uint8_t>((values[i + j] ? 1 : 0) << j);
        out.push_back(byte);
    }
}

// Chooses the narrowest width for the values, or for their distances from the minimum when there
// are at least six and that is narrower. For 32-bit values from 1000 to 1200 the distances fit one
// byte, so the head is 2 * 2 - 1 = 3, followed by 1000 in four bytes and the distances as a byte
// column.
template <class T>
void write_int_column(std::span<const T> values, std::vector<std::uint8_t>& out) {
    using U = std::make_unsigned_t<T>;
    constexpr std::size_t W = sizeof(T);
    const std::size_t n = values.size();
    if (n == 0) return;
    // A lone 16-bit value is written raw, as a head would save nothing. read_int_column must keep
    // the same exception.
    if (W == 2 && n == 1) {
        put_le_n(static_cast<U>(values[0]), 2, out);
        return;
    }
    auto [mn, mx] = std::minmax_element(values.begin(), values.end());
    const T lo = *mn, hi = *mx;
    // The reader does not extend signs, so a negative value without a minimum needs the full
    // width.
    const std::size_t plain = (std::is_signed_v<T> && lo < 0) ? W : width_of(static_cast<U>(hi));
    // Subtracts as unsigned, since the distance between the extremes of a signed type would
    // overflow it.
    const std::size_t ranged = width_of(static_cast<U>(static_cast<U>(hi) - static_cast<U>(lo)));
    const bool with_min = n >= 6 && ranged < plain;
    const std::size_t width = with_min ? ranged : plain;
    const U base = with_min ? static_cast<U>(lo) : U{0};
    out.push_back(static_cast<std::uint8_t>(2 * halvings(W, width) - (with_min ? 1 : 0)));
    if (with_min) put_le_n(base, W, out);
    // One-byte results go through the byte column, which adds its own head and may pack several
    // values into a byte.
    if (width == 1) {
        std::vector<std::uint8_t> bytes(n);
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(static_cast<U>(values[i]) - base);
        write_byte_column(bytes, out);
        return;
    }
    out.reserve(out.size() + n * width);
    for (T v : values) put_le_n(static_cast<U>(static_cast<U>(v) - base), width, out);
}

// 255 marks a length kept in the second column. A length of exactly 255 must go there too, or the
// reader could not tell it from the mark: 3, 255, 400 is stored as 3, 255, 255 and then 255, 400.
void write_length_column(std::span<const std::uint64_t> lengths, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> small(lengths.size());
    std::vector<std::uint64_t> large;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        small[i] = static_cast<std::uint8_t>(std::min<std::uint64_t>(lengths[i], 255));
        if (lengths[i] >= 255) large.push_back(lengths[i]);
    }
    write_byte_column(small, out);
    write_int_column<std::uint64_t>(large, out);
}

// All lengths come first, then the texts end to end without separators.
void write_string_column(std::span<const std::string> texts, std::vector<std::uint8_t>& out) {
    std::vector<std::uint64_t> lengths;
    lengths.reserve(texts.size());
    for (const auto& t : texts) lengths.push_back(t.size());
    write_length_column(lengths, out);
    for (const auto& t : texts) out.insert(out.end(), t.begin(), t.end());
}

// Flattens the arrays into one byte column, so a single class and minimum serve all of them.
void write_array_column(std::span<const Array32> arrays, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(arrays.size() * 32);
    for (const auto& a : arrays) bytes.insert(bytes.end(), a.begin(), a.end());
    write_byte_column(bytes, out);
}

bool read_byte_column(Cursor& in, std::uint64_t n, std::vector<std::uint8_t>& out) {
    out.clear();
    if (n <= 2) {
        const std::uint8_t* p = in.take(n);
        if (!p) return false;
        out.assign(p, p + n);
        return true;
    }
    const std::uint8_t* head = in.take(1);
    // Class 5 without a minimum gives the highest head, 10.
    if (!head || *head > 10) return false;
    // Undoes both head forms: 7 and 8 each give class 4.
    const std::uint32_t cls = (*head + 1u) / 2u;
    std::uint8_t minimum = 0;
    if (*head & 1) {
        const std::uint8_t* m = in.take(1);
        if (!m) return false;
        minimum = *m;
    }
    // Takes the packed bytes before sizing the output, so a count too large for the input fails
    // before the allocation.
    const std::uint8_t* p = in.take(packed_size(n, cls));
    if (!p) return false;
    out.resize(static_cast<std::size_t>(n));
    if (cls == 0) {
        if (minimum == 0) std::memcpy(out.data(), p, out.size());
        else for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(p[i] + minimum);
        return true;
    }
    const std::uint32_t k = PER_BYTE[cls], base = BASE[cls];
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint32_t byte = p[i / k];
        // Divides away the lower digits: the third value in 121, base 6, is 121 / 6 / 6 = 3.
        for (std::uint32_t j = i % k; j > 0; --j) byte /= base;
        // The cast wraps modulo 256 and so reverses the subtraction in pack: 2 + 255 gives 1.
        out[i] = static_cast<std::uint8_t>(byte % base + minimum);
    }
    return true;
}

bool read_bit_column(Cursor& in, std::uint64_t n, std::vector<std::uint8_t>& out) {
    out.clear();
    // Rounds up without forming n + 7, which could wrap.
    const std::uint8_t* p = in.take(n / 8 + (n % 8 != 0));
    if (!p) return false;
    out.resize(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (p[i / 8] >> (i % 8)) & 1;
    return true;
}

template <class T>
bool read_int_column(Cursor& in, std::uint64_t n, std::vector<T>& out) {
    using U = std::make_unsigned_t<T>;
    constexpr std::size_t W = sizeof(T);
    out.clear();
    if (n == 0) return true;
    if (W == 2 && n == 1) {
        const std::uint8_t* p = in.take(2);
        if (!p) return false;
        out.push_back(static_cast<T>(get_le_n<U>(p, 2)));
        return true;
    }
    const std::uint8_t* head = in.take(1);
    // The limit depends on the type: 2 for 16-bit, 4 for 32-bit and 6 for 64-bit values.
    if (!head || *head > 2 * halvings(W, 1)) return false;
    // Head 3 on a 32-bit type gives 4 >> 2 = 1 byte per value.
    const std::size_t width = W >> ((*head + 1u) / 2u);
    U minimum = 0;
    if (*head & 1) {
        const std::uint8_t* m = in.take(W);
        if (!m) return false;
        minimum = get_le_n<U>(m, W);
    }
    if (width == 1) {
        std::vector<std::uint8_t> bytes;
        if (!read_byte_column(in, n, bytes)) return false;
        out.resize(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = static_cast<T>(static_cast<U>(bytes[i] + minimum));
        return true;
    }
    // Dividing keeps n * width from overflowing and proves the bytes are there, so the take below
    // is not tested again.
    if (n > in.left() / width) return false;
    const std::uint8_t* p = in.take(n * width);
    out.resize(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<T>(static_cast<U>(get_le_n<U>(p + i * width, width) + minimum));
    return true;
}

// Adds up the small column first, then replaces each mark of 255 with the next large length. The
// total is set only on success, but lengths may already be changed when the call fails.
bool read_length_column(Cursor& in, std::uint64_t n, std::vector<std::uint64_t>& lengths, std::uint64_t& total) {
    std::vector<std::uint8_t> small;
    if (!read_byte_column(in, n, small)) return false;
    lengths.assign(small.begin(), small.end());
    std::uint64_t sum = 0, long_count = 0;
    for (std::uint8_t s : small) {
        sum += s;
        long_count += s == 255;
    }
    if (long_count > 0) {
        std::vector<std::uint64_t> large;
        if (!read_int_column(in, long_count, large)) return false;
        // Removes the marks from the sum before the real lengths are added: 3, 255, 255 sums to
        // 513, less 510 leaves 3, and 255 and 400 bring it to 658.
        sum -= 255 * long_count;
        std::size_t next = 0;
        for (auto& len : lengths) {
            if (len != 255) continue;
            len = large[next++];
            // Tested before adding, because a wrapped sum could slip under the limit below.
            if (len > UINT64_MAX - sum) return false;
            sum += len;
        }
    }
    if (sum > MAX_LENGTH_TOTAL) return false;
    total = sum;
    return true;
}

bool read_string_column(Cursor& in, std::uint64_t n, std::vector<std::string>& out) {
    out.clear();
    std::vector<std::uint64_t> lengths;
    std::uint64_t total = 0;
    if (!read_length_column(in, n, lengths, total)) return false;
    const std::uint8_t* p = in.take(total);
    if (!p) return false;
    // Validating the joined bytes once is enough with the start check below: a text cut inside a
    // character would make the next non-empty one start with a continuation byte. Empty texts skip
    // that check, as p may then be at the end.
    if (!valid_utf8(std::span(p, static_cast<std::size_t>(total)))) return false;
    out.reserve(lengths.size());
    for (std::uint64_t len : lengths) {
        // Each text on its own must be UTF-8: none may begin inside a character.
        if (len > 0 && (*p & 0xC0) == 0x80) return false;
        out.emplace_back(reinterpret_cast<const char*>(p), static_cast<std::size_t>(len));
        p += len;
    }
    return true;
}

bool read_array_column(Cursor& in, std::uint64_t n, std::vector<Array32>& out) {
    out.clear();
    // From 2^59 on, n * 32 would wrap past 64 bits and pass as a small count.
    if (n >= (std::uint64_t{1} << 59)) return false;
    std::vector<std::uint8_t> bytes;
    if (!read_byte_column(in, n * 32, bytes)) return false;
    out.resize(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data(), bytes.data() + 32 * i, 32);
    return true;
}

bool read_presence_column(Cursor& in, std::uint64_t n, std::vector<std::uint8_t>& flags, std::uint64_t& present) {
    if (!read_bit_column(in, n, flags)) return false;
    present = 0;
    // Each flag was unpacked as 0 or 1, so the sum is the number of set flags.
    for (std::uint8_t f : flags) present += f;
    return true;
}

// The template bodies are in this source file, so other files can link only against the types
// instantiated here; a new element type needs a line for both writing and reading.
template void write_int_column<std::uint16_t>(std::span<const std::uint16_t>, std::vector<std::uint8_t>&);
template void write_int_column<std::int16_t>(std::span<const std::int16_t>, std::vector<std::uint8_t>&);
template void write_int_column<std::uint32_t>(std::span<const std::uint32_t>, std::vector<std::uint8_t>&);
template void write_int_column<std::int32_t>(std::span<const std::int32_t>, std::vector<std::uint8_t>&);
template void write_int_column<std::uint64_t>(std::span<const std::uint64_t>, std::vector<std::uint8_t>&);
template void write_int_column<std::int64_t>(std::span<const std::int64_t>, std::vector<std::uint8_t>&);
template bool read_int_column<std::uint16_t>(Cursor&, std::uint64_t, std::vector<std::uint16_t>&);
template bool read_int_column<std::int16_t>(Cursor&, std::uint64_t, std::vector<std::int16_t>&);
template bool read_int_column<std::uint32_t>(Cursor&, std::uint64_t, std::vector<std::uint32_t>&);
template bool read_int_column<std::int32_t>(Cursor&, std::uint64_t, std::vector<std::int32_t>&);
template bool read_int_column<std::uint64_t>(Cursor&, std::uint64_t, std::vector<std::uint64_t>&);
template bool read_int_column<std::int64_t>(Cursor&, std::uint64_t, std::vector<std::int64_t>&);

}  // namespace util::compact
