/*
 * Reads the settings file into a `Config` and writes it back as JSON. `load_from` goes from bytes
 * to a UTF-8 check, to `parse_config`, and then cleans the nickname, relays and cups; an
 * unreadable file is moved away by `set_aside` and the defaults are returned with messages.
 * `save_to` goes the other way through `to_json`, a temporary file and a replacement of the old
 * one. The position of a key in `KEYS` is also the case number in `read_field` and the place of
 * its value in the array form, so these must change together.
 */
#include "client/data/config.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "client/data/data_dir.hpp"
#include "client/data/json_reader.hpp"
#include "net/names.hpp"
#include "net/relay_url.hpp"
#include "util/file.hpp"
#include "util/unicode.hpp"

namespace client::config {

namespace {

// The cup limits are applied by `load_from` after parsing, not by the parser. A cup with 21 laps
// is therefore dropped alone, whereas 256 laps does not fit the 8-bit field and makes the whole
// file unreadable.
constexpr std::size_t MAX_CUP_NAME_CHARS = 24;
constexpr std::size_t MAX_CUP_TRACKS = 32;
constexpr std::uint8_t MAX_CUP_LAPS = 20;

// The keys of the file in the order of the record (and of the array form of the file).
constexpr std::array<std::string_view, 18> KEYS = {
    "nickname",      "character", "iso",          "vsync",        "fps_max",       "msaa",
    "shader_effects", "relay_only", "relays",      "volume_fx",    "volume_music",  "volume_voice",
    "global_voices", "controls",  "debug_hud",    "render_scale", "cups",          "pixel_scale",
};

// These phrases go to the reader with each call, to say in an error what was expected in that
// place.
constexpr std::string_view EXPECT_STRING = "a string";
constexpr std::string_view EXPECT_PATH = "a path string";
constexpr std::string_view EXPECT_BOOL = "a boolean";
constexpr std::string_view EXPECT_U8 = "an unsigned 8-bit integer";
constexpr std::string_view EXPECT_U32 = "an unsigned 32-bit integer";
constexpr std::string_view EXPECT_F32 = "a 32-bit float";
constexpr std::string_view EXPECT_SEQ = "a sequence";
constexpr std::string_view EXPECT_MAP = "a map";

// Keeps the system's error code instead of a text, because `load_from` must tell a missing file
// from other failures.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
    auto bytes = TRY(util::read_file(path));
    return std::string(bytes.begin(), bytes.end());
}

// Gives the exact UTF-8 form or nothing. On Windows the conversion throws for names that have
// none; elsewhere the native bytes are checked as they are.
std::optional<std::string> path_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
    try {
        auto u8 = path.u8string();
        return std::string(u8.begin(), u8.end());
    } catch (const std::system_error&) {
        return std::nullopt;
    }
#else
    if (!util::valid_utf8(path.native())) return std::nullopt;
    return path.native();
#endif
}

// Going through `u8string` makes the path take the bytes as UTF-8; a plain `std::string` would be
// read in the system's code page on Windows.
std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// ---- reading ----

util::Result<std::vector<std::string>> read_strings(JsonReader& r) {
    std::vector<std::string> out;
    TRY(r.begin_array(EXPECT_SEQ));
    while (TRY(r.next_element())) out.push_back(TRY(r.string(EXPECT_STRING)));
    return out;
}

// The bound handed to the reader is the largest value of the type, so the cast cannot cut anything
// off.
util::Result<std::uint8_t> read_u8(JsonReader& r) { return static_cast<std::uint8_t>(TRY(r.unsigned_integer(UINT8_MAX, EXPECT_U8))); }
util::Result<std::uint32_t> read_u32(JsonReader& r) {
    return static_cast<std::uint32_t>(TRY(r.unsigned_integer(UINT32_MAX, EXPECT_U32)));
}

// Starts from the defaults and replaces only the controls the file names, so a control that is
// absent keeps its default keys while one given as [] ends up with none. Key names that are not
// bindable are passed over.
util::Result<Controls> read_controls(JsonReader& r) {
    // A member named twice counts with its later value.
    std::array<std::optional<std::vector<std::string>>, CONTROL_COUNT> named;
    TRY(r.begin_object(EXPECT_MAP));
    while (auto key = TRY(r.next_key())) {
        // The value is read before the name is looked up, so an unknown control is ignored but
        // must still hold an array of strings.
        auto names = TRY(read_strings(r));
        for (std::size_t i = 0; i < CONTROL_COUNT; ++i) {
            if (control_name(static_cast<Control>(i)) == *key) named[i] = std::move(names);
        }
    }
    Controls controls = default_controls();
    for (std::size_t i = 0; i < CONTROL_COUNT; ++i) {
        if (!named[i]) continue;
        controls.keys[i].clear();
        for (const auto& name : *named[i]) {
            if (auto key = bindable_key_named(name)) controls.keys[i].push_back(*key);
        }
    }
    return controls;
}

