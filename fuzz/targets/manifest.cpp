// The MANIFEST of the prepared files, as a start reads it from the data folder: what parses is
// written back as the same text (parsed again, it gives the same MANIFEST).
#include "fuzz.hpp"
#include "loader/prepared.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > loader::prepared::kMaxManifestBytes) return 0;
    const auto manifest = loader::prepared::parse_manifest(fuzz::as_text(data, size));
    if (!manifest) return 0;
    const std::string text = loader::prepared::manifest_text(*manifest);
    const auto again = loader::prepared::parse_manifest(text);
    if (!again) fuzz::fault("a MANIFEST written from one that parsed does not parse");
    if (loader::prepared::manifest_text(*again) != text) fuzz::fault("a MANIFEST does not read back as written");
    for (const auto& line : manifest->lines) {
        if (manifest->find(line.name) == nullptr) fuzz::fault("a line of the MANIFEST is not found by its name");
    }
    return 0;
}
