/*
 * Implements the checked size arithmetic and the cursor moves of ByteReader, where a failed call
 * leaves the position unchanged.
 */
#include "util/bytes.hpp"

namespace util {

Result<std::uint64_t> mul_size(std::uint64_t a, std::uint64_t b, std::string_view what) {
    // The builtin returns true when the result does not fit, so r is used only if exact.
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return fail("{} overflows: {} x {}", what, a, b);
    return r;
}

Result<std::uint64_t> add_size(std::uint64_t a, std::uint64_t b, std::string_view what) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return fail("{} overflows: {} + {}", what, a, b);
    return r;
}

Result<void> ByteReader::seek(std::uint64_t pos) {
    // A position equal to the size is allowed and leaves nothing to read.
    if (pos > data_.size()) return fail("seek to {:#x} is past the end ({} bytes)", pos, data_.size());
    pos_ = pos;
    return {};
}

Result<void> ByteReader::skip(std::uint64_t n) {
    if (!in_bounds(data_.size(), pos_, n)) {
        return fail("skip of {} bytes at offset {:#x} is past the end ({} bytes)", n, pos_, data_.size());
    }
    pos_ += n;
    return {};
}

Result<Bytes> ByteReader::bytes(std::uint64_t n) {
    if (!in_bounds(data_.size(), pos_, n)) {
        return fail("read of {} bytes at offset {:#x} is past the end ({} bytes)", n, pos_, data_.size());
    }
    // A view into the source buffer, valid only as long as that buffer.
    Bytes out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}

}  // namespace util