// Accepts a cup as an array of name, tracks and laps in that order, or as an object with these
// keys. All three are required in both forms; unknown keys of an object are skipped, and a
// repeated one is an error.
util::Result<CupDef> read_cup(JsonReader& r) {
    constexpr std::string_view FIELDS[] = {"name", "tracks", "laps"};
    CupDef cup;
    auto read_field = [&](std::size_t i) -> util::Result<void> {
        if (i == 0) cup.name = TRY(r.string(EXPECT_STRING));
        else if (i == 1) cup.tracks = TRY(read_strings(r));
        else cup.laps = TRY(read_u8(r));
        return {};
    };
    if (r.peek() == JsonReader::Kind::Array) {
        TRY(r.begin_array(EXPECT_SEQ));
        std::size_t n = 0;
        while (TRY(r.next_element())) {
            // Surplus values are skipped rather than refused at once, so the error can give the
            // full count: five values report an invalid length of 5.
            if (n < 3) TRY(read_field(n));
            else TRY(r.skip_value());
            ++n;
        }
        // Reported at the closing bracket.
        if (n != 3) return r.fault_at(r.offset() - 1, fmt::format("invalid length {}, expected struct CupDef with 3 elements", n));
        return cup;
    }
    TRY(r.begin_object("struct CupDef"));
    bool seen[3] = {};
    while (auto key = TRY(r.next_key())) {
        auto field = std::ranges::find(FIELDS, *key);
        if (field == std::end(FIELDS)) {
            TRY(r.skip_value());
            continue;
        }
        auto i = static_cast<std::size_t>(field - std::begin(FIELDS));
        if (seen[i]) return r.fault_at(r.key_offset(), fmt::format("duplicate field `{}`", *key));
        seen[i] = true;
        TRY(read_field(i));
    }
    for (std::size_t i = 0; i < 3; ++i) {
        // Reports the first missing field in the order of `FIELDS`, at the closing brace.
        if (!seen[i]) return r.fault_at(r.offset() - 1, fmt::format("missing field `{}`", FIELDS[i]));
    }
    return cup;
}

// Reads one value into the setting at position `index` of `KEYS`. The callers pass only positions
// below the size of that table; a larger one would read nothing and leave the reader standing
// before the value.
util::Result<void> read_field(JsonReader& r, Config& c, std::size_t index) {
    using Kind = JsonReader::Kind;
    switch (index) {
    case 0: c.nickname = TRY(r.string(EXPECT_STRING)); break;
    case 1:
        // Null stands for an unset optional, which is also how `optional_text` writes it.
        if (r.peek() == Kind::Null) {
            TRY(r.null(EXPECT_U32));
            c.character.reset();
        } else {
            c.character = TRY(read_u32(r));
        }
        break;
    case 2:
        if (r.peek() == Kind::Null) {
            TRY(r.null(EXPECT_PATH));
            c.iso.reset();
        } else {
            c.iso = path_from_utf8(TRY(r.string(EXPECT_PATH)));
        }
        break;
    case 3: c.vsync = TRY(r.boolean(EXPECT_BOOL)); break;
    case 4: c.fps_max = TRY(read_u32(r)); break;
    case 5: c.msaa = TRY(read_u8(r)); break;
    case 6: c.shader_effects = TRY(r.boolean(EXPECT_BOOL)); break;
    case 7: c.relay_only = TRY(r.boolean(EXPECT_BOOL)); break;
    case 8: c.relays = TRY(read_strings(r)); break;
    case 9: c.volume_fx = TRY(read_u8(r)); break;
    case 10: c.volume_music = TRY(read_u8(r)); break;
    case 11: c.volume_voice = TRY(read_u8(r)); break;
    case 12: c.global_voices = TRY(r.boolean(EXPECT_BOOL)); break;
    case 13: c.controls = TRY(read_controls(r)); break;
    case 14: c.debug_hud = TRY(r.boolean(EXPECT_BOOL)); break;
    case 15: c.render_scale = TRY(r.float32(EXPECT_F32)); break;
    case 16: {
        // The list in the file replaces what the record held before instead of adding to it.
        c.cups.clear();
        TRY(r.begin_array(EXPECT_SEQ));
        while (TRY(r.next_element())) c.cups.push_back(TRY(read_cup(r)));
        break;
    }
    case 17: c.pixel_scale = TRY(read_u32(r)); break;
    }
    return {};
}

