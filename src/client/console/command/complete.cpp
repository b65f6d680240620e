/*
 * Works out what the command line offers for the text typed so far: the ghost text that would
 * complete it, the values that cycling steps through and the rows of the suggestion list.
 * value_offers recognises the command and lists the matching values, and pick_offer chooses one;
 * ghost, cycling, adding a cup track and the value rows build on that pair, so they agree on the
 * selected value. A choice is remembered by its text, one for each kind of value, and not by
 * position. Functions that change the text finish with the same reset of cursor, history and
 * selection.
 */
#include "client/console/command/complete.hpp"

#include <array>

#include <fmt/format.h>

#include "client/data/racer_names.hpp"
#include "client/console/suggest.hpp"

namespace client::command {

namespace {

constexpr std::array<std::string_view, 21> ADJECTIVES = {
    "Angry", "Blazing", "Cursed", "Crazy", "Drifting", "Evil", "Furious", "Golden", "Hyper", "Lucky", "Mad",
    "Mighty", "Reckless", "Sacred", "Sneaky", "Speedy", "Spinning", "Turbo", "Nitro", "Wacky", "Wild",
};
constexpr std::array<std::string_view, 19> NOUNS = {
    "Pomrus", "Crates", "Wombrels", "Beakers", "Bombs", "Missiles", "Masks", "Karts", "Dusko", "Lissa",
    "Malvor", "Tiko Tiko", "Voda Voda", "Tumba", "Vrel Hask", "Gronk", "Skarnagor", "R. Vesk", "K. Orlan",
};
static_assert(ADJECTIVES.size() * NOUNS.size() == LOBBY_NAMES);

// Compares the text only, so of two entries with one name the first stays, with its picture.
// cycle_value finds its place by text and relies on there being no duplicates.
void push_unique(std::vector<Offer>& offers, Offer offer) {
    for (const Offer& o : offers) {
        if (o.text == offer.text) return;
    }
    offers.push_back(std::move(offer));
}

bool is_boundary(std::string_view text, std::size_t pos) {
    // A UTF-8 continuation byte has the form 10xxxxxx, and a position on one lies inside a
    // character. In "é" (c3 a9) position 1 is no boundary, while position 2, the end, is.
    return pos >= text.size() || (static_cast<std::uint8_t>(text[pos]) & 0xc0u) != 0x80u;
}

const TrackRow* track_row(std::span<const TrackRow> tracks, TrackId id) {
    for (const TrackRow& row : tracks) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

// Drops the state that belonged to the previous text. A history_pos left set would make
// cycle_value and add_cup_track refuse to act, and a navigating flag left set would hide the value
// ghost.
void edited(CommandLine& line) {
    line.cursor = line.text.size();
    line.history_pos.reset();
    line.selection = 0;
    line.navigating = false;
}

}  // namespace

std::string lobby_name_of(std::uint32_t k) {
    // 21 and 19 share no factor with each other or with 101, so k from 0 to 398 gives each of the
    // 399 pairs once, and neighbouring k differ in both words. For k = 1, 101 % 21 = 17 and 101 %
    // 19 = 6 give "Turbo Masks". The 64-bit product cannot overflow for any 32-bit k.
    const std::uint64_t x = std::uint64_t{k} * 101u;
    return fmt::format("{} {}", ADJECTIVES[x % ADJECTIVES.size()], NOUNS[x % NOUNS.size()]);
}

std::vector<Offer> track_offers(std::span<const TrackRow> tracks, std::string_view typed) {
    std::vector<Offer> out;
    for (const TrackRow& row : tracks) {
        if (starts_with_ignore_ascii_case(row.name, typed)) push_unique(out, Offer{{OfferPicture::Track{row.id}}, row.name});
    }
    return out;
}

// The first command that matches decides, even if nothing fits what was typed: an empty list means
// that a value is expected but none matches, and no result means that the text takes no value.
std::optional<ValueOffers> value_offers(const CommandLine& line) {
    const std::string_view text = line.text;
    if (const auto rest = strip_command(text, "/character")) {
        ValueOffers v{*rest, ValueKind::Racer, {}};
        for (std::size_t i = 0; i < RACER_NAMES.size(); ++i) {
            if (starts_with_ignore_ascii_case(RACER_NAMES[i], *rest)) {
                push_unique(v.offers, Offer{{OfferPicture::Racer{static_cast<std::uint8_t>(i)}}, std::string(RACER_NAMES[i])});
            }
        }
        return v;
    }
    if (const auto rest = strip_command(text, "/promote")) {
        ValueOffers v{*rest, ValueKind::Player, {}};
        for (const PlayerRow& p : line.players) {
            if (starts_with_ignore_ascii_case(p.nickname, *rest)) push_unique(v.offers, Offer{{OfferPicture::Racer{p.racer}}, p.nickname});
        }
        return v;
    }
    auto rest = strip_command(text, "/cup start");
    if (!rest) rest = strip_command(text, "/cup delete");
    if (rest) {
        ValueOffers v{*rest, ValueKind::Cup, {}};
        for (const CupRow& cup : line.cups) {
            if (!starts_with_ignore_ascii_case(cup.name, *rest)) continue;
            OfferPicture picture;
            // A cup whose first track is not known is still offered, with the default picture.
            if (cup.first_known) picture.kind = OfferPicture::Track{cup.first};
            push_unique(v.offers, Offer{picture, cup.name});
        }
        return v;
    }
    if (const auto typed = cup_track_being_typed(text)) {
        ValueOffers v{*typed, ValueKind::Track, {}};
        for (const TrackRow& row : line.tracks) {
            // The key may match where the name does not, yet the offer carries the name. The typed
            // text is then no prefix of the offer's text, a case that ghost handles through the
            // key.
            if (starts_with_ignore_ascii_case(row.name, *typed) || starts_with_ignore_ascii_case(row.key, *typed)) {
                push_unique(v.offers, Offer{{OfferPicture::Track{row.id}}, row.name});
            }
        }
        return v;
    }
    if (const auto typed = strip_command(text, "/track")) return ValueOffers{*typed, ValueKind::Track, track_offers(line.tracks, *typed)};
    return std::nullopt;
}

// The remembered choice wins while it is still among the offers. Next comes a value typed in full,
// so that "abc" picks "Abc" even if "Abcd" is listed before it, and last the first offer.
std::optional<Offer> pick_offer(std::span<const Offer> offers, std::string_view wanted, std::string_view typed) {
    for (const Offer& o : offers) {
        if (o.text == wanted) return o;
    }
    for (const Offer& o : offers) {
        if (equal_ignore_ascii_case(o.text, typed)) return o;
    }
    if (offers.empty()) return std::nullopt;
    return offers.front();
}

std::optional<Offer> offered_value(const CommandLine& line) {
    const auto v = value_offers(line);
    if (!v) return std::nullopt;
    return pick_offer(v->offers, line.current[static_cast<std::size_t>(v->kind)], v->typed);
}

bool cycle_value(CommandLine& line, bool forward) {
    const auto v = value_offers(line);
    if (!v || v->offers.size() < 2 || line.history_pos) return false;
    const auto offered = pick_offer(v->offers, line.current[static_cast<std::size_t>(v->kind)], v->typed);
    if (!offered) return false;
    const std::size_t n = v->offers.size();
    std::size_t i = 0;
    while (i < n && v->offers[i].text != offered->text) ++i;
    // Adding n before subtracting keeps the unsigned index from wrapping: with three offers, one
    // step back from 0 is (0 + 3 - 1) % 3 = 2.
    const std::size_t next = forward ? (i + 1) % n : (i + n - 1) % n;
    line.current[static_cast<std::size_t>(v->kind)] = v->offers[next].text;
    return true;
}

std::optional<std::string> lobby_name_ghost(const CommandLine& line) {
    std::array<std::string_view, 4> words{};
    std::size_t n = 0;
    const std::string_view text = line.text;
    // Stops after a fourth word, which is enough to tell that a name has been started; the bound
    // on n also keeps the writes inside the array of four.
    for (std::size_t pos = 0; pos < text.size() && n <= 3;) {
        while (pos < text.size() && is_space(char_at(text, pos).first)) pos += char_at(text, pos).second;
        const std::size_t start = pos;
        while (pos < text.size() && !is_space(char_at(text, pos).first)) pos += char_at(text, pos).second;
        if (pos > start) words[n++] = text.substr(start, pos - start);
    }
    if (n != 3 || words[0] != "/lobby" || words[1] != "create" || words[2] != "public") return std::nullopt;
    // The remainder makes the names repeat after the last pair: index 399 gives the same name as
    // 0.
    return completion_text(text, lobby_name_of(line.name_index % LOBBY_NAMES));
}

std::optional<std::string> ghost(const CommandLine& line) {
    if (auto name = lobby_name_ghost(line)) return name;
    const auto v = value_offers(line);
    if (!v) return std::nullopt;
    const auto offer = pick_offer(v->offers, line.current[static_cast<std::size_t>(v->kind)], v->typed);
    if (!offer) return std::nullopt;
    if (v->typed.empty()) return completion_text(line.text, offer->text);
    // Letter case may differ, and only the missing end is returned: "ma" against "Maple" gives
    // "ple", so the typed letters stay as they are.
    if (v->typed.size() <= offer->text.size() && starts_with_ignore_ascii_case(offer->text, v->typed)) {
        // Nothing is left to add to a value typed in full, and a cut inside a UTF-8 character
        // would return broken text.
        if (offer->text.size() == v->typed.size() || !is_boundary(offer->text, v->typed.size())) return std::nullopt;
        return offer->text.substr(v->typed.size());
    }
    // A track that was offered for its key is completed with the rest of the key, since its name
    // does not begin with the typed text.
    if (const auto* track = std::get_if<OfferPicture::Track>(&offer->picture.kind)) {
        const TrackRow* row = track_row(line.tracks, track->id);
        if (row == nullptr || row->key.size() <= v->typed.size() || !is_boundary(row->key, v->typed.size())) return std::nullopt;
        return row->key.substr(v->typed.size());
    }
    return std::nullopt;
}

bool has_value_ghost(const CommandLine& line) {
    if (line.navigating) return false;
    bool space = false;
    for (std::size_t pos = 0; pos < line.text.size() && !space;) {
        const auto [c, len] = char_at(line.text, pos);
        space = is_space(c);
        pos += len;
    }
    // A space means the first word is finished. Even then a ghost alone is not enough: there must
    // also be an offered value behind it.
    return space && offered_value(line) && ghost(line);
}

bool accept_ghost(CommandLine& line) {
    const auto g = ghost(line);
    if (!g) return false;
    // A completion that does not fit is refused whole, not cut, and the line stays unchanged.
    if (line.text.size() + g->size() > MAX_LINE_BYTES) return false;
    line.text += *g;
    edited(line);
    return true;
}

std::optional<std::size_t> add_cup_track(CommandLine& line, std::string_view separator) {
    if (line.history_pos) return std::nullopt;
    const auto typed = cup_track_being_typed(line.text);
    if (!typed) return std::nullopt;
    const auto offer = offered_value(line);
    if (!offer) return std::nullopt;
    const auto* track = std::get_if<OfferPicture::Track>(&offer->picture.kind);
    if (track == nullptr) return std::nullopt;
    std::size_t index = 0;
    while (index < line.tracks.size() && line.tracks[index].id != track->id) ++index;
    if (index == line.tracks.size()) return std::nullopt;
    // The typed end of the line is replaced, not continued, because it may be the start of the
    // track's name while the line needs the key.
    std::string text = line.text.substr(0, line.text.size() - typed->size());
    text += line.tracks[index].key;
    text += separator;
    // Checked on the copy, so a line that would become too long keeps its old text.
    if (text.size() > MAX_LINE_BYTES) return std::nullopt;
    line.text = std::move(text);
    edited(line);
    return index;
}

std::string cup_description(std::size_t tracks, std::uint32_t laps) {
    // One track and three laps give "1 track, 3 laps"; zero takes the plural.
    return fmt::format("{} track{}, {} lap{}", tracks, tracks == 1 ? "" : "s", laps, laps == 1 ? "" : "s");
}

std::vector<SuggestionRow> cup_rows(std::span<const std::string> names, std::span<const CupRow> cups,
                                    std::string_view selected) {
    std::vector<SuggestionRow> rows;
    // Rows keep the order of the names. The break takes only the first cup of a name, and a name
    // without a cup gives no row.
    for (const std::string& name : names) {
        for (const CupRow& cup : cups) {
            if (cup.name != name) continue;
            rows.push_back({cup.name, cup.description, name == selected ? ORANGE : LIGHT_GREY});
            break;
        }
    }
    return rows;
}

std::vector<SuggestionRow> suggestion_rows(const CommandLine& line) {
    // While a history entry is shown the cup rows are skipped and only the word list is left.
    if (!line.history_pos) {
        if (cup_track_being_typed(line.text)) {
            // When no track matches what is being typed, the line is taken to have reached the
            // laps.
            if (offered_value(line)) return {{"<tracks>", "Up/Down, Tab/Right adds, Space: laps", GREY}};
            return {{"<laps>", "The laps of each race", GREY}};
        }
        if (strip_command(line.text, "/cup start") || strip_command(line.text, "/cup delete")) {
            if (line.cups.empty()) return {{"<name>", "No cups yet: /cup create", GREY}};
            const auto v = value_offers(line);
            // If no cup matches the typed name, control falls through to the word list below.
            if (v && !v->offers.empty()) {
                std::vector<std::string> names;
                for (const Offer& o : v->offers) names.push_back(o.text);
                const auto offered = offered_value(line);
                return cup_rows(names, line.cups, offered ? std::string_view(offered->text) : std::string_view());
            }
        }
    }
    std::vector<SuggestionRow> rows;
    const auto words = suggest::word_offers(line);
    if (!words) return rows;
    const bool value_ghost = has_value_ghost(line);
    const std::size_t n = words->offers.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A value ghost takes the highlight away from the words, so that only one thing looks
        // selected. The min puts a selection left from a longer list on the last row; n - 1 cannot
        // wrap, as the loop body runs only when n is at least 1.
        const bool selected = !value_ghost && i == std::min(line.selection, n - 1);
        rows.push_back({std::string(words->offers[i]->word), std::string(words->offers[i]->about),
                        selected ? ORANGE : LIGHT_GREY});
    }
    if (words->hint) rows.push_back({std::string(*words->hint), std::string(words->about), GREY});
    return rows;
}

}  // namespace client::command
