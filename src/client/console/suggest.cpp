/*
 * Completes slash commands from a fixed tree of words. `word_offers` splits the line at its last
 * white space, walks the tree with the finished words and matches the unfinished one against the
 * children it arrives at, giving the offers, where they go in the line, and the hint of the last
 * finished word. `accept_word` asks for the same offers again and writes the selected one into the
 * line. The tree only guides typing: nothing here runs a command or checks a free argument.
 */
#include "client/console/suggest.hpp"

#include <array>

#include "client/console/command/line.hpp"
#include "client/common/command_parse.hpp"

namespace client::suggest {

namespace {

using W = WordNode;
// Marks a word that no fixed word can follow. Such a word may still have a hint, which stands for
// an argument the player types freely.
constexpr std::span<const W> none{};

// Each entry gives the word, the text shown beside it, the words that may follow and the hint for
// a free argument, with {} for no hint. Offers appear in table order, and a table must be defined
// above the one that names it as children.
constexpr W ON_OFF_SHOW[] = {{"on", "Show it", none, {}}, {"off", "Hide it", none, {}}};
constexpr W ON_OFF_DRAW[] = {{"on", "Draw it", none, {}}, {"off", "Hide it", none, {}}};

// The two differ on acceptance: "private" finishes the command, while "public" has a hint and so
// gets a space and waits for a name.
constexpr W LOBBY_CREATE[] = {
    {"private", "Join by address only (the default)", none, {}},
    {"public", "Listed for anyone to find", none, "[name, Up/Down]"},
};
constexpr W LOBBY[] = {
    {"create", "Open a lobby for others to join", LOBBY_CREATE, {}},
    {"join", "Join a lobby", none, "<address>"},
    {"spectate", "Watch a lobby's races", none, "[address]"},
    {"close", "Leave the lobby, or close it if ours", none, {}},
};
constexpr W RACE[] = {
    {"start", "Count down to a race here", none, {}},
    {"restart", "Count down to the race again", none, {}},
    {"stop", "End the race for everyone", none, {}},
};
constexpr W BOTS_POLICY[] = {{"default", "BRAIN_POLICY, or else the built-in one", none, {}}};
// "policy" has both children and a hint: "default" is offered while its beginning is typed, and
// any other text is left as a file with only the hint showing.
constexpr W BOTS[] = {
    {"off", "No bots", none, {}},
    {"easy", "Easy bots", none, {}},
    {"medium", "Medium bots (the default)", none, {}},
    {"hard", "Hard bots", none, {}},
    {"brain", "Bots the learned policy drives (the default)", none, {}},
    {"retail", "Retail's bots, on the bot paths", none, {}},
    {"policy", "The \"brain\" bots drive with: file or default", BOTS_POLICY, "[<file>]"},
};
constexpr W AUTOPILOT[] = {{"on", "The policy drives", none, {}}, {"off", "We drive", none, {}}};
constexpr W CUP[] = {
    {"create", "Make and keep a cup", none, "<name> <tracks> <laps>"},
    {"start", "Count down to a cup's first race", none, "<name>"},
    {"delete", "Forget a cup", none, "<name>"},
};
constexpr W TRACK[] = {{"list", "Print the tracks", none, {}}};
constexpr W VSYNC[] = {{"on", "Wait for the display", none, {}}, {"off", "Draw as fast as allowed", none, {}}};
constexpr W MSAA[] = {{"off", "None (fastest)", none, {}}, {"2", "2 samples", none, {}}, {"4", "4 samples", none, {}}};
constexpr W SHADER[] = {{"on", "Draw them", none, {}}, {"off", "Skip them (faster)", none, {}}};
constexpr W VOICES[] = {{"on", "Full volume, wherever the kart is", none, {}},
                        {"off", "Heard from where the kart is", none, {}}};
constexpr W VOLUME[] = {
    {"music", "Music volume, 100 is the game's", none, "<0-100>"},
    {"sfx", "Effects volume, 100 is the game's", none, "<0-100>"},
    {"voice", "Voice volume, 100 is the game's", none, "<0-100>"},
};
constexpr W CONFIG_SET[] = {
    {"nickname", "The name others see (12 at most)", none, "<name>"},
    {"vsync", "Wait for the display before drawing", VSYNC, {}},
    {"fps-max", "Frame limit, 0 for none", none, "<frames a second>"},
    {"pixel-scale", "Draw at 1/N of the window's resolution", none, "<1 to 8>"},
    {"msaa", "Anti-aliasing samples of the cameras", MSAA, {}},
    {"shader-effects", "Heat shimmer and the clock's trail", SHADER, {}},
    {"global-voices", "Others' voice lines heard from anywhere", VOICES, {}},
    {"volume", "Music, effects and voices", VOLUME, {}},
};
constexpr W CONFIG[] = {{"set", "Change a setting", CONFIG_SET, {}}};
constexpr W SMOOTHING[] = {{"ping", "By the round trip to each player", none, {}},
                           {"replay", "By how far the rollbacks replay", none, {}}};
constexpr W ROLLBACKS[] = {{"on", "Show them", none, {}}, {"off", "Stop showing them", none, {}}};
constexpr W RELAY_ONLY[] = {{"on", "Never connect straight (slower, private)", none, {}},
                            {"off", "Connect straight when possible", none, {}}};
constexpr W RELAY[] = {
    {"add", "Use this relay too, from the next lobby", none, "<url>"},
    {"clear", "Drop added relays, from the next lobby", none, {}},
    {"only", "Hide your address behind the relay", RELAY_ONLY, {}},
};
constexpr W NET[] = {
    {"info", "How each peer is connected", none, {}},
    {"smoothing", "How karts ease after a rollback", SMOOTHING, "<like 120ms>"},
    {"rollbacks", "A toast for each rollback", ROLLBACKS, {}},
    {"relay", "Relays besides the public ones", RELAY, {}},
};
constexpr W CACHE[] = {{"purge", "Delete them", none, {}}};
// The words are numbers kept as text and matched by their beginning, so typing "1" offers 1, 10
// and 11. There is no entry for 5.
constexpr W WEAPONS[] = {
    {"0", "Turbo", none, {}},   {"1", "Bomb", none, {}},    {"2", "Missile", none, {}},
    {"3", "TNT", none, {}},     {"4", "Potion", none, {}},  {"6", "Shield", none, {}},
    {"7", "Mask", none, {}},    {"8", "Clock", none, {}},   {"9", "Zinglor", none, {}},
    {"10", "Three bombs", none, {}}, {"11", "Three missiles", none, {}},
};
constexpr W DEBUG_SET[] = {
    {"pomru", "The pomru count", none, "<0 to 10>"},
    {"weapon", "The weapon in hand", WEAPONS, {}},
};
constexpr W HIDDEN[] = {{"on", "Show them", none, {}}, {"off", "Hide them", none, {}}};
constexpr W CULL[] = {{"on", "Cull them, as the game does", none, {}}, {"off", "Draw them", none, {}}};
constexpr W FIXUP[] = {{"on", "Move them", none, {}}, {"off", "Draw them where the level has them", none, {}}};
constexpr W COLORS[] = {{"hi", "color_hi", none, {}}, {"lo", "color_lo", none, {}}};
constexpr W LEVEL[] = {
    {"hidden", "Untextured blocks and red-cornered faces", HIDDEN, {}},
    {"cull", "Back faces", CULL, {}},
    {"crate-fixup", "Move crates out of the ground", FIXUP, {}},
    {"colors", "Vertex colors", COLORS, {}},
};
constexpr W CRATE[] = {{"bias", "Depth bias of the crates, live", none, "[number]"}};
constexpr W LAG[] = {{"off", "No lag", none, {}}};
constexpr W CONFETTI[] = {{"auto", "When we finish first", none, {}}, {"on", "Always", none, {}}, {"off", "Never", none, {}}};
constexpr W SPEED[] = {{"1", "The game's speed", none, {}}, {"0.5", "Half", none, {}}, {"0.25", "A quarter", none, {}},
                       {"0.1", "A tenth", none, {}}};
constexpr W FREEZE[] = {{"on", "Stop it", none, {}}, {"off", "Let it go on", none, {}}};
constexpr W FX[] = {
    {"confetti", "The confetti of a win", CONFETTI, {}},
    {"flash", "The white flash of a blast on our kart", none, {}},
    {"finish", "Our kart finishes first now, offline", none, {}},
    {"speed", "Slow motion, offline", SPEED, "<factor, 0.05 to 4>"},
    {"freeze", "Stop the race, offline", FREEZE, {}},
    {"step", "One tick of a frozen race", none, {}},
    {"weather", "The level's rain or snow", ON_OFF_DRAW, {}},
    {"rain", "The red beaker's rain", ON_OFF_DRAW, {}},
};
constexpr W DEBUG[] = {
    {"set", "Set what our kart has", DEBUG_SET, {}},
    {"level", "How the level is built", LEVEL, {}},
    {"viewer", "Race or fly-through viewer", none, {}},
    {"hud", "The race's dev text (alone: toggle)", ON_OFF_SHOW, {}},
    {"toast", "Show a text as a toast", none, "<text>"},
    {"crate", "Crates", CRATE, {}},
    {"ranking", "Random ranking (host)", none, {}},
    {"navpaths", "Draw the bot paths in the race too (toggle)", none, {}},
    {"stall", "Freeze this client, online", none, "<duration, like 3s>"},
    {"loading-screen", "Show the loading screen", none, "<duration, like 3s>"},
    {"lag", "Hold back the others' pads here", LAG, "<delay> [jitter]"},
    {"fx", "Try a visual effect (alone: the panel)", FX, {}},
};
constexpr W TOP[] = {
    {"lobby", "Play online", LOBBY, {}},
    {"race", "The lobby's race (host only)", RACE, {}},
    {"bots", "Bots in the lobby's races (host only)", BOTS, "[0 to 7]"},
    {"autopilot", "Have the brain bots' policy drive our kart", AUTOPILOT, {}},
    {"cup", "A series of races with points", CUP, {}},
    {"promote", "Make a player the host (host only)", none, "<player>"},
    {"track", "Go to a track", TRACK, "[name, Up/Down]"},
    {"character", "Who to drive", none, "[name, Up/Down]"},
    {"config", "Change a setting", CONFIG, {}},
    {"version", "Show the version of this build", none, {}},
    {"clear", "Empty the console", none, {}},
    {"net", "The connection to the others", NET, {}},
    {"cache", "The custom tracks other players sent", CACHE, {}},
    {"debug", "For testing", DEBUG, {}},
};
// Fails the build when a top-level command is added or removed without changing this count.
static_assert(std::size(TOP) == 14);

}  // namespace

std::span<const WordNode> top_words() { return TOP; }

std::optional<WordOffers> word_offers(const command::CommandLine& line) {
    const std::string_view text = line.text;
    // Nothing is offered while an entry of the history is shown or when the line is no command.
    // The empty test must come before `front()`, which needs at least one character.
    if (line.history_pos || text.empty() || text.front() != '/') return std::nullopt;
    const std::string_view after = text.substr(1);
    // Split at the last white space: the head's words walk the tree, the rest is being typed.
    std::size_t typed_at = 0;
    // Steps by whole characters, as one may take several bytes, and keeps the position just past
    // the last space. For "/net relay a" that is 10, so the head is "net relay " and "a" is still
    // being typed.
    for (std::size_t pos = 0; pos < after.size();) {
        const auto [c, len] = command::char_at(after, pos);
        pos += len;
        if (command::is_space(c)) typed_at = pos;
    }
    const std::string_view head = after.substr(0, typed_at);
    const std::string_view typed = after.substr(typed_at);
    std::span<const WordNode> children = TOP;
    const WordNode* current = nullptr;
    bool lost = false;
    std::size_t pos = 0;
    // Goes one level down the tree for each finished word. An empty head, as in "/lo", skips the
    // loop and leaves the top-level words as the children.
    while (pos < head.size() && !lost) {
        // The next word of the head.
        while (pos < head.size() && command::is_space(command::char_at(head, pos).first)) pos += command::char_at(head, pos).second;
        const std::size_t start = pos;
        while (pos < head.size() && !command::is_space(command::char_at(head, pos).first)) pos += command::char_at(head, pos).second;
        // The head ends in white space, so the last round finds only that and no word; without
        // this stop the empty word would count as unknown.
        if (start == pos) break;
        const std::string_view word = head.substr(start, pos - start);
        const WordNode* found = nullptr;
        for (const WordNode& child : children) {
            // A finished word must match in full, unlike the typed one: "/lob " leads nowhere
            // although "lob" begins "lobby".
            if (child.word == word) {
                found = &child;
                break;
            }
        }
        // Free arguments are not in the tree, so a space after one ends the help: "/lobby join a"
        // still shows the address hint, "/lobby join a " shows nothing.
        if (found == nullptr) lost = true;
        current = found;
        if (found != nullptr) children = found->children;
    }
    if (lost) return std::nullopt;
    WordOffers out;
    // An index into the whole line, with 1 added for the slash that `after` leaves out.
    out.start = 1 + typed_at;
    for (const WordNode& child : children) {
        // An empty `typed` matches every child, so "/" alone offers the full top level. The
        // pointers lead into the constant tables and stay valid after the line changes.
        if (child.word.starts_with(typed)) out.offers.push_back(&child);
    }
    // The hint belongs to the last finished word, not to the offers; before the first space there
    // is no such word and both fields stay unset.
    if (current != nullptr) {
        out.hint = current->hint;
        out.about = current->about;
    }
    // Drops the result when there is nothing to pick and no argument to describe, as after "/race
    // start ".
    if (out.offers.empty() && !out.hint) return std::nullopt;
    return out;
}

bool accept_word(command::CommandLine& line) {
    const auto offers = word_offers(line);
    if (!offers || offers->offers.empty()) return false;
    // The selection may date from a longer list, so it is held to the last offer: 5 with two
    // offers takes index 1. The early return above makes sure that the subtraction does not wrap.
    const WordNode& node = *offers->offers[std::min(line.selection, offers->offers.size() - 1)];
    // Keeps the line up to the unfinished word and replaces the rest: "/net re" has start 5 and
    // becomes "/net relay ".
    std::string text = line.text.substr(0, offers->start);
    text += node.word;
    // True only when neither a further word nor an argument can follow. An optional argument
    // counts too, so "/track" gets a space and returns false, while "/version" returns true.
    const bool complete = node.children.empty() && !node.hint;
    if (!complete) text += ' ';
    line.text = std::move(text);
    line.cursor = line.text.size();
    // The text is now the player's own line. A history position left set would suppress the next
    // offers, and the old selection would point into a list that no longer applies.
    line.history_pos.reset();
    line.selection = 0;
    line.navigating = false;
    return complete;
}

}  // namespace client::suggest
