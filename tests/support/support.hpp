#pragma once
// Shared helpers of the fixture builders: a growable little-endian byte buffer and scratch folders.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

// The writers that grow `bytes` are out of line: inlined into a builder that starts from an empty
// writer, g++ 12 at -O3 takes the vector's first growth for a write past its end.
struct ByteWriter {
    std::vector<std::uint8_t> bytes;

    std::size_t size() const { return bytes.size(); }
    void u8(std::uint8_t v) { bytes.push_back(v); }
    void u16(std::uint16_t v) { le(v, 2); }
    void u32(std::uint32_t v) { le(v, 4); }
    void i16(std::int16_t v) { le(static_cast<std::uint16_t>(v), 2); }
    void i32(std::int32_t v) { le(static_cast<std::uint32_t>(v), 4); }
    void u64(std::uint64_t v) { le(v, 8); }
    void raw(const void* p, std::size_t n);
    void text(const std::string& s) { raw(s.data(), s.size()); }
    void zeros(std::size_t n);
    void pad_to(std::size_t n) { if (bytes.size() < n) zeros(n - bytes.size()); }
    void align(std::size_t a) { while (bytes.size() % a) bytes.push_back(0); }
    void put_u32(std::size_t at, std::uint32_t v) { for (int i = 0; i < 4; ++i) bytes.at(at + i) = (v >> (8 * i)) & 0xFF; }
    void put_u16(std::size_t at, std::uint16_t v) { for (int i = 0; i < 2; ++i) bytes.at(at + i) = (v >> (8 * i)) & 0xFF; }

private:
    void le(std::uint64_t v, int n);
};

// A fresh, empty folder under the system's temporary folder, removed when the object goes, by the
// process that made it only: a death test's forked child that exits runs the destructors of the
// parent's static folders, such as the shared test disc's, and must not take them from the parent.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
    long owner_;
};

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
void write_file(const std::filesystem::path& path, const std::string& text);
// The file's bytes, or its first max_bytes of them.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::size_t max_bytes = SIZE_MAX);

}  // namespace support
