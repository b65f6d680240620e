#pragma once
// The host's decisions that depend on nothing but the lobby's state: the slots of a new race, the
// value the realm listing publishes, which silent racer to remove, whether a player may be made
// host, and how fast a guest may chat. The session applies them; tests call them directly.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/peer.hpp"

namespace net::session {

// Karts on the grid: the host and seven others.
inline constexpr std::size_t GRID = 8;
// Players in a lobby, its host among them: a full grid and two more queued for their places. A
// Hello that would make one more is turned away in words, as is one that would make more than
// MAX_PLAYERS_PER_SOURCE players from one address (a household or a small party behind one
// router; a crowd from one address never holds more than half the grid). Relayed guests have no
// address and count in the total alone.
inline constexpr std::size_t MAX_PLAYERS = 24;
inline constexpr std::size_t MAX_PLAYERS_PER_SOURCE = 4;
inline constexpr std::uint8_t MAX_CHARACTER = 15;
// A guest looking for a host dials its candidates side by side, one more each pause, and says
// Hello to each that answers: a candidate fails at once when it sends the guest away or answers
// with what would end the guest's session, and at the Hello limit when it lists it in no roster,
// so that keys by the dozen ahead of the honest players cost their limits at the same time
// rather than one after another.
inline constexpr std::chrono::milliseconds DIAL_AHEAD_PAUSE{200};
// Whatever its candidates do, a search ends this long after it began: every candidate that has not
// listed the guest by then has failed, and the guest takes the lobby over when it is a candidate
// itself. The lost host's dial window, then a candidate's dial window and Hello limit, and room
// for the stagger of the dials and a lossy handshake: well within half a minute.
inline constexpr std::chrono::milliseconds SEARCH_BOUND{27'000};

// One roster entry as a race start sees it, in roster order.
struct Entrant {
    PeerId id;
    std::uint8_t character = 0;
    bool watching = false;
    bool unreachable = false;
};

struct RacePlan {
    std::vector<std::uint8_t> characters;    // one per driven slot
    std::vector<PeerId> members;             // host, racing guests, the host per brain bot, watchers
    std::vector<std::uint8_t> member_flags;  // 1 when the slot's member cannot be reached from outside
    std::vector<std::uint8_t> retail;        // the retail bots' characters, cut to the free places
    std::uint8_t brain_bots = 0;
    std::size_t karts = 0;
    std::vector<std::size_t> slots;          // each entrant's slot, in roster order; NO_SLOT for a benched one
    std::vector<PeerId> benched;             // racing guests beyond the grid: they sit this race out
};

inline constexpr std::size_t NO_SLOT = static_cast<std::size_t>(-1);

// The slots of a race: a grid of at most 8 drivers (the host and the first 7 racing guests in roster
// order), then the watchers. The other racing guests sit the race out, members of it no more than
// a player who joins while it loads: none links with them, so that players by the dozen beyond
// the grid cost its racers no links and no dials. Retail bots take the free places first; brain
// bots take them only when there are no retail bots.
RacePlan plan_race(const PeerId& host, std::uint8_t host_character, bool host_unreachable,
                   const std::vector<Entrant>& roster, std::vector<std::uint8_t> retail,
                   const std::vector<std::uint8_t>& race_list);

// The notice a racing guest beyond the grid gets.
inline constexpr std::string_view GRID_FULL = "The grid is full: you sit this race out";
inline constexpr std::string_view RACE_IN_PROGRESS = "Race in progress, you will join the next one";

// Every slot other than the leaver's, other than brain-bot slots, whose member has not left.
std::set<std::uint64_t> unlinked_slots(const std::vector<PeerId>& members, std::size_t karts, std::size_t brain_bots,
                                       std::uint64_t leaver, const std::set<PeerId>& gone);

struct ListingValue {
    std::string name;
    std::string track;
    std::string version;  // "brumak/lobby/18 sim 11"
    bool racing = false;
    std::uint8_t count = 0;
    std::uint8_t capacity = 0;
    bool operator==(const ListingValue&) const = default;
};

// What the realm shows of a listed lobby with `players` racing players (the host included).
ListingValue listing_value(std::string name, std::string track, std::uint32_t sim_version, bool racing,
                           std::uint64_t players);

// Pads stop coming from a racer for this long while the race waits for them: the host removes it.
inline constexpr std::chrono::seconds SILENCE_LIMIT{8};

struct LinkProgress {
    PeerId id;
    std::uint32_t received_end = 0;
    std::chrono::steady_clock::time_point heard;  // new pads last came
    std::chrono::steady_clock::time_point alive;  // a pads datagram of this race last came, new pads or not
};

// Whether this peer still hears some racer's datagrams (within half the silence limit). A peer cut
// off from all of two or more others cannot tell who is silent: it removes nobody, and counts no
// silence until it hears again, so that links slower to come back after a partition are not taken
// for silent ones. With one other racer left, being cut off and that racer's silence look the same
// from here, and the silent racer goes: otherwise a frozen opponent would hold the race for ever.
bool hears_anyone(const std::vector<LinkProgress>& links, std::chrono::steady_clock::time_point now,
                  std::chrono::seconds limit = SILENCE_LIMIT);

// The racers to remove (while this peer hears anyone, when it races with more than one other):
// only those furthest behind and behind this peer's own end (racers this peer does not wait for are
// never removed, so a race where every game stands at the same tick loses nobody), silent for
// `limit` counted in whole seconds.
std::vector<PeerId> silent_racers(const std::vector<LinkProgress>& links, std::uint32_t own_end,
                                  std::chrono::steady_clock::time_point now, std::chrono::seconds limit = SILENCE_LIMIT);

struct PromoteCandidate {
    PeerId id;
    bool hello = false;
    bool watching = false;
    bool unreachable = false;
};

struct PromoteState {
    PeerId own;
    bool busy = false;  // a hand-over pending, a race running or about to start, a track being sent
    std::vector<PromoteCandidate> roster;
    std::set<PeerId> left;
};

// Why `target` cannot be made host, or nothing when it can.
std::optional<std::string> check_promote(const PromoteState& state, const PeerId& target);

// Whom a guest that lost its host may dial, in order: the players of the last roster it accepted,
// the lost host (its first) among them, up to MAX_PLAYERS, and itself last when it stands further
// down (a roster longer than any lobby) or is not listed yet (it takes the lobby over once those
// before it have failed). A watcher never hosts; a guest that never had a roster has nobody.
std::vector<PeerId> host_candidates(const std::vector<PeerId>& roster, const PeerId& own, bool watching);

// `burst` at once, then `rate` a second.
struct TokenBucket {
    float burst = 0.0f;
    float rate = 0.0f;  // tokens a second
    std::chrono::steady_clock::time_point last;
    float tokens = 0.0f;

    TokenBucket(std::chrono::steady_clock::time_point now, float burst, float rate)
        : burst(burst), rate(rate), last(now), tokens(burst) {}
    bool take(std::chrono::steady_clock::time_point now);
};

// Seven lines at once, then one every two seconds.
struct ChatBucket : TokenBucket {
    static constexpr float BURST = 7.0f;
    static constexpr float RATE = 0.5f;
    explicit ChatBucket(std::chrono::steady_clock::time_point now) : TokenBucket(now, BURST, RATE) {}
};

// A guest's Hellos and Renames: eight at once, then four a second.
struct NameBucket : TokenBucket {
    static constexpr float BURST = 8.0f;
    static constexpr float RATE = 4.0f;
    explicit NameBucket(std::chrono::steady_clock::time_point now) : TokenBucket(now, BURST, RATE) {}
};

// A text the host sends that this peer shows: control characters go (line breaks stay when
// `keep_lines`) and at most 1,000 characters are kept.
std::string clean_host_text(std::string_view text, bool keep_lines);

}  // namespace net::session
