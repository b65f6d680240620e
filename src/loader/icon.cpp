/*
 * Turns the icon and icon group tables of a payload into vectors. Offsets in the tables count from
 * the start of the payload and are bounds-checked before use. Both table parsers end in record(),
 * while the three functions at the end only fetch a table's offset from a fixed word and hand it
 * on. The first bad offset or count fails the whole call, so no partial list comes back.
 */
#include "loader/icon.hpp"

#include "util/unicode.hpp"

namespace loader::icon {

namespace {

constexpr std::uint64_t RECORD_SIZE = 32;
constexpr std::uint64_t GROUP_HEADER_SIZE = 20;

util::Result<std::uint32_t> word(util::Bytes p, std::uint64_t off) {
    if (!util::in_bounds(p.size(), off, 4)) return util::fail("icon word {:#x} is outside the payload", off);
    return util::load_le<std::uint32_t>(p.data() + off);
}

// The field is 16 bytes wide and a name that fills it has no terminating zero, so the scan stops
// at 16 as well as at the first zero.
util::Result<std::string> name(util::Bytes p, std::uint64_t off) {
    if (!util::in_bounds(p.size(), off, 16)) return util::fail("icon name is outside the payload");
    std::size_t len = 0;
    while (len < 16 && p[off + len] != 0) ++len;
    return util::utf8_lossy(p.subspan(off, len));
}

util::Result<Icon> record(util::Bytes p, std::uint64_t off) {
    // This one check also covers the id load below, which does no checking itself.
    if (!util::in_bounds(p.size(), off, RECORD_SIZE)) return util::fail("icon {:#x} is outside the payload", off);
    Icon icon;
    icon.name = TRY(name(p, off));
    icon.id = util::load_le<std::uint32_t>(p.data() + off + 16);
    icon.placement = texture::read_placement(p, off + 20);
    if (icon.placement.tpage >= texture::TPAGE_LIMIT) {
        return util::fail("implausible texture page {:#x}", icon.placement.tpage);
    }
    return icon;
}

}  // namespace

util::Result<std::vector<Icon>> parse_icons(util::Bytes payload, std::uint64_t at) {
    std::vector<Icon> icons;
    if (at == 0) return icons;
    const std::uint32_t count = TRY(word(payload, at));
    const std::uint32_t records = TRY(word(payload, at + 4));
    if (count > MAX_ICONS) return util::fail("implausible icon count {}", count);
    icons.reserve(count);
    // The sum is made in 64 bits and cannot wrap: with `records` at 0x200, icon 3 is read at
    // 0x260.
    for (std::uint64_t j = 0; j < count; ++j) icons.push_back(TRY(record(payload, records + RECORD_SIZE * j)));
    return icons;
}

util::Result<std::vector<IconGroup>> parse_icon_groups(util::Bytes payload, std::uint64_t at) {
    std::vector<IconGroup> groups;
    if (at == 0) return groups;
    const std::uint32_t count = TRY(word(payload, at + 8));
    const std::uint32_t pointers = TRY(word(payload, at + 12));
    // Refused before the reserve, so a corrupt count cannot ask for a huge allocation: 256 groups
    // pass, 257 fail.
    if (count > MAX_GROUPS) return util::fail("implausible icon group count {}", count);
    groups.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint32_t g = TRY(word(payload, pointers + 4 * k));
        if (!util::in_bounds(payload.size(), g, GROUP_HEADER_SIZE)) {
            return util::fail("icon group {:#x} is outside the payload", g);
        }
        IconGroup group;
        group.id = util::load_le<std::int16_t>(payload.data() + g + 16);
        const std::uint16_t icon_count = util::load_le<std::uint16_t>(payload.data() + g + 18);
        if (icon_count > MAX_GROUP_ICONS) return util::fail("implausible icon count {}", icon_count);
        group.name = TRY(name(payload, g));
        group.icons.reserve(icon_count);
        for (std::uint64_t i = 0; i < icon_count; ++i) {
            // The header is followed by offsets of records, not by the records, so groups may name
            // the same record and each gets its own copy.
            const std::uint32_t r = TRY(word(payload, g + GROUP_HEADER_SIZE + 4 * i));
            group.icons.push_back(TRY(record(payload, r)));
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

util::Result<std::vector<IconGroup>> icon_groups_at_start(util::Bytes payload) {
    return parse_icon_groups(payload, TRY(word(payload, 0)));
}

util::Result<std::vector<Icon>> icons_at_start(util::Bytes payload) { return parse_icons(payload, TRY(word(payload, 0))); }

util::Result<std::vector<Icon>> level_icons(util::Bytes payload) {
    return parse_icons(payload, TRY(word(payload, 60)));
}

}  // namespace loader::icon
