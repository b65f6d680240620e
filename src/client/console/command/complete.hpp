#pragma once
// Completion of the command line: the value offered for a command's argument (a racer, a player,
// a track, a cup) as a grey ghost after the typed text, cycling through the other values, the
// generated names of public lobbies, the cup editor's track insertion, and the rows of the
// suggestion list.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/console/command/line.hpp"
#include "client/common/console.hpp"

namespace client::command {

struct OfferPicture {
    struct Racer {
        std::uint8_t racer = 0;
        bool operator==(const Racer&) const = default;
    };
    struct Track {
        TrackId id = 0;
        bool operator==(const Track&) const = default;
    };
    struct Nothing {
        bool operator==(const Nothing&) const = default;
    };
    std::variant<Nothing, Racer, Track> kind;
    bool operator==(const OfferPicture&) const = default;
};

struct Offer {
    OfferPicture picture;
    std::string text;
    bool operator==(const Offer&) const = default;
};

struct ValueOffers {
    std::string_view typed;
    ValueKind kind = ValueKind::Racer;
    std::vector<Offer> offers;
};

// Generated lobby name k (0-398): two words, every pair once.
std::string lobby_name_of(std::uint32_t k);

std::optional<ValueOffers> value_offers(const CommandLine& line);
std::vector<Offer> track_offers(std::span<const TrackRow> tracks, std::string_view typed);
// The offer named like `wanted`, else the one equal to `typed` ignoring ASCII case, else the first.
std::optional<Offer> pick_offer(std::span<const Offer> offers, std::string_view wanted, std::string_view typed);
std::optional<Offer> offered_value(const CommandLine& line);
bool cycle_value(CommandLine& line, bool forward);
std::optional<std::string> lobby_name_ghost(const CommandLine& line);
std::optional<std::string> ghost(const CommandLine& line);
bool has_value_ghost(const CommandLine& line);
bool accept_ghost(CommandLine& line);

// The cup editor: puts the offered track's key and `separator` in place of the track being typed;
// the index in `tracks` of the track added.
std::optional<std::size_t> add_cup_track(CommandLine& line, std::string_view separator);

inline constexpr console::Color ORANGE = console::Color::srgb(1.0f, 0.75f, 0.3f);
inline constexpr console::Color LIGHT_GREY = console::Color::srgb(0.9f, 0.9f, 0.9f);
inline constexpr console::Color GREY = console::Color::srgb(0.6f, 0.6f, 0.6f);

struct SuggestionRow {
    std::string left, right;
    console::Color color = LIGHT_GREY;
    bool operator==(const SuggestionRow&) const = default;
};

std::vector<SuggestionRow> cup_rows(std::span<const std::string> names, std::span<const CupRow> cups,
                                    std::string_view selected);
// The rows of the suggestion list for the line as it stands.
std::vector<SuggestionRow> suggestion_rows(const CommandLine& line);

// The cup row description "{} track{}, {} lap{}".
std::string cup_description(std::size_t tracks, std::uint32_t laps);

}  // namespace client::command