// ---- writing ----

std::string indent(int level) { return std::string(static_cast<std::size_t>(level) * 2, ' '); }

// Items (members or values, already written) one per line between the brackets.
std::string block(char open, char close, const std::vector<std::string>& items, int level) {
    // An empty list stays on one line as its two brackets. Otherwise `level` is that of the line
    // with the opening bracket: at level 1 the items are indented by four spaces and the closing
    // bracket by two.
    if (items.empty()) return {open, close};
    std::string out(1, open);
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += '\n';
        out += indent(level + 1);
        out += items[i];
        if (i + 1 < items.size()) out += ',';
    }
    out += '\n';
    out += indent(level);
    out += close;
    return out;
}

// Only the key is quoted here; `value` must already be JSON text.
std::string member(std::string_view key, const std::string& value) { return quote_json(key) + ": " + value; }

std::string string_array(const std::vector<std::string>& texts, int level) {
    std::vector<std::string> items;
    for (const auto& t : texts) items.push_back(quote_json(t));
    return block('[', ']', items, level);
}

// JSON has no infinity or NaN, so these become null. `to_chars` gives the shortest text that reads
// back as the same float, and a whole number gets a fraction to stay recognisable as a float: 1
// becomes "1.0", while 0.5 and 1e+20 stay as they are.
std::string float_text(float value) {
    if (!std::isfinite(value)) return "null";
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    std::string out(buffer, end);
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
}

std::string controls_text(const Controls& controls, int level) {
    std::vector<std::pair<std::string_view, std::string>> pairs;
    for (std::size_t i = 0; i < CONTROL_COUNT; ++i) {
        std::vector<std::string> names;
        // A control without keys is still written, as [], so that the next load keeps it unbound
        // instead of giving it the defaults.
        for (auto key : controls.keys[i]) names.emplace_back(engine::key_code_name(key));
        pairs.emplace_back(control_name(static_cast<Control>(i)), string_array(names, level + 1));
    }
    // Sorting by name makes the output independent of the order of the `Control` values.
    std::ranges::sort(pairs, {}, &decltype(pairs)::value_type::first);
    std::vector<std::string> items;
    for (const auto& [name, value] : pairs) items.push_back(member(name, value));
    return block('{', '}', items, level);
}

std::string cups_text(const std::vector<CupDef>& cups, int level) {
    std::vector<std::string> items;
    for (const auto& cup : cups) {
        // Each cup object sits one level below the list and its members two below, hence the two
        // different levels. Called with level 1, the members get six spaces and the track names
        // eight.
        items.push_back(block('{', '}',
                              {member("name", quote_json(cup.name)), member("tracks", string_array(cup.tracks, level + 2)),
                               member("laps", std::to_string(cup.laps))},
                              level + 1));
    }
    return block('[', ']', items, level);
}

std::string optional_text(const auto& value, auto&& write) { return value ? write(*value) : std::string("null"); }

}  // namespace

// Counts code points, not bytes: 24 accented letters pass even though they take 48 bytes. Letters
// and digits of other scripts are allowed, while spaces, an empty name and invalid UTF-8 are
// refused.
bool valid_cup_name(std::string_view name) {
    auto chars = util::decode_utf8(name);
    if (!chars || chars->empty() || chars->size() > MAX_CUP_NAME_CHARS) return false;
    return std::ranges::all_of(*chars, [](char32_t c) {
        return (c < 0x80 && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) ||
               util::is_alphanumeric(c) || c == '-' || c == '_';
    });
}

std::string describe_cup(const CupDef& cup) {
    std::string tracks;
    for (const auto& t : cup.tracks) tracks += (tracks.empty() ? "" : ", ") + quote_json(t);
    return fmt::format("CupDef {{ name: {}, tracks: [{}], laps: {} }}", quote_json(cup.name), tracks, cup.laps);
}

