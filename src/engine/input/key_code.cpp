/*
 * Turns keys into names and scancodes by direct index into a row table, and goes back by scanning
 * the names or through a reverse table. Both tables are constexpr, so lookups share no mutable
 * state.
 */
#include "engine/input/key_code.hpp"

#include <array>

namespace engine {

namespace {

struct Row {
    std::string_view name;
    SDL_Scancode scancode;
};

constexpr std::array<Row, KEY_CODE_COUNT> ROWS = {{
#define BRUMAK_KEY_ROW(name, scancode) {#name, scancode},
    BRUMAK_KEY_CODES(BRUMAK_KEY_ROW)
#undef BRUMAK_KEY_ROW
}};

// Scancode -> key, built once from the rows.
constexpr auto BY_SCANCODE = [] {
    std::array<std::int16_t, SDL_NUM_SCANCODES> table{};
    // Index 0 is a real key (KeyA), so unnamed scancodes need -1 as their marker.
    table.fill(-1);
    for (std::size_t i = 0; i < ROWS.size(); ++i) table[ROWS[i].scancode] = static_cast<std::int16_t>(i);
    // The ISO keyboard's key beside Enter is the US keyboard's backslash in the code names.
    table[SDL_SCANCODE_NONUSHASH] = static_cast<std::int16_t>(KeyCode::Backslash);
    return table;
}();

}  // namespace

std::string_view key_code_name(KeyCode key) { return ROWS[static_cast<std::size_t>(key)].name; }

std::optional<KeyCode> key_code_from_name(std::string_view name) {
    for (std::size_t i = 0; i < ROWS.size(); ++i) {
        if (ROWS[i].name == name) return static_cast<KeyCode>(i);
    }
    return std::nullopt;
}

SDL_Scancode to_sdl_scancode(KeyCode key) { return ROWS[static_cast<std::size_t>(key)].scancode; }

std::optional<KeyCode> from_sdl_scancode(SDL_Scancode scancode) {
    auto index = static_cast<std::size_t>(scancode);
    // The cast turns a negative scancode into a huge index, so this one bound rejects both ends
    // before the table is read.
    if (index >= BY_SCANCODE.size() || BY_SCANCODE[index] < 0) return std::nullopt;
    return static_cast<KeyCode>(BY_SCANCODE[index]);
}

}  // namespace engine
