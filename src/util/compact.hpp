#pragma once
// The compact column encoding shared by map files and session messages: every field of a record
// type becomes a column of values, each column packed as tightly as its values allow.
//
// Writers append one column to `out`. Readers take one column of `n` values from a cursor and
// return false on damaged input (truncated, a packing byte out of range, a length total out of
// range, text that is not UTF-8); every reader checks that the bytes of its column are there
// before it reserves room for the values, so a huge claimed count fails instead of allocating.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "util/bytes.hpp"

namespace util::compact {

// Largest total of one length column: larger totals are refused as damaged.
inline constexpr std::uint64_t MAX_LENGTH_TOTAL = (std::uint64_t{1} << 51) - 2;

// Byte column: up to 2 values as they are; otherwise a packing byte, a minimum when it is odd,
// and the values packed 1, 2, 3, 4, 5 or 8 to a byte. Signed columns compare values as i8.
void write_byte_column(std::span<const std::uint8_t> values, std::vector<std::uint8_t>& out, bool is_signed = false);
// Bit column: 8 values to a byte, first value in bit 0.
void write_bit_column(std::span<const std::uint8_t> values, std::vector<std::uint8_t>& out);
// Integer column of 2-, 4- or 8-byte values: a packing byte, a minimum when it is odd, and the
// values at the narrowest width that holds them (1-byte values as a byte column of their own).
template <class T>
void write_int_column(std::span<const T> values, std::vector<std::uint8_t>& out);
// Length column: the lengths up to 254 as a byte column (255 standing for a longer one), then
// the longer lengths as a u64 column.
void write_length_column(std::span<const std::uint64_t> lengths, std::vector<std::uint8_t>& out);
// String column: the byte lengths, then all the bytes back to back.
void write_string_column(std::span<const std::string> texts, std::vector<std::uint8_t>& out);
// 32-byte array column: one byte column of 32 values per array.
using Array32 = std::array<std::uint8_t, 32>;
void write_array_column(std::span<const Array32> arrays, std::vector<std::uint8_t>& out);

class Cursor {
public:
    explicit Cursor(Bytes data) : data_(data) {}
    std::size_t pos() const { return pos_; }
    std::size_t left() const { return data_.size() - pos_; }
    bool at_end() const { return pos_ == data_.size(); }
    // The next n bytes, or null when fewer are left.
    const std::uint8_t* take(std::uint64_t n) {
        if (n > left()) return nullptr;
        const std::uint8_t* p = data_.data() + pos_;
        pos_ += static_cast<std::size_t>(n);
        return p;
    }

private:
    Bytes data_;
    std::size_t pos_ = 0;
};

// Each reader replaces `out` with the n values of its column.
bool read_byte_column(Cursor& in, std::uint64_t n, std::vector<std::uint8_t>& out);
bool read_bit_column(Cursor& in, std::uint64_t n, std::vector<std::uint8_t>& out);
// T is u16, i16, u32, i32, u64 or i64; a signed column is read as unsigned and taken as two's complement.
template <class T>
bool read_int_column(Cursor& in, std::uint64_t n, std::vector<T>& out);
bool read_length_column(Cursor& in, std::uint64_t n, std::vector<std::uint64_t>& lengths, std::uint64_t& total);
// The texts must each be valid UTF-8.
bool read_string_column(Cursor& in, std::uint64_t n, std::vector<std::string>& out);
// 2^59 arrays or more fail: their byte count would not fit 64 bits.
bool read_array_column(Cursor& in, std::uint64_t n, std::vector<Array32>& out);
// A bit column of presence flags; `present` counts the set ones.
bool read_presence_column(Cursor& in, std::uint64_t n, std::vector<std::uint8_t>& flags, std::uint64_t& present);

}  // namespace util::compact