// Keys that are absent keep the defaults of `Config`, and unknown ones are skipped. The first
// error ends the parse without a result, so a caller never gets a half-read record.
util::Result<Config> parse_config(std::string_view text) {
    JsonReader r(text);
    Config c;
    switch (r.peek()) {
    case JsonReader::Kind::Object: {
        TRY(r.begin_object("struct Config"));
        std::array<bool, KEYS.size()> seen{};
        while (auto key = TRY(r.next_key())) {
            auto found = std::ranges::find(KEYS, *key);
            if (found == KEYS.end()) {
                TRY(r.skip_value());
                continue;
            }
            auto i = static_cast<std::size_t>(found - KEYS.begin());
            // Unlike a control named twice, a repeated setting is refused, and the error points at
            // the second key.
            if (seen[i]) return r.fault_at(r.key_offset(), fmt::format("duplicate field `{}`", *key));
            seen[i] = true;
            TRY(read_field(r, c, i));
        }
        break;
    }
    case JsonReader::Kind::Array: {
        // The values stand for the keys in order; missing trailing values keep their defaults.
        TRY(r.begin_array("struct Config"));
        std::size_t n = 0;
        std::size_t at = 0;
        while (TRY(r.next_element())) {
            // Remembers where the first surplus value stands; the error is raised after the loop,
            // when the total is known. With 20 values it points at the 19th and reports a length
            // of 20.
            if (n == KEYS.size()) at = r.offset();
            if (n < KEYS.size()) TRY(read_field(r, c, n));
            else TRY(r.skip_value());
            ++n;
        }
        if (n > KEYS.size()) {
            return r.fault_at(at, fmt::format("invalid length {}, expected struct Config with at most {} elements", n,
                                              KEYS.size()));
        }
        break;
    }
    default:
        TRY(r.begin_object("struct Config"));  // reports the value's type
    }
    TRY(r.finish());
    return c;
}

// Writes every setting, including those still at their default. The names must match `KEYS`, since
// the parser skips keys it does not know and the setting would be lost on the next load.
util::Result<std::string> to_json(const Config& c) {
    std::optional<std::string> iso;
    if (c.iso) {
        iso = path_utf8(*c.iso);
        // A path without an exact UTF-8 form fails the save, as a replaced character would make
        // the file name a different path.
        if (!iso) return util::fail("path contains invalid UTF-8 characters");
    }
    auto b = [](bool v) { return std::string(v ? "true" : "false"); };
    auto n = [](auto v) { return std::to_string(v); };
    std::vector<std::string> members = {
        member("nickname", quote_json(c.nickname)),
        member("character", optional_text(c.character, n)),
        member("iso", optional_text(iso, quote_json)),
        member("vsync", b(c.vsync)),
        member("fps_max", n(c.fps_max)),
        member("msaa", n(c.msaa)),
        member("shader_effects", b(c.shader_effects)),
        member("relay_only", b(c.relay_only)),
        member("relays", string_array(c.relays, 1)),
        member("volume_fx", n(c.volume_fx)),
        member("volume_music", n(c.volume_music)),
        member("volume_voice", n(c.volume_voice)),
        member("global_voices", b(c.global_voices)),
        member("controls", controls_text(c.controls, 1)),
        member("debug_hud", b(c.debug_hud)),
        member("render_scale", float_text(c.render_scale)),
        member("cups", cups_text(c.cups, 1)),
        member("pixel_scale", n(c.pixel_scale)),
    };
    return block('{', '}', members, 0);
}

// Always yields something readable for messages, replacing what cannot be converted. It must not
// be used for a path that is to be read back; `path_utf8` serves that purpose.
std::string path_text(const std::filesystem::path& path) {
#ifdef _WIN32
    if (auto text = path_utf8(path)) return *text;
    // Unpaired surrogates cannot be represented: convert what can be, one unit at a time.
    std::string out;
    for (wchar_t unit : path.native()) {
        try {
            auto u8 = std::filesystem::path(std::wstring(1, unit)).u8string();
            out.append(u8.begin(), u8.end());
        } catch (const std::system_error&) {
            out += "\uFFFD";
        }
    }
    return out;
#else
    const auto& native = path.native();
    return util::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(native.data()), native.size()));
#endif
}

std::string config_path_text() { return path_text(config_path()); }

// For config.json, n = 1 gives config.json.broken and n = 2 gives config.json.broken.2.
std::filesystem::path broken_path(const std::filesystem::path& path, std::uint32_t n) {
    auto broken = path;
    broken.replace_extension("json.broken");
    if (n > 1) broken += fmt::format(".{}", n);
    return broken;
}

