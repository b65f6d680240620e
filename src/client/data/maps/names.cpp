// How tracks are named, shown and typed.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "client/data/maps.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace client::maps {
namespace {

// Invalid bytes are replaced before decoding, so the callers can work on whole characters whatever
// the input was.
std::u32string chars_of(std::string_view text) {
    const std::string valid = util::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return util::decode_utf8(valid).value_or(std::u32string{});
}

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = util::ascii_lower(c);
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) { return ascii_lowered(a) == ascii_lowered(b); }

// An unsigned 32-bit number in `base` with an optional leading "+", nothing else.
std::optional<std::uint32_t> read_number(std::string_view s, int base) {
    // `from_chars` accepts no plus sign, so one is removed here; "++5" still fails on the second.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    // Refuses trailing text such as "12abc" and values that do not fit, such as 4294967296 in base
    // 10.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string trim_white_space(std::string_view text) {
    const std::u32string chars = chars_of(text);
    std::size_t b = 0, e = chars.size();
    while (b < e && util::is_white_space(chars[b])) ++b;
    while (e > b && util::is_white_space(chars[e - 1])) --e;
    // Text made up only of white space leaves `b` equal to `e` and gives an empty string.
    return util::encode_utf8(std::u32string_view(chars).substr(b, e - b));
}

}  // namespace

TrackId custom_track_id(const map::Map& map) {
    // A map that cannot be encoded cannot be stored or sent either; its id is that of hash 0.
    return map::custom_track_id(map::hash(map).value_or(0));
}

// The table answers for the game's tracks without asking the catalogue, so they have a name even
// when left out. An id known to neither gives "level 123".
std::string track_name(TrackId id, const TrackCatalogue& cat) {
    if (id < BUILTIN_TRACKS.size()) return std::string(BUILTIN_TRACKS[id].name);
    if (const auto m = cat.find_map(id)) return m->name;
    return fmt::format("level {}", id);
}

std::string track_slug(TrackId id, const TrackCatalogue& cat) {
    if (id < BUILTIN_TRACKS.size()) return std::string(BUILTIN_TRACKS[id].slug);
    if (const auto m = cat.find_map(id)) return slug(m->name);
    // An unknown id is written with its "0x" prefix, a form `resolve` can parse.
    return fmt::format("{:#x}", id);
}

// Lowers only A to Z and turns every other non-alphanumeric character, hyphens included, into "_".
// Underscores are then trimmed at the ends but not merged inside: "  Ice Run! " becomes
// "__ice_run__" and then "ice_run", while "A  B" gives "a__b". A name with no alphanumeric
// character gives an empty slug.
std::string slug(std::string_view text) {
    std::string out;
    for (const char32_t c : chars_of(text)) {
        if (c >= U'A' && c <= U'Z') util::append_utf8(out, c - U'A' + U'a');
        else util::append_utf8(out, util::is_alphanumeric(c) ? c : U'_');
    }
    const auto b = out.find_first_not_of('_');
    if (b == std::string::npos) return {};
    return out.substr(b, out.find_last_not_of('_') - b + 1);
}

namespace {
// Declared ahead because `track_key` checks its answer with it.
util::Result<TrackId> resolve(std::string_view text, const TrackCatalogue& cat);
}  // namespace

// Gives a text that leads back to this id where the slug alone might not. If two custom tracks are
// both called "Loop", "loop" is ambiguous, so the key becomes eight hex digits like "8000abcd",
// which `resolve` tries as an id before reading decimal.
std::string track_key(TrackId id, const TrackCatalogue& cat) {
    std::string s = track_slug(id, cat);
    const auto back = resolve(s, cat);
    if (back && *back == id) return s;
    return fmt::format("{:08x}", id);
}

// Game tracks come first and custom ones after them; `resolve` depends on this order when it
// treats a number as a position.
std::vector<TrackId> all_track_ids(const TrackCatalogue& cat) {
    std::vector<TrackId> ids;
    for (const auto& row : BUILTIN_TRACKS) ids.push_back(row.id);
    const auto custom = cat.custom_track_ids();
    ids.insert(ids.end(), custom.begin(), custom.end());
    return ids;
}

std::vector<TrackId> raceable_track_ids(const TrackCatalogue& cat) {
    std::vector<TrackId> ids = all_track_ids(cat);
    std::erase_if(ids, [&](TrackId id) { return cat.left_out(id); });
    return ids;
}

// Only ids within the table can be left out, so the name comes from the table whichever catalogue
// the caller was using.
std::string left_out_text(TrackId id) {
    return fmt::format("{} is left out: {}", track_name(id, catalogue()), kLeftOutWhy);
}

// Adds the left-out refusal on top of `resolve`. `track_key` calls `resolve` directly, so a
// left-out track still gets its slug as key.
util::Result<TrackId> parse_track(std::string_view text, const TrackCatalogue& cat) {
    const TrackId id = TRY(resolve(text, cat));
    if (cat.left_out(id)) return util::fail_text(left_out_text(id));
    return id;
}

namespace {

// The track a reference names, left out or not.
util::Result<TrackId> resolve(std::string_view text, const TrackCatalogue& cat) {
    // `r` keeps the typed case for messages and name comparison; `s` is lowered for slugs and
    // digits.
    const std::string r = trim_white_space(text);
    const std::string s = ascii_lowered(r);
    // Game tracks are tried before anything else, so a custom track sharing a slug or name with
    // one cannot be reached by it.
    for (const auto& row : BUILTIN_TRACKS) {
        if (s == row.slug) return row.id;
    }
    for (const auto& row : BUILTIN_TRACKS) {
        if (equal_ignoring_ascii_case(r, row.name)) return row.id;
    }
    const auto ids = all_track_ids(cat);
    const auto known = [&](TrackId id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    // Eight hex digits are tried as an id first. "80001234" means 0x80001234 if that track is
    // known, and otherwise falls through to be read as a decimal number.
    if (s.size() == 8 && std::all_of(s.begin(), s.end(), [](char c) { return util::hex_digit_value(c) >= 0; })) {
        if (const auto v = read_number(s, 16); v && known(*v)) return *v;
    }
    const std::optional<std::uint32_t> n = s.size() >= 2 && s.starts_with("0x") ? read_number(std::string_view(s).substr(2), 16)
                                                                                 : read_number(s, 10);
    // A number is taken first as an id, then as a position in the list. With 20 game tracks and 3
    // custom ones, "21" is the second custom track, unless 21 is itself a known id. A number that
    // fits neither fails here, without being compared with custom names.
    if (n) {
        if (known(*n)) return *n;
        const std::size_t customs = ids.size() - BUILTIN_TRACKS.size();
        if (*n >= BUILTIN_TRACKS.size() && *n - BUILTIN_TRACKS.size() < customs) return ids[*n];
        return util::fail("No track has the number {}", r);
    }
    std::vector<TrackId> matches;
    for (const TrackId id : cat.custom_track_ids()) {
        const auto m = cat.find_map(id);
        // The lock is released between listing the ids and fetching each map, so a track may have
        // been removed meanwhile; the null check covers that.
        if ((m && slug(m->name) == s) || equal_ignoring_ascii_case(track_name(id, cat), r)) matches.push_back(id);
    }
    if (matches.empty()) return util::fail("Unknown track: {}", r);
    if (matches.size() > 1) return util::fail("More than one track is called {}: use its number (/track list)", r);
    return matches[0];
}

}  // namespace

}  // namespace client::maps
