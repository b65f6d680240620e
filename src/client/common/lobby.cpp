/*
 * Packs the bot setting into one word and back, returns the lobby state to its start, and decides
 * whether a command may run now. The decision only reads the lobby's fields: whether there is a
 * network handle, whether this player is a guest, and whether a race, a set-up race or a countdown
 * exists. It changes nothing, so the caller still has to carry out a command that passes.
 */
#include "client/common/lobby.hpp"

namespace client::lobby {

// Level 160 with 7 brain bots packs to 0x01A00007. The cast keeps the low 8 bits of the level, so
// only levels up to 255 survive the round trip.
std::uint32_t pack(const BotSettings& b) {
    return std::uint32_t{b.count} | (std::uint32_t{static_cast<std::uint8_t>(b.level)} << 16) |
           (std::uint32_t{b.retail ? 0u : 1u} << 24);
}

// The flag is inverted against `retail`: a zero top byte means the game's own bots, any other
// value the brain. The 16-bit count field is cut to its low 8 bits.
BotSettings unpack_bots(std::uint32_t bits) {
    BotSettings b;
    b.count = static_cast<std::uint8_t>(bits & 0xFFFFu);
    b.level = static_cast<std::uint16_t>((bits >> 16) & 0xFFu);
    b.retail = ((bits >> 24) & 0xFFu) == 0;
    return b;
}

void Lobby::notice(std::string text) const {
    if (net) net->send({net::NetCommand::Notice{std::move(text)}});
}

void Lobby::reset() {
    // The setting must be copied out first, because the assignment below overwrites every field,
    // `lobby_bots` and `bots_sent` included, and refills the chat tokens.
    BotSettings keep = bots;
    *this = Lobby{};
    bots = keep;
}

namespace commands {
namespace {

// Views of string literals, so a returned refusal stays valid however long the caller keeps it.
constexpr std::string_view CLOSE_FIRST = "Close the lobby first (/lobby close)";
constexpr std::string_view NOT_NOW = "You can't do that right now";
constexpr std::string_view HOST_ONLY = "Only the host of a lobby can do that";

}  // namespace

// The branch is chosen at compile time from the action's type. Within a branch the first failing
// test picks the words, so the order of the tests matters.
std::optional<std::string_view> refusal(const command::Action& action, const Lobby& l) {
    namespace c = command;
    // False without a network handle too, so HOST_ONLY also answers a player who is in no lobby.
    const bool host = l.host();
    const bool racing = l.race.has_value();
    const bool idle = l.countdown.idle();
    const bool pending = l.pending.has_value();
    using R = std::optional<std::string_view>;
    return std::visit(
        [&]<class A>(const A&) -> R {
            if constexpr (std::is_same_v<A, c::CreateLobby> || std::is_same_v<A, c::JoinLobby> ||
                          std::is_same_v<A, c::WatchLobby>) {
                if (l.net) return CLOSE_FIRST;
            } else if constexpr (std::is_same_v<A, c::ToggleWatching>) {
                if (!l.net || !l.guest) return "Only a guest of a lobby can do that (the host drives)";
                if (racing) return NOT_NOW;
            } else if constexpr (std::is_same_v<A, c::CloseLobby>) {
                if (!l.net) return "No lobby to close";
            } else if constexpr (std::is_same_v<A, c::Promote> || std::is_same_v<A, c::StartCup>) {
                if (!host) return HOST_ONLY;
                if (racing || pending || !idle) return NOT_NOW;
            } else if constexpr (std::is_same_v<A, c::Character>) {
                // A pending single race still allows a change of character; only a pending cup
                // blocks it.
                if (racing || l.lobby_cup || (pending && l.pending->cup)) return NOT_NOW;
            } else if constexpr (std::is_same_v<A, c::Track>) {
                if (racing || !idle) return NOT_NOW;
            } else if constexpr (std::is_same_v<A, c::PurgeCache>) {
                if (racing) return NOT_NOW;
            } else if constexpr (std::is_same_v<A, c::StartRace>) {
                if (!host) return HOST_ONLY;
                if (racing) return "The race has started (/race restart)";
                if (!idle || pending) return NOT_NOW;
            } else if constexpr (std::is_same_v<A, c::Bots> || std::is_same_v<A, c::BotsPolicy>) {
                // Tests `guest` rather than `host`, so a player without a lobby can still set up
                // bots.
                if (l.guest) return HOST_ONLY;
            } else if constexpr (std::is_same_v<A, c::RestartRace>) {
                if (!host) return HOST_ONLY;
                if (!racing) return "No race to restart (/race start)";
                if (!idle) return NOT_NOW;
            } else if constexpr (std::is_same_v<A, c::StopRace>) {
                if (!host) return HOST_ONLY;
                // A race that is set up but not yet running can be stopped as well.
                if (!racing && !pending) return "No race to stop";
            } else if constexpr (std::is_same_v<A, c::Ranking>) {
                if (!host || !racing) return "Only the host of a lobby can do that, in a race";
            } else if constexpr (std::is_same_v<A, c::NetInfo>) {
                if (!l.net) return "No lobby (/lobby create)";
            } else if constexpr (std::is_same_v<A, c::Say>) {
                if (!l.net) return "Not in a lobby to talk to (/lobby create)";
            }
            // Reached by an action that passed its tests and by any type without a branch above.
            return std::nullopt;
        },
        action);
}

}  // namespace commands

}  // namespace client::lobby
