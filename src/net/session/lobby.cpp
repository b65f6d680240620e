/*
 * Turns snapshots of the lobby, passed in as plain values, into results for the session to apply:
 * a race's slots, the silent racers, a refusal text, the candidates after a lost host. Nothing
 * here reads a clock or sends anything; times come in as arguments. Only the token bucket keeps
 * state between calls, and it lives in the caller's object. The slot order laid down when a race
 * is planned is what the later slot arithmetic relies on: host, racing guests, brain bots, then
 * watchers.
 */
#include "net/session/lobby.hpp"

#include <algorithm>

#include "net/protocols.hpp"

namespace net::session {

RacePlan plan_race(const PeerId& host, std::uint8_t host_character, bool host_unreachable,
                   const std::vector<Entrant>& roster, std::vector<std::uint8_t> retail,
                   const std::vector<std::uint8_t>& race_list) {
    RacePlan plan;
    std::vector<std::size_t> seated, watching;
    for (std::size_t i = 0; i < roster.size(); ++i) {
        if (!roster[i].watching && seated.size() < GRID - 1) seated.push_back(i);
        else if (!roster[i].watching) plan.benched.push_back(roster[i].id);
        else watching.push_back(i);
    }
    // Cannot wrap below zero, since the loop above seats at most GRID - 1 guests.
    const std::size_t free = GRID - 1 - seated.size();
    if (retail.size() > free) retail.resize(free);
    std::vector<std::uint8_t> bots;
    // With 3 guests seated, no retail bots and 5 characters in `race_list`, 4 places are free and
    // the first 4 characters become brain bots. Retail bots get no entry in `characters` or
    // `members`, so they do not count in `karts`.
    if (retail.empty() && seated.size() < GRID - 1)
        bots.assign(race_list.begin(), race_list.begin() + static_cast<std::ptrdiff_t>(std::min(free, race_list.size())));
    plan.retail = std::move(retail);
    plan.brain_bots = static_cast<std::uint8_t>(bots.size());
    const std::uint8_t host_flag = host_unreachable ? 1 : 0;
    plan.slots.assign(roster.size(), NO_SLOT);
    plan.characters.push_back(host_character);
    plan.members.push_back(host);
    plan.member_flags.push_back(host_flag);
    for (const std::size_t i : seated) {
        // The slot is the size before the push, so it must be read first. `characters`, `members`
        // and `member_flags` grow together here, which keeps one index valid for all three.
        plan.slots[i] = plan.members.size();
        plan.characters.push_back(roster[i].character);
        plan.members.push_back(roster[i].id);
        plan.member_flags.push_back(roster[i].unreachable ? 1 : 0);
    }
    for (const std::uint8_t c : bots) {
        plan.characters.push_back(c);
        plan.members.push_back(host);
        plan.member_flags.push_back(host_flag);
    }
    // Taken before the watchers are added, so their slots start at `karts` and they have no
    // character.
    plan.karts = plan.characters.size();
    for (const std::size_t i : watching) {
        plan.slots[i] = plan.members.size();
        plan.members.push_back(roster[i].id);
        plan.member_flags.push_back(roster[i].unreachable ? 1 : 0);
    }
    return plan;
}

std::set<std::uint64_t> unlinked_slots(const std::vector<PeerId>& members, std::size_t karts, std::size_t brain_bots,
                                       std::uint64_t leaver, const std::set<PeerId>& gone) {
    std::set<std::uint64_t> out;
    // Brain bots fill the last kart slots: 8 karts with 4 of them gives slots 4 to 7, while a
    // watcher at slot 8 still counts. The check keeps the unsigned subtraction from wrapping.
    const std::size_t bots_from = karts >= brain_bots ? karts - brain_bots : 0;
    for (std::size_t s = 0; s < members.size(); ++s) {
        if (s == leaver || (s >= bots_from && s < karts) || gone.contains(members[s])) continue;
        out.insert(s);
    }
    return out;
}

ListingValue listing_value(std::string name, std::string track, std::uint32_t sim_version, bool racing,
                           std::uint64_t players) {
    // Clamped before the narrowing cast, which would otherwise turn 256 into 0.
    const auto count = static_cast<std::uint8_t>(std::min<std::uint64_t>(players, 255));
    return ListingValue{std::move(name), std::move(track), version_text(sim_version), racing, count,
                        std::max<std::uint8_t>(count, GRID)};
}

bool hears_anyone(const std::vector<LinkProgress>& links, std::chrono::steady_clock::time_point now, std::chrono::seconds limit) {
    // Converted to milliseconds before halving, so that an odd limit keeps its half second: 7 s
    // gives 3.5 s. No links at all gives false.
    return std::any_of(links.begin(), links.end(), [&](const LinkProgress& l) { return now < l.alive + std::chrono::milliseconds(limit) / 2; });
}

std::vector<PeerId> silent_racers(const std::vector<LinkProgress>& links, std::uint32_t own_end,
                                  std::chrono::steady_clock::time_point now, std::chrono::seconds limit) {
    if (links.size() > 1 && !hears_anyone(links, now, limit)) return {};
    std::uint32_t low = own_end;
    // With an own end of 100 and links at 90, 95 and 100, `low` is 90 and only the first can be
    // named; links tied at `low` can all be.
    for (const auto& l : links) low = std::min(low, l.received_end);
    std::vector<PeerId> out;
    for (const auto& l : links) {
        if (l.received_end > low || l.received_end >= own_end || now < l.heard) continue;
        if (std::chrono::duration_cast<std::chrono::seconds>(now - l.heard) >= limit) out.push_back(l.id);
    }
    return out;
}

std::optional<std::string> check_promote(const PromoteState& state, const PeerId& target) {
    if (target == state.own) return "You are the host already";
    if (state.busy) return "You can't do that right now";
    const auto it = std::find_if(state.roster.begin(), state.roster.end(),
                                 [&](const PromoteCandidate& c) { return c.id == target && !state.left.contains(c.id); });
    if (it == state.roster.end()) return "There is no such player in the lobby";
    if (!it->hello || it->watching) return "A player who only watches cannot host";
    if (it->unreachable) return "That player is behind a NAT that others cannot reach, and cannot host";
    return std::nullopt;
}

bool TokenBucket::take(std::chrono::steady_clock::time_point now) {
    const float elapsed = now > last ? std::chrono::duration<float>(now - last).count() : 0.0f;
    last = now;
    // A refused call keeps its fraction: at 0.5 tokens a second an empty bucket refuses after one
    // second, holding 0.5, and accepts after the next.
    tokens = std::min(burst, tokens + elapsed * rate);
    if (tokens < 1.0f) return false;
    tokens -= 1.0f;
    return true;
}

std::vector<PeerId> host_candidates(const std::vector<PeerId>& roster, const PeerId& own, bool watching) {
    std::vector<PeerId> out(roster.begin(), roster.begin() + static_cast<std::ptrdiff_t>(std::min(roster.size(), MAX_PLAYERS)));
    const bool listed = std::find(out.begin(), out.end(), own) != out.end();
    // The search covers only the cut list, so a peer listed beyond the cut is appended too, making
    // one more than MAX_PLAYERS.
    if (!roster.empty() && !listed && !watching) out.push_back(own);
    return out;
}

std::string clean_host_text(std::string_view text, bool keep_lines) {
    constexpr std::size_t MAX_CHARS = 1'000;
    std::string out;
    out.reserve(std::min<std::size_t>(text.size(), 4 * MAX_CHARS));
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < MAX_CHARS;) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        const std::size_t n = std::min(len, text.size() - i);
        std::uint32_t cp = c;
        // Only two-byte sequences need decoding, as U+0080 to U+009F are encoded in two bytes: C2
        // 85 gives 0x85 and is dropped. For longer ones `cp` stays the lead byte, which is above
        // the control range.
        if (len == 2 && n == 2) cp = ((c & 0x1Fu) << 6) | (static_cast<std::uint8_t>(text[i + 1]) & 0x3Fu);
        const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
        if (!control || (keep_lines && cp == '\n')) {
            out.append(text.substr(i, n));
            ++chars;
        }
        i += n;
    }
    return out;
}

}  // namespace net::session
