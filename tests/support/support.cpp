/*
 * Fills byte buffers and moves them to and from disk for tests. The ByteWriter parts append at the
 * end of `bytes`, TempDir owns a folder for its lifetime, and the file functions throw
 * std::runtime_error when they find their stream failed.
 */
#include "support/support.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <unistd.h>

namespace support {

void ByteWriter::raw(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
}

void ByteWriter::zeros(std::size_t n) { bytes.insert(bytes.end(), n, 0); }

// Low byte first: 0x1234 with n = 2 becomes 34 12.
void ByteWriter::le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back((v >> (8 * i)) & 0xFF);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brumak-test-XXXXXX").string();
    // mkdtemp replaces the X's inside `tmpl` itself, so the path is taken only after it succeeds.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    owner_ = static_cast<long>(getpid());
}

TempDir::~TempDir() {
    if (static_cast<long>(getpid()) != owner_) return;
    // The error_code form reports a failed removal in `ec` instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    write_file(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    const std::streamoff end = f.tellg();
    if (end < 0) throw std::runtime_error("cannot read " + path.string());
    // Opening at the end made tellg give the file size. The cap applies before allocating, so a
    // small max_bytes keeps a large file from being loaded whole.
    std::vector<std::uint8_t> bytes(std::min(static_cast<std::size_t>(end), max_bytes));
    f.seekg(0);
    f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(f.gcount()));
    return bytes;
}

}  // namespace support
