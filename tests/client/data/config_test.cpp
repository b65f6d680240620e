/*
 * Checks how the settings file is read and written. Loading gives a config and messages for the
 * player: text that cannot be parsed yields the defaults and is moved aside under a free name,
 * while some unusable entries, such as bad cups, are dropped and the rest is kept. Saving writes a
 * temporary file beside the target and then renames it, so a save that stops halfway leaves the
 * old text whole. The last tests cover the rules for cup names and keys that loading also applies.
 * The file tests work in temporary folders of their own.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "client/data/config.hpp"
#include "support/support.hpp"

namespace client::config {
// Failures show the record as its file text.
void PrintTo(const Config& c, std::ostream* os) { *os << to_json(c).value_or("(iso not Unicode)"); }
}  // namespace client::config

namespace {

using client::config::Config;
using client::config::Control;
using client::config::CupDef;
using K = engine::KeyCode;
namespace fs = std::filesystem;

// Writes a cup as a JSON object with the tracks t0, t1 and so on; ("still", 2, 0) gives the tracks
// "t0" and "t1" and 0 laps. Doubled braces are fmt's way to print one. The name goes in unescaped,
// so it must not hold quotes or backslashes.
std::string cup_json(std::string_view name, int tracks, int laps) {
    std::string list;
    for (int i = 0; i < tracks; ++i) list += fmt::format("{}\"t{}\"", i ? ", " : "", i);
    return fmt::format(R"({{"name": "{}", "tracks": [{}], "laps": {}}})", name, list, laps);
}

// Gives n arrays inside one another, the innermost empty. Placed in an object they make n + 1
// levels: 126 arrays reach the 127 levels that still load, and 127 arrays fail at the last opening
// bracket, column 9 + 127 = 136.
std::string nested_arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

// Each case writes one file, loads it and compares the messages, the config and what became of the
// file.
TEST(ConfigLoad, FilesAndWhatTheyGive) {
    struct Case {
        std::string name;
        std::optional<std::string> file;     // nullopt: no file
        std::vector<std::string> messages;   // the first "{}" stands for the path text
        // Only the differences from the defaults are written down, so a case also proves that the
        // other fields were left alone.
        std::function<void(Config&)> expect;  // applied to the defaults
        bool moved = false;                  // the file was moved aside
    };
    auto none = [](Config&) {};
    // config.json.broken holds a copy from an earlier start: the file goes to the next free name.
    const std::string broken_line = "The defaults are used: what could not be read is in {}.broken.2";
    // A fault gives two messages in this order: what is wrong with the file, then where its text
    // was put.
    auto fault = [&](std::string what) { return std::vector<std::string>{"{}: " + what, broken_line}; };
    // Positions in the errors count from 1; in {"volume_fx": 300} the number begins at column 15.
    // A wrong type or a number too big for its field rejects the whole file, but a character of 20
    // is taken as it stands. An array is read by position: a short one leaves the remaining fields
    // at their defaults, 19 entries are too many for 18 fields, and a cup needs all three of its
    // own.
    const Case cases[] = {
        {"no file", std::nullopt, {}, none},
        {"empty object", "{}", {}, none},
        {"empty file", "", fault("EOF while parsing a value at line 1 column 1"), none, true},
        {"white space only", " \n\t", fault("EOF while parsing a value at line 2 column 2"), none, true},
        {"second value", "{} {}", fault("trailing characters at line 1 column 4"), none, true},
        {"trailing comma", R"({"vsync": false,})", fault("trailing comma at line 1 column 17"), none, true},
        {"comment", "{\"vsync\": false // off\n}", fault("expected `,` or `}` at line 1 column 17"), none, true},
        {"duplicate key", "{\"vsync\": true,\n \"vsync\": false}", fault("duplicate field `vsync` at line 2 column 2"),
         none, true},
        {"unknown keys skipped", R"({"zoom": [1, {"a": null}], "msaa": 4, "fps_max": 4294967295})", {},
         [](Config& c) { c.msaa = 4, c.fps_max = 4294967295u; }},
        {"u8 in range", R"({"volume_fx": 150})", {}, [](Config& c) { c.volume_fx = 150; }},
        {"u8 too large", R"({"volume_fx": 300})",
         fault("invalid value: integer `300`, expected an unsigned 8-bit integer at line 1 column 15"), none, true},
        {"u8 negative", R"({"volume_fx": -1})",
         fault("invalid value: integer `-1`, expected an unsigned 8-bit integer at line 1 column 15"), none, true},
        {"u8 fraction", R"({"volume_fx": 100.0})",
         fault("invalid type: floating point `100.0`, expected an unsigned 8-bit integer at line 1 column 15"), none,
         true},
        {"u32 too large", R"({"fps_max": 4294967296})",
         fault("invalid value: integer `4294967296`, expected an unsigned 32-bit integer at line 1 column 13"), none,
         true},
        {"character out of the racers", R"({"character": 20, "iso": null})", {}, [](Config& c) { c.character = 20; }},
        {"nickname null", R"({"nickname": null})", fault("invalid type: null, expected a string at line 1 column 14"),
         none, true},
        {"render scale integer", R"({"render_scale": 2})", {}, [](Config& c) { c.render_scale = 2.0f; }},
        {"render scale huge", R"({"render_scale": -1e300})", {}, [](Config& c) { c.render_scale = -FLT_MAX; }},
        {"render scale null", R"({"render_scale": null})",
         fault("invalid type: null, expected a 32-bit float at line 1 column 18"), none, true},
        {"windows path", R"({"iso": "C:\\games\\disc.bin"})", {},
         [](Config& c) { c.iso = fs::path("C:\\games\\disc.bin"); }},
        {"empty path", R"({"iso": ""})", {}, [](Config& c) { c.iso = fs::path(); }},
        {"nickname cleaned", R"({"nickname": "  Ann\u0007ie  "})", {}, [](Config& c) { c.nickname = "Annie"; }},
        {"escapes", R"({"nickname": "\ud83d\ude00\/\t!"})", {}, [](Config& c) { c.nickname = "\U0001F600/!"; }},
        {"lone surrogate", R"({"nickname": "\ud83d!"})",
         fault("lone leading surrogate in hex escape at line 1 column 15"), none, true},
        {"array form", R"(["Ann", 3, "/d.bin"])", {},
         [](Config& c) { c.nickname = "Ann", c.character = 3, c.iso = fs::path("/d.bin"); }},
        {"array too long", "[\"\",null,null,true,0,1,true,false,[],1,1,1,true,{},false,1.0,[],1,5]",
         fault("invalid length 19, expected struct Config with at most 18 elements at line 1 column 67"), none, true},
        {"not an object", "5", fault("invalid type: integer `5`, expected struct Config at line 1 column 1"), none,
         true},
        {"nested 127 deep", R"({"zoom": )" + nested_arrays(126) + "}", {}, none},
        {"nested 128 deep", R"({"zoom": )" + nested_arrays(127) + "}",
         fault("recursion limit exceeded at line 1 column 136"), none, true},
        {"relays", R"({"relays": ["relay.example.org", "::", "https://Relay.example.org:443/", " HTTP://b.example ", "x:/a/..//b://c"]})",
         {}, [](Config& c) { c.relays = {"https://relay.example.org/", "http://b.example/"}; }},
        {"cups dropped in file order",
         "{\"cups\": [" + cup_json("first", 1, 3) + ", " + cup_json("two words", 1, 3) + ", " + cup_json("none", 0, 3) +
             ", " + cup_json("many", 33, 3) + ", " + cup_json("still", 2, 0) + ", " + cup_json("long", 2, 21) +
             ", [\"k\u00e4se_2\", [\"a\", \"b\"], 20]]}",
         {"{}: dropped the cup CupDef { name: \"two words\", tracks: [\"t0\"], laps: 3 }",
          "{}: dropped the cup CupDef { name: \"none\", tracks: [], laps: 3 }",
          "{}: dropped the cup CupDef { name: \"many\", tracks: [" + [] {
              // The message lists the tracks of the dropped cup, so the text for all 33, t0 to
              // t32, is built here in place.
              std::string s;
              for (int i = 0; i < 33; ++i) s += fmt::format("{}\"t{}\"", i ? ", " : "", i);
              return s;
          }() + "], laps: 3 }",
          "{}: dropped the cup CupDef { name: \"still\", tracks: [\"t0\", \"t1\"], laps: 0 }",
          "{}: dropped the cup CupDef { name: \"long\", tracks: [\"t0\", \"t1\"], laps: 21 }"},
         [](Config& c) {
             // Seven cups go in and two stay. One track is enough, the array form is accepted, and
             // 20 laps pass where 21 do not.
             c.cups = {CupDef{"first", {"t0"}, 3}, CupDef{"k\u00e4se_2", {"a", "b"}, 20}};
         }},
        {"cup without laps", R"({"cups": [{"name": "a", "tracks": ["x"]}]})",
         fault("missing field `laps` at line 1 column 40"), none, true},
        {"cup as short array", R"({"cups": [["a", ["x"]]]})",
         fault("invalid length 2, expected struct CupDef with 3 elements at line 1 column 22"), none, true},
        {"cup as text", R"({"cups": ["a"]})",
         fault("invalid type: string \"a\", expected struct CupDef at line 1 column 11"), none, true},
        {"controls empty", R"({"controls": {}})", {}, none},
        {"controls",
         R"({"controls": {"gas": ["KeyW", "ArrowUp"], "brake": [], "left": ["Escape"], "right": ["KeyP"],
             "hop": ["keyw", "F13"], "Item": ["KeyX"], "hop2": ["KeyW", "KeyW"], "speedometer": ["KeyA"],
             "speedometer": ["KeyB"], "anything": []}})",
         {},
         [](Config& c) {
             // A list in the file replaces the default keys, and controls the file does not name
             // keep theirs. "Item" and "anything" match no control and are skipped without a
             // message.
             c.controls[Control::Gas] = {K::KeyW, K::ArrowUp};
             c.controls[Control::Brake] = {};
             // Escape here and P on the next control are refused, but the list still counts as
             // given: it ends up empty and does not fall back to the default key.
             c.controls[Control::Left] = {};
             c.controls[Control::Right] = {};
             // Key names are case-sensitive, so "keyw" is unknown, and F13 cannot be bound.
             c.controls[Control::Hop] = {};
             // The same key twice in one list is kept twice.
             c.controls[Control::Hop2] = {K::KeyW, K::KeyW};
             // For a control given twice the later list wins, whereas a repeated field at the top
             // level is a fault.
             c.controls[Control::Speedometer] = {K::KeyB};
         }},
        {"control as text", R"({"controls": {"gas": "KeyW"}})",
         fault("invalid type: string \"KeyW\", expected a sequence at line 1 column 22"), none, true},
        {"controls as array", R"({"controls": [["KeyW"]]})",
         fault("invalid type: sequence, expected a map at line 1 column 14"), none, true},
        {"not UTF-8", "{\"nickname\": \"\xff\"}", fault("stream did not contain valid UTF-8"), none, true},
        {"Latin-1", "{\"nickname\": \"Ren\xe9\", \"character\": 3}", fault("stream did not contain valid UTF-8"), none, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir tmp;
        auto path = tmp / "config.json";
        if (c.file) support::write_file(path, *c.file);
        // The first name for a broken file is taken in each case, so a file that is moved has to
        // go to config.json.broken.2.
        support::write_file(tmp / "config.json.broken", std::string("older"));

        auto loaded = client::config::load_from(path);

        std::string where = client::config::path_text(path), messages;
        // `line` is a copy, so the table stays unchanged. Each message needs a "{}": without one,
        // find gives npos and replace throws.
        for (auto line : c.messages) messages += line.replace(line.find("{}"), 2, where) + "\n";
        EXPECT_EQ(loaded.messages, messages);
        Config expected;
        c.expect(expected);
        EXPECT_EQ(loaded.config, expected);
        // A broken file goes beside the older broken one, which is kept; any other file stays
        // where it was.
        EXPECT_EQ(fs::exists(path), c.file && !c.moved);
        // Read back after each load to show that the older copy was not overwritten.
        auto older = support::read_file(tmp / "config.json.broken");
        EXPECT_EQ(std::string(older.begin(), older.end()), "older");
        EXPECT_EQ(fs::exists(tmp / "config.json.broken.2"), c.moved);
        if (c.moved) {
            auto moved = support::read_file(tmp / "config.json.broken.2");
            // The text is moved byte for byte, including text that is not UTF-8, so the player can
            // still mend it by hand.
            EXPECT_EQ(std::string(moved.begin(), moved.end()), *c.file);
        }
    }
}

// A folder cannot be read as a file, but it is not treated as a broken one: there is a single
// message with the system's error, no second line about the defaults, and nothing is moved.
TEST(ConfigLoad, AFolderInThePlaceOfTheFileStays) {
    support::TempDir tmp;
    auto path = tmp / "config.json";
    fs::create_directories(path / "inside");
    auto loaded = client::config::load_from(path);
    EXPECT_EQ(loaded.messages, client::config::path_text(path) + ": " +
                                   std::error_code(EISDIR, std::generic_category()).message() + "\n");
    EXPECT_EQ(loaded.config, Config{});
    EXPECT_TRUE(fs::is_directory(path / "inside"));
}

// Each broken file takes the first free name after config.json.broken; the copies kept from
// earlier starts, and whatever else lies beside them, stay as they are.
TEST(ConfigLoad, BrokenFilesTakeTheNextFreeName) {
    support::TempDir tmp;
    const auto path = tmp / "config.json";
    // The first name has no number; from the second on, the number is added at the end.
    EXPECT_EQ(client::config::broken_path(path, 1), tmp / "config.json.broken");
    EXPECT_EQ(client::config::broken_path(path, 2), tmp / "config.json.broken.2");
    EXPECT_EQ(client::config::broken_path(path, 12), tmp / "config.json.broken.12");
    fs::create_directories(tmp / "config.json.broken.3");  // a folder takes a name too
    // The starts run in this order and share one folder. The first two take the first two names,
    // and the third passes over the folder at 3 and lands on 4. They fail in different ways: a
    // text cut short, a number where the nickname belongs, and bytes that are not UTF-8.
    const std::vector<std::pair<std::string, fs::path>> starts{
        {"{", tmp / "config.json.broken"},
        {"[1]", tmp / "config.json.broken.2"},
        {"\xe9", tmp / "config.json.broken.4"},
    };
    for (const auto& [text, to] : starts) {
        support::write_file(path, text);
        const auto loaded = client::config::load_from(path);
        EXPECT_TRUE(loaded.messages.ends_with(fmt::format("The defaults are used: what could not be read is in {}\n",
                                                          client::config::path_text(to))))
            << loaded.messages;
        // The file has to be gone after each load, or the next start would find it again.
        EXPECT_FALSE(fs::exists(path));
    }
    // Checked only after all the starts, so a later one that overwrote an earlier copy would show
    // here.
    for (const auto& [text, to] : starts) {
        const auto kept = support::read_file(to);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), text);
    }
    EXPECT_TRUE(fs::is_directory(tmp / "config.json.broken.3"));
}

// Fixes the saved text exactly: fields in the order the array form also uses, controls sorted by
// name, an indent of two spaces, null for a value that is not set, 1.0 for a whole float, and no
// line break at the end.
TEST(ConfigSave, DefaultsText) {
    const char* expected = R"({
  "nickname": "",
  "character": null,
  "iso": null,
  "vsync": true,
  "fps_max": 0,
  "msaa": 1,
  "shader_effects": true,
  "relay_only": false,
  "relays": [],
  "volume_fx": 100,
  "volume_music": 100,
  "volume_voice": 100,
  "global_voices": true,
  "controls": {
    "aim-up": [
      "KeyE"
    ],
    "brake": [
      "ArrowDown"
    ],
    "gas": [
      "ArrowUp"
    ],
    "hop": [
      "Space",
      "ShiftLeft",
      "ShiftRight"
    ],
    "hop2": [
      "KeyQ"
    ],
    "item": [
      "KeyD"
    ],
    "left": [
      "ArrowLeft"
    ],
    "mute-music": [
      "KeyM"
    ],
    "mute-sound": [
      "KeyS"
    ],
    "next-level": [
      "BracketRight",
      "PageUp"
    ],
    "next-racer": [
      "Period"
    ],
    "previous-level": [
      "BracketLeft",
      "PageDown"
    ],
    "previous-racer": [
      "Comma"
    ],
    "right": [
      "ArrowRight"
    ],
    "speedometer": [
      "KeyH"
    ]
  },
  "debug_hud": false,
  "render_scale": 1.0,
  "cups": [],
  "pixel_scale": 1
})";
    EXPECT_EQ(client::config::to_json(Config{}), expected);
}

// Gives each field a value other than its default, so a field lost in saving or loading would make
// the configs differ. Neither "new" nor "folder" exists beforehand; saving has to make both.
TEST(ConfigSave, RoundTripCreatesTheFolder) {
    support::TempDir tmp;
    auto path = tmp / "new" / "folder" / "config.json";
    Config c;
    // The quote and the backslash must be escaped in the file and come back unchanged.
    c.nickname = "Q\"uo\\te";
    c.character = 7;
    c.iso = fs::path("C:\\discs\\\u00e9t\u00e9.bin");
    c.vsync = false;
    c.fps_max = 144;
    c.msaa = 4;
    c.shader_effects = false;
    c.relay_only = true;
    // Both are already in the form loading gives a relay, with scheme, lower-case host and path,
    // so they return as they are.
    c.relays = {"https://relay.example.org/", "http://b.example:8080/x"};
    // 0 and 255 are the ends of the 8-bit range; the value is not held to 100.
    c.volume_fx = 0;
    c.volume_music = 255;
    c.volume_voice = 7;
    c.global_voices = false;
    // An empty list has to be written out. If it were left out, loading would bring back the
    // default key.
    c.controls[Control::Gas] = {};
    c.controls[Control::Hop] = {K::KeyW, K::KeyW, K::Numpad5};
    c.debug_hud = true;
    // 0.1 has no exact float value. The text has to be the short 0.1 and not the longer digits of
    // the same number as a double, and it still has to load as the same float.
    c.render_scale = 0.1f;
    c.cups = {CupDef{"\u00e9t\u00e9-cup", {"track one", "0x12"}, 20}};
    c.pixel_scale = 3;

    ASSERT_TRUE(client::config::save_to(c, path));
    auto loaded = client::config::load_from(path);
    EXPECT_EQ(loaded.messages, "");
    EXPECT_EQ(loaded.config, c);
    auto text = support::read_file(path);
    EXPECT_NE(std::string(text.begin(), text.end()).find(R"("render_scale": 0.1,)"), std::string::npos);
    // The temporary file was renamed into place, so nothing of it may remain.
    EXPECT_FALSE(fs::exists(tmp / "new" / "folder" / "config.json.tmp"));
}

TEST(ConfigSave, InterruptedOrFailedSaveKeepsTheOldFile) {
    support::TempDir tmp;
    auto path = tmp / "config.json";
    Config old;
    old.nickname = "old";
    ASSERT_TRUE(client::config::save_to(old, path));
    auto old_bytes = support::read_file(path);

    // Cut short before the rename: the file is still the whole old text.
    Config changed;
    changed.nickname = "new";
    // Does only the first half of a save: the new text lies in the temporary file, and config.json
    // is not touched.
    ASSERT_TRUE(client::config::write_temporary(path, *client::config::to_json(changed)));
    EXPECT_EQ(support::read_file(path), old_bytes);
    // Loading pays no attention to the leftover temporary file.
    EXPECT_EQ(client::config::load_from(path).config, old);
    // The next save takes the leftover temporary file's place.
    ASSERT_TRUE(client::config::save_to(changed, path));
    EXPECT_EQ(client::config::load_from(path).config, changed);
    EXPECT_FALSE(fs::exists(tmp / "config.json.tmp"));

    // A rename that fails leaves no temporary file behind.
    auto blocked = tmp / "blocked" / "config.json";
    // A file cannot be renamed over a folder that has something in it, so this makes the last step
    // of the save fail.
    fs::create_directories(blocked / "inside");
    auto failed = client::config::save_to(changed, blocked);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Could not save " + client::config::path_text(blocked) + ": "))
        << failed.error();
    EXPECT_FALSE(fs::exists(tmp / "blocked" / "config.json.tmp"));

#ifndef _WIN32
    // Left out on Windows, where paths are not made of bytes. The byte 0xff occurs in no UTF-8
    // text, so this path cannot be written as JSON.
    Config bad_path;
    bad_path.iso = fs::path("/discs/\xff.bin");
    EXPECT_EQ(client::config::save_to(bad_path, path),
              util::fail("Could not save {}: path contains invalid UTF-8 characters", client::config::path_text(path)));
    // The failed save came to nothing before the file was touched: the last good text is still
    // there.
    EXPECT_EQ(client::config::load_from(path).config, changed);
#endif
}

TEST(Config, CupNames) {
    struct Case {
        std::string name;
        bool valid;
    };
    // Letters and digits of other scripts are accepted, as are the underscore and the hyphen; a
    // space, a dot and the empty name are not. 24 characters are the limit, and 25 are refused.
    const Case cases[] = {
        {"Cup_1-b", true},   {"\u00e9t\u00e9", true},  {"\u0663\u4e00", true}, {std::string(24, 'a'), true},
        {"", false},         {std::string(25, 'a'), false}, {"two words", false}, {"a.b", false},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
         true},  // characters, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(client::config::valid_cup_name(c.name), c.valid) << c.name;
}

TEST(Config, BindableKeys) {
    using namespace client::config;
    std::size_t bindable = 0;
    // The table also has rows that cannot be bound, so the rows are counted through is_bindable
    // and not by the table's size.
    for (const auto& row : BINDABLE_KEYS) bindable += is_bindable(row.key);
    EXPECT_EQ(bindable, 92u);
    EXPECT_EQ(key_label(K::KeyP), "P");
    EXPECT_EQ(key_label(K::NumpadMultiply), "Num Star");
    EXPECT_EQ(key_label(K::F13), std::nullopt);
    // P has a label above and still cannot be bound, which is why the load test drops "KeyP" from
    // its list.
    EXPECT_FALSE(is_bindable(K::KeyP));
    EXPECT_FALSE(is_bindable(K::F13));
    EXPECT_EQ(bindable_key_named("Numpad0"), K::Numpad0);
    // The lookup finds a key by the name used in the file and gives nothing for one that cannot be
    // bound.
    EXPECT_EQ(bindable_key_named("F3"), std::nullopt);
}

}  // namespace
