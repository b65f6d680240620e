#pragma once
// Text rules of online play for names that leave this machine.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "net/peer.hpp"
#include "util/result.hpp"

namespace net::names {

// The first n characters (Unicode scalar values) of a UTF-8 text; all of it when shorter.
std::string take_chars(std::string_view text, std::size_t n);

// Drops control characters (U+0000-U+001F, U+007F-U+009F), trims white space at both ends and
// keeps at most 12 characters. The cut is not trimmed again, so the result can end in a space.
std::string clean_nickname(std::string_view text);
// The same for a chat line, kept to 200 characters.
std::string clean_chat(std::string_view text);

inline constexpr std::size_t LOBBY_NAME_CHARS = 32;
// A public lobby name with its white space runs made single spaces; only letters A-Z, digits,
// spaces and ! % ' + , - . / : = ? _ are allowed. An empty text gives an empty name.
util::Result<std::string> lobby_name(std::string_view text);

struct Player {
    ShortKey key;
    std::string nickname;
};
// The names to show for a list of players: the nickname, with "#" and three key digits when
// another player's nickname is the same ignoring case; the key itself for an empty nickname.
std::vector<std::string> display_names(const std::vector<Player>& players);

}  // namespace net::names
