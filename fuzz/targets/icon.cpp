// Icons and icon groups in DRAM payloads.
#include "fuzz.hpp"
#include "loader/icon.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const util::Bytes payload{data, size};
    (void)loader::icon::icon_groups_at_start(payload);
    (void)loader::icon::level_icons(payload);
    (void)loader::icon::parse_icons(payload, 4);
    return 0;
}