namespace {

// Moves a settings file that could not be read as settings out of the way of the next save, to the
// first free name of config.json.broken, config.json.broken.2, config.json.broken.3 and so on: a
// copy kept from an earlier start is never replaced.
void set_aside(const std::filesystem::path& path, const std::string& where, std::string& messages) {
    std::error_code ec;
    std::filesystem::path broken;
    for (std::uint32_t n = 1;; ++n) {
        broken = broken_path(path, n);
        // Looks at the entry itself without following links, so a link whose target is gone still
        // counts as a taken name.
        const auto status = std::filesystem::symlink_status(broken, ec);
        // "No such file" means the name is free and is cleared as no failure. Another error ends
        // the search and stays in `ec`, which skips the rename and is reported below.
        if (ec && ec != std::errc::no_such_file_or_directory) break;
        ec.clear();
        if (!std::filesystem::exists(status)) break;
    }
    if (!ec) std::filesystem::rename(path, broken, ec);
    if (ec) messages += fmt::format("Could not move {}: {}\n", where, ec.message());
    else messages += fmt::format("The defaults are used: what could not be read is in {}\n", path_text(broken));
}

}  // namespace

// Always returns a usable record: problems are told in `messages`, not as an error, and the
// defaults stand in for what could not be read.
Loaded load_from(const std::filesystem::path& path) {
    Loaded out;
    std::string where = path_text(path);
    auto text = read_whole_file(path);
    if (!text) {
        // No settings file yet is an ordinary start, so the defaults are returned without a
        // message.
        if (text.error() == std::errc::no_such_file_or_directory) return out;
        out.messages += fmt::format("{}: {}\n", where, text.error().message());
        // A folder in the file's place is no one's settings, and no save can replace it.
        std::error_code ec;
        if (!std::filesystem::is_directory(path, ec)) set_aside(path, where, out.messages);
        return out;
    }
    if (!util::valid_utf8(*text)) {
        out.messages += fmt::format("{}: stream did not contain valid UTF-8\n", where);
        set_aside(path, where, out.messages);
        return out;
    }
    auto parsed = parse_config(*text);
    if (!parsed) {
        out.messages += fmt::format("{}: {}\n", where, parsed.error());
        set_aside(path, where, out.messages);
        return out;
    }
    Config& c = out.config = std::move(*parsed);

    c.nickname = net::names::clean_nickname(c.nickname);

    std::vector<std::string> relays;
    for (const auto& entry : c.relays) {
        auto url = net::parse_relay_url(entry);
        // Duplicates are looked for in the parsed form, and the first occurrence keeps its place.
        // Entries that do not parse are dropped without a message.
        if (url && std::ranges::find(relays, *url) == relays.end()) relays.push_back(std::move(*url));
    }
    c.relays = std::move(relays);

    std::vector<CupDef> cups;
    for (auto& cup : c.cups) {
        // One bad cup costs only itself: no tracks, more than 32 of them, or laps outside 1 to 20
        // drop it, and the others keep their order.
        bool valid = valid_cup_name(cup.name) && !cup.tracks.empty() && cup.tracks.size() <= MAX_CUP_TRACKS &&
                     cup.laps >= 1 && cup.laps <= MAX_CUP_LAPS;
        // The cup is moved from only when it is valid, so the message in the other branch still
        // describes it whole.
        if (valid) cups.push_back(std::move(cup));
        else out.messages += fmt::format("{}: dropped the cup {}\n", where, describe_cup(cup));
    }
    c.cups = std::move(cups);
    return out;
}

Config Config::load() {
    auto loaded = load_from(config_path());
    // The texts already end in newlines, and `fputs` adds none.
    std::fputs(loaded.messages.c_str(), stderr);
    return std::move(loaded.config);
}

// The suffix is appended to the full name, so config.json gives config.json.tmp in the same
// folder, and the later replacement stays within one file system.
util::Result<std::filesystem::path> write_temporary(const std::filesystem::path& path, std::string_view text) {
    auto temporary = path;
    temporary += ".tmp";
    // Forced to disk before the rename, so that a crash cannot leave a renamed but empty file.
    TRY(util::write_temporary(temporary, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                              /*sync=*/true));
    return temporary;
}

// The steps go from harmless to final: the text is made before the disk is touched, and the old
// file is replaced only once the new content is completely written. A failure before that last
// step leaves the old settings as they were.
util::Result<void> save_to(const Config& config, const std::filesystem::path& path) {
    auto failed = [&](const std::string& why) { return util::fail("Could not save {}: {}", path_text(path), why); };
    auto text = to_json(config);
    if (!text) return failed(text.error());
    std::error_code ec;
    // A bare file name has an empty parent path, for which there is no folder to create.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return failed(ec.message());
    auto temporary = write_temporary(path, *text);
    if (!temporary) return failed(temporary.error());
    if (auto moved = util::replace_file(*temporary, path); !moved) return failed(moved.error());
    return {};
}

util::Result<void> Config::save() const { return save_to(*this, config_path()); }

}  // namespace client::config
