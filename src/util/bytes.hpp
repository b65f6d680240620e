#pragma once
// Bounds-checked little-endian reading of untrusted bytes. Every offset and size is computed in
// 64 bits and checked before any access, so hostile sizes fail with an error instead of wrapping.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

using Bytes = std::span<const std::uint8_t>;

// True when [offset, offset + size) lies inside a buffer of `len` bytes (no overflow possible).
constexpr bool in_bounds(std::uint64_t len, std::uint64_t offset, std::uint64_t size) {
    return offset <= len && size <= len - offset;
}

// Checked a * b for sizes; fails when the product does not fit in 64 bits.
Result<std::uint64_t> mul_size(std::uint64_t a, std::uint64_t b, std::string_view what);
Result<std::uint64_t> add_size(std::uint64_t a, std::uint64_t b, std::string_view what);

template <class T>
constexpr T load_le(const std::uint8_t* p) {
    static_assert(std::is_integral_v<T>);
    std::make_unsigned_t<T> v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(std::make_unsigned_t<T>(p[i]) << (8 * i));
    return static_cast<T>(v);
}

// Reads a T at `offset` of `data`, or fails naming the offset.
template <class T>
Result<T> read_le(Bytes data, std::uint64_t offset) {
    if (!in_bounds(data.size(), offset, sizeof(T))) {
        return fail("read of {} bytes at offset {:#x} is past the end ({} bytes)", sizeof(T), offset, data.size());
    }
    return load_le<T>(data.data() + offset);
}

class ByteReader {
public:
    explicit ByteReader(Bytes data, std::uint64_t pos = 0) : data_(data), pos_(pos) {}

    std::uint64_t pos() const { return pos_; }
    std::uint64_t size() const { return data_.size(); }
    std::uint64_t remaining() const { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }
    Bytes data() const { return data_; }

    Result<void> seek(std::uint64_t pos);
    Result<void> skip(std::uint64_t n);
    Result<Bytes> bytes(std::uint64_t n);

    template <class T>
    Result<T> read() {
        auto v = read_le<T>(data_, pos_);
        if (v) pos_ += sizeof(T);
        return v;
    }
    Result<std::uint8_t> u8() { return read<std::uint8_t>(); }
    Result<std::int8_t> i8() { return read<std::int8_t>(); }
    Result<std::uint16_t> u16() { return read<std::uint16_t>(); }
    Result<std::int16_t> i16() { return read<std::int16_t>(); }
    Result<std::uint32_t> u32() { return read<std::uint32_t>(); }
    Result<std::int32_t> i32() { return read<std::int32_t>(); }
    Result<std::uint64_t> u64() { return read<std::uint64_t>(); }

private:
    Bytes data_;
    std::uint64_t pos_;
};

// Little-endian writers for building byte buffers (encoders, tests).
inline void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
template <class T>
void put_le(auto& out, T v) {
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<typename std::remove_reference_t<decltype(out)>::value_type>((u >> (8 * i)) & 0xff));
}

}  // namespace util
