// Map files as players send them to each other: header, decompression and the whole record.
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "fuzz.hpp"
#include "map/map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto map = map::read({data, size});
    if (!map) return 0;
    // A map that was read can be hashed and written, and what is written reads again. The record
    // stands for the file here: compressing at the file's level would take most of each run.
    if (!map::hash(*map)) fuzz::fault("a map that was read does not hash");
    auto record = map::encode_record(*map);
    if (!record) fuzz::fault("a map that was read does not encode");
    if (!map::decode_record(*record)) fuzz::fault("a map that was written does not read back");
    return 0;
}

namespace {

// The record inside a file's body, if the body is zstd frames that unpack to at most 4 MiB. The
// buffer is kept between calls: filling a new one each time would cost more than the run.
std::optional<std::span<const std::uint8_t>> unpack(const std::uint8_t* body, std::size_t size) {
    static ZSTD_DCtx* dctx = ZSTD_createDCtx();
    static std::vector<std::uint8_t> out(std::size_t{4} << 20);
    ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only);
    ZSTD_inBuffer in{body, size, 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    std::size_t r = 0;
    while (in.pos < in.size) {
        r = ZSTD_decompressStream(dctx, &o, &in);
        if (ZSTD_isError(r) || (o.pos == o.size && r != 0)) return std::nullopt;
    }
    if (r != 0) return std::nullopt;
    return std::span<const std::uint8_t>(out.data(), o.pos);
}

}  // namespace

// A byte changed in the compressed body almost never unpacks, so most mutations change the record
// instead: the body is unpacked, the record mutated and packed again at zstd's fastest level behind
// a header of this version. The rest change the file's bytes as they are, header included.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed) {
    constexpr std::size_t header = map::FILE_HEADER_SIZE;
    const auto unpacked = seed % 4 == 0 || size <= header || max_size <= header + 64
                              ? std::nullopt
                              : unpack(data + header, size - header);
    if (!unpacked) return LLVMFuzzerMutate(data, size, max_size);
    const std::size_t length = unpacked->size();
    std::vector<std::uint8_t> record(length + length / 8 + 64);
    std::copy(unpacked->begin(), unpacked->end(), record.begin());
    record.resize(LLVMFuzzerMutate(record.data(), length, record.size()));
    std::vector<std::uint8_t> packed(ZSTD_compressBound(record.size()));
    const std::size_t n = ZSTD_compress(packed.data(), packed.size(), record.data(), record.size(), 1);
    if (ZSTD_isError(n) || header + n > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, "ZKRMAP\0\0", 8);
    for (std::size_t i = 0; i < 4; ++i) data[8 + i] = static_cast<std::uint8_t>(map::FILE_VERSION >> (8 * i));
    std::memcpy(data + header, packed.data(), n);
    return header + n;
}
