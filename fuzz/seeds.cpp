// Writes the seed corpus of every fuzz target from the fixture builders: fuzz_seeds OUT [TARGET...]
// makes OUT/TARGET/ with one file per seed. Nothing here is game data; every byte is made up by
// the builders the unit tests use.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/data/config.hpp"
#include "client/common/track_picture/cache_file.hpp"
#include "loader/disc_image.hpp"
#include "loader/prepared.hpp"
#include "loader/dram.hpp"
#include "loader/nav_amend.hpp"
#include "map/map.hpp"
#include "map_fixture.hpp"
#include "session_script.hpp"
#include "net/commands.hpp"
#include "net/endpoint.hpp"
#include "net/realm_messages.hpp"
#include "net/relay_messages.hpp"
#include "net/wire.hpp"
#include "support/bigfile_builder.hpp"
#include "support/brain_builder.hpp"
#include "support/chd_builder.hpp"
#include "support/dram_builder.hpp"
#include "support/lev_builder.hpp"
#include "support/scene_fixture.hpp"
#include "support/model_builder.hpp"
#include "support/bank_builder.hpp"
#include "support/song_pack_builder.hpp"
#include "support/support.hpp"
#include "support/vcdiff_builder.hpp"
#include "support/vram_builder.hpp"
#include "support/xa_builder.hpp"
#include "test_disc/game_files.hpp"
#include "test_disc/test_disc.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Seeds = std::map<std::string, Bytes>;

// The braces pick the range constructor, since the iterators cannot become bytes themselves. The
// terminating zero is not copied, and a literal passed as const char* ends at its first zero byte.
Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// Filler that is the same on every run. i * 31 alone repeats every 256 bytes, so the XOR with i >>
// 8 makes each 256-byte block differ from the next. With seed 1, byte 0 is 7 and byte 256 is 7 ^ 1
// = 6.
Bytes pattern(std::size_t n, std::uint32_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed * 7) ^ (i >> 8));
    return b;
}

// Unwraps a built DRAM file for the targets that take the bare payload. A file that does not parse
// becomes an exception, which main reports before it exits with 1.
Bytes payload_of(const Bytes& dram_file) {
    auto dram = loader::dram::Dram::parse(dram_file);
    if (!dram) throw std::runtime_error(dram.error());
    return dram->payload;
}

// Shared by the disc image and the xnf target, so a change here alters the seeds of both, and with
// them those of every target that reads the small disc.
support::XnfBuilder small_xnf() {
    support::XnfBuilder xnf;
    xnf.categories[0] = {{0, 0, 2}, {1, 0, 2}};
    xnf.categories[1] = {{0, 1, 1}};
    xnf.categories[2] = {{0, 0, -1}};
    xnf.base = 2;
    return xnf;
}

// Shared by the song_pack target and by the sound bank, which embeds the built pack.
support::SongPackSpec small_song_pack() {
    return {{{100, 4096, 1, 2, 3}, {90, 2048, 2, 0x80FF, 0x1FC0}},
            {{80, 4096, 3}},
            {{120, 96, {{0, {0x90, 60, 0x40, 0x80, 60}}, {1, {0x90, 36, 0xFF}}}}, {90, 48, {{0, {0xFF}}}}}};
}

// A small disc image with the files extraction reads, made once per run.
struct SmallDisc {
    support::TempDir dir;
    test_disc::Made made;

    SmallDisc() {
        test_disc::Content c;
        // Entries 0, 1 and 3 are set and 2 is left out, so the entry numbers have a hole.
        c.bigfile.set(0, pattern(3000, 1));
        c.bigfile.set(1, test_disc::racer_file(0));
        c.bigfile.set(3, test_disc::shared_vram_file());
        c.files["SOUNDS/KART.HWL"] = pattern(300, 2);
        c.files["XA/ENG.XNF"] = small_xnf().build();
        c.xa_files["XA/MUSIC/S00.XA"] = {{{1, 0, 0x64, 0x01}, 0x11}, {{1, 1, 0x64, 0x01}, 0x22}};
        c.genisoimage_options = "-no-pad";  // the default 300 KB of padding only slows every run
        made = test_disc::make(c, dir.path(), "seed");
    }

    // Converts the same cue sheet with the given codecs. A CD frame in a CHD takes 2448 bytes,
    // 2352 of sector and 96 of subcode, so 4 frames make hunks of 9792 bytes. Frame count and
    // codecs are both in the file name, which keeps images of one run from overwriting each other:
    // 4 and cdzl give seed-4-cdzl.chd.
    Bytes chd(const std::string& codecs, std::uint32_t frames_per_hunk) const {
        const auto name = "seed-" + std::to_string(frames_per_hunk) + "-" + codecs + ".chd";
        return support::read_file(test_disc::make_chd(made.cue, dir / name, codecs, 2448 * frames_per_hunk));
    }
};

// Built on the first call, so a run limited to targets that need no disc does not pay for making
// one. The disc, chd, chd_map and iso9660 seeds share it.
const SmallDisc& small_disc() {
    static const SmallDisc disc;
    return disc;
}

// Two seeds go through the real writer and so follow the current settings format; the other two
// are typed by hand to hold what the writer would not be asked for here.
Seeds settings() {
    client::config::Config full;
    full.nickname = "Player One";
    full.character = 3;
    full.iso = "/games/disc.chd";
    full.relays = {"https://relay.example.org/", "quic://[::1]:7842"};
    full.cups = {{"Cup-1", {"track one", "track two"}, 3}};
    full.render_scale = 0.75f;
    Seeds s;
    s["defaults"] = text(client::config::to_json(client::config::Config{}).value());
    s["full"] = text(client::config::to_json(full).value());
    s["empty"] = text("{}");
    // A raw string, so the backslashes reach the JSON parser. The escapes cover a two-byte
    // character and a surrogate pair, 4294967295 is the largest unsigned 32-bit value, and -1e300
    // lies far outside the range of a 32-bit float.
    s["escapes"] = text(R"({"nickname": "a\u00e9\ud83d\ude00\n\"", "fps_max": 4294967295, "render_scale": -1e300})");
    return s;
}

Seeds json_value() {
    Seeds s;
    // Each entry is one bare JSON value. Some are malformed: a sign among the hex digits of an
    // escape, a low surrogate on its own, an unescaped control character, a number with a leading
    // zero and nothing after its point. 4294967296 is one more than 32 bits hold, and -1E-400 is
    // too small for a double.
    const char* values[] = {R"("plain")",       R"("a\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", R"("\u+041\udc00")",
                            "\"raw\x01control\"", "-0.5e+10",     "01.",           "4294967296",
                            "-1E-400"};
    // Seeds are named by position, value0 to value7, so an entry added in the middle renames those
    // after it.
    int i = 0;
    for (const char* v : values) s["value" + std::to_string(i++)] = text(v);
    return s;
}

Seeds relay_url() {
    Seeds s;
    // Different spellings that a URL parser has to bring to one form: no scheme, blanks around the
    // text, mixed case, dot segments, a login with blanks in the path, a short hexadecimal IPv4
    // address, a long and an IPv4-mapped IPv6 address, and a host name outside ASCII.
    const char* urls[] = {"relay.example.org", "  Relay.Example.ORG:443\t", "HTTP://relay.example.org:8080/a/./b/../c",
                          "https://user:pw@relay.example.org/a b?q r#f g", "0x7f.1", "[0:0:0:0:0:0:0:1]:7842",
                          "https://[::ffff:192.168.0.1]", "b\u00fccher.example", "quic://Relay.Example:99"};
    int i = 0;
    for (const char* u : urls) s["url" + std::to_string(i++)] = text(u);
    return s;
}

Seeds nickname() {
    Seeds s;
    s["plain"] = text("\x10Player One");
    // Mixes ASCII control characters with Unicode ones that are easy to miss: U+0085 is a control
    // character, U+3000 a wide space and U+2028 a line separator. The letters and the emoji
    // between them show what is left once those are dealt with.
    s["controls"] = text("\x05\t  \xc3\xbcn\x7f\xc2\x85i\xe3\x80\x80 \xf0\x9f\x98\x80 name \xe2\x80\xa8");
    // Three ways to break UTF-8: 0xC3 followed by a byte that cannot continue it, a three-byte
    // sequence with only two bytes, and a four-byte sequence cut off by the end of the input.
    s["broken_utf8"] = text("\x20\xc3\x28\xe2\x82\xf0\x9f\x98");
    return s;
}

Seeds command() {
    Seeds s;
    // One console line per seed. No newline is added, so the input ends with the last character
    // typed here.
    const char* lines[] = {"lobby create public Fast Karts", "bots 3 hard brain", "cup create fun skarn_gulch,Rime Crest 3",
                           "config set volume music 40", "net smoothing 120ms", "debug lag 75ms 15ms",
                           "debug fx speed 0.5", "debug crate bias -0.5", "character fake dusko",
                           // One line: Unicode spaces around "lobby", a byte that is no UTF-8 at the end; the
                           // literal is split so that the escape before "close" ends where it should.
                           ("\xe3\x80\x80lobby\xc2\x85" "close\xff")};
    int i = 0;
    for (const char* l : lines) s["line" + std::to_string(i++)] = text(l);
    return s;
}

Seeds realm_messages() {
    using namespace net::realm;
    // Puts a byte in front that tells the two message families apart: 0 for a RealmRequest, 1 for
    // a RealmAnswer. The vector is taken by value, so the insert changes only this copy.
    auto tagged = [](std::uint8_t tag, Bytes b) {
        b.insert(b.begin(), tag);
        return b;
    };
    const LobbyInfo info{"FRIDAY CUP", 3, 8, true, "a track", "brumak/lobby/17 sim 11"};
    Seeds s;
    RealmRequest publish;
    publish.kind = RealmRequest::Kind::Publish;
    publish.info = info;
    s["publish"] = tagged(0, encode(publish));
    RealmRequest hand_over;
    hand_over.kind = RealmRequest::Kind::HandOver;
    hand_over.new_host.fill(0x42);
    s["hand_over"] = tagged(0, encode(hand_over));
    // A request left at its defaults; neither kind nor info is set here.
    s["lobbies"] = tagged(0, encode(RealmRequest{}));
    RealmAnswer refused;
    refused.kind = RealmAnswer::Kind::Refused;
    refused.refusal = RealmRefusal::NothingToClaim;
    s["refused"] = tagged(1, encode(refused));
    RealmAnswer list;
    list.kind = RealmAnswer::Kind::Lobbies;
    // Five lobbies that differ in a predictable way. Number 3 has a host id of all 3s, three
    // players, a race under way and the track "a track!!!".
    for (std::uint8_t i = 0; i < 5; ++i) {
        ListedLobby l;
        l.host.fill(i);
        // The shared info is copied first and changed afterwards; the other way round the copy
        // would wipe out the changes.
        l.info = info;
        l.info.players = i;
        l.info.racing = i & 1;
        l.info.track.append(i, '!');
        list.lobbies.push_back(l);
    }
    s["lobbies_answer"] = tagged(1, encode(list));
    return s;
}

Seeds relay_messages() {
    namespace rl = net::relay;
    // The leading byte names the encoder used: 0 for encode, 1 for encode_control, 2 for
    // encode_record.
    auto tagged = [](std::uint8_t tag, Bytes b) {
        b.insert(b.begin(), tag);
        return b;
    };
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    // The id comes from the same seed that signs the record and the login below, so the signatures
    // belong to the id they are sent with.
    const auto id = net::Identity::from_seed(seed).id;
    rl::AddressRecord record{id, 3, "http://127.0.0.1:4000/", {}, {}};
    record.addresses.emplace_back(asio::ip::make_address("10.0.0.2"), 5000);
    record.addresses.emplace_back(asio::ip::make_address("::1"), 5001);
    // Signing comes after both addresses are in. An address added later would not be covered by
    // the signature, and the record goes into several seeds as it stands here.
    rl::sign_record(record, seed);
    Seeds s;
    s["greeting"] = tagged(0, rl::encode(rl::Greeting{{}, 7842, 7843}));
    s["login"] = tagged(0, rl::encode(rl::Login{id, rl::sign_login({}, seed)}));
    s["logged_in"] = tagged(0, rl::encode(rl::LoggedIn{}));
    s["send"] = tagged(0, rl::encode(rl::Send{id, Bytes(40, 0x41)}));
    s["frame"] = tagged(0, rl::encode(rl::Frame{id, Bytes(1200, 0x55)}));
    s["publish"] = tagged(0, rl::encode(rl::Publish{record}));
    s["lookup"] = tagged(0, rl::encode(rl::Lookup{id}));
    s["found"] = tagged(0, rl::encode(rl::Found{id, record}));
    // The answer to a lookup that found nothing: the id is there, the record is not.
    s["not_found"] = tagged(0, rl::encode(rl::Found{id, std::nullopt}));
    s["refused"] = tagged(0, rl::encode(rl::Refused{"too fast"}));
    s["ask"] = tagged(1, rl::encode_control(rl::DiscoveryAsk{99}));
    // Reuses the second address of the record, port 5001 on ::1, so this seed carries an IPv6
    // address.
    s["answer"] = tagged(1, rl::encode_control(rl::DiscoveryAnswer{99, record.addresses[1]}));
    s["probe"] = tagged(1, rl::encode_control(rl::Probe{false, id, {}, Bytes(32, 3)}));
    s["candidates"] = tagged(1, rl::encode_control(rl::Candidates{{}, Bytes(60, 4)}));
    s["record"] = tagged(2, rl::encode_record(record));
    return s;
}

// One seed per message, with no byte in front, unlike the realm and relay seeds: the input starts
// directly with what encode returns.
Seeds session_message() {
    using namespace net::wire;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    const net::PeerId a = net::Identity::from_seed(seed).id;
    // The array can be refilled because a already holds its own id; the two fills give two
    // different peers.
    seed.fill(9);
    const net::PeerId b = net::Identity::from_seed(seed).id;
    const net::Pad pad = 0x0080'8080'0000'0010ull;
    Seeds s;
    s["hello"] = encode(Hello{3, 0, 11, "Ann", false});
    // Three racers but only two peers: a stands in the member list twice, so one member appears
    // for two slots. The lists run side by side and all have three entries.
    s["race_start"] = encode(RaceStart{2, 1, {3, 4, 7}, 5, 99, 3, RetailBots{{1, 2}, 1, true}, {a.bytes(), b.bytes(), a.bytes()}, {0, 1, 0}, 1});
    // The last pad differs from the two before it, so the run is not one value repeated.
    s["pads"] = encode(Pads{2, 40, {pad, pad, pad + 1}, 38, -2, {41}});
    s["bot_pads"] = encode(BotPads{2, 0, 40, {pad, pad}});
    s["track"] = encode(Track{5, 99, Bytes(400, 3)});
    s["roster"] = encode(Roster{{{a.bytes(), 3, "Ann"}, {b.bytes(), 4, "Bo"}}, {{b.bytes(), "Cy"}}, RosterListing{b, "lobby", "ring"}, true, 2, true, 3, 7});
    s["standings"] = encode(Standings{CupStandings{"cup", 0, 4, {{a.bytes(), "Ann", 9}}, {{a.bytes(), "Ann", 9}, {b.bytes(), "Bo", 6}}, NextRace{8, "ring"}}});
    s["chat"] = encode(Chat{a.bytes(), "h\xc3\xa9llo"});
    s["tick_hash"] = encode(TickHash{3, 300, 0x0123456789ABCDEFull});
    s["relay"] = encode(PadsFromHost{SlotPads{2, 1, 30, {pad, pad}}});
    s["pads_missing"] = encode(PadsMissing{2, 1, 30});
    s["hand_over"] = encode(HandOver{b.bytes()});
    s["loaded"] = encode(Loaded{});
    return s;
}

// A hostile member's scripts against a live host and guest (fuzz/session_script.hpp).
Seeds session() {
    using namespace net::wire;
    using fuzz::session_script::Link;
    using Script = fuzz::session_script::Script;
    const net::Pad pad = 0x0080'8080'0000'0007ull;
    // Appends to the script, so the order of the calls is the order of the steps. The bytes are
    // moved in, since each step owns its message.
    const auto step = [](Script& s, Link link, std::uint8_t delay, Bytes bytes) { s.steps.push_back({link, delay, std::move(bytes)}); };
    // Says hello as a player that others cannot reach, is in the race the host starts, loads,
    // links with both honest racers and sends its pads.
    const auto join_race = [&](Script& s, bool watching) {
        // SIM_VERSION is written into the seed as a number. Session seeds made before that
        // constant changes still carry the old one and have to be written again.
        step(s, Link::LobbyStream, 4, encode(Hello{3, 0, net::SIM_VERSION, watching ? "Wendy" : "Mallory", watching}));
        step(s, Link::LobbyStream, 20, encode(GuestFlag{true}));
        step(s, Link::StartRace, 25, {});
        step(s, Link::LobbyStream, 4, encode(Loaded{}));
        // Ten pads starting at 0, so this run covers 0 to 9. Scripts that go on racing start their
        // next run at 10.
        step(s, Link::HostMeshDatagram, 4, encode(Pads{0, 0, std::vector<net::Pad>(10, pad), 0, 0, {}}));
        step(s, Link::GuestMeshDatagram, 40, encode(Pads{0, 0, std::vector<net::Pad>(10, pad), 0, 0, {}}));
    };
    Seeds out;
    {
        Script s;
        join_race(s, false);
        // Five more runs of ten, starting at 10, 20, 30, 40 and 50. With the ten from join_race
        // both honest racers get every pad from 0 to 59 without a gap.
        for (std::uint32_t t = 10; t < 60; t += 10) {
            step(s, Link::HostMeshDatagram, 0, encode(Pads{0, t, std::vector<net::Pad>(10, pad + t), t, 1, {}}));
            // The guest's copy differs from the host's only in its last two fields, -1 in place of
            // 1 and a list holding t - 1 in place of an empty one. At t = 10 that list is {9}.
            step(s, Link::GuestMeshDatagram, 40, encode(Pads{0, t, std::vector<net::Pad>(10, pad + t), t, -1, {t - 1}}));
        }
        step(s, Link::HostMeshStream, 2, encode(TickHash{0, 30, 0x0123456789ABCDEFull}));
        step(s, Link::LobbyStream, 2, encode(Say{"gg"}));
        step(s, Link::LobbyStream, 2, encode(PadsToHost{SlotPads{0, 2, 0, {pad, pad}}}));
        out["race"] = fuzz::session_script::write(s);
    }
    {
        // Reports of missing pads, every racer's and some that name nobody, then relays as if from the host.
        Script s;
        join_race(s, false);
        // The race has three racers, the host, the guest and this member, so slots 3 and 4 are the
        // ones without an owner.
        for (std::uint8_t slot = 0; slot < 5; ++slot) step(s, Link::LobbyDatagram, 2, encode(PadsMissing{0, slot, 0}));
        // Still fits in 32 bits, whose largest value is 4,294,967,295, but lies billions past
        // anything the race reaches.
        step(s, Link::LobbyStream, 2, encode(PadsMissing{0, 1, 4'000'000'000u}));
        step(s, Link::LobbyDatagram, 40, encode(PadsMissing{0, 1, 3}));
        step(s, Link::GuestMeshDatagram, 2, encode(PadsFromHost{SlotPads{0, 0, 0, {pad, pad}}}));
        step(s, Link::GuestMeshDatagram, 2, encode(PadsFromHost{SlotPads{0, 1, 0, {pad}}}));
        out["pads_missing"] = fuzz::session_script::write(s);
    }
    {
        Script s;
        s.net = 0x2B;  // some loss, duplicates and reordering
        join_race(s, false);
        // The same run three times over, starting far beyond the ten pads that join_race sent.
        for (int i = 0; i < 3; ++i) step(s, Link::GuestMeshDatagram, 0, encode(Pads{0, 4'000'000'000u, {pad, pad, pad}, 0, 0, {}}));
        step(s, Link::GuestMeshDatagram, 0, encode(BotPads{0, 0, 4'000'000'000u, {pad}}));
        // Leaves a hole on purpose: the host has pads 0 to 9 from join_race and now gets 35 to 39,
        // so 10 to 34 are missing.
        step(s, Link::HostMeshDatagram, 60, encode(Pads{0, 35, std::vector<net::Pad>(5, pad), 0, 0, {}}));
        // Closes the hole over the stream. Fifty pads from 10 on cover 10 to 59, which also
        // repeats 35 to 39 from the datagram before. Only the host's link gets this run.
        step(s, Link::HostMeshStream, 200, encode(Pads{0, 10, std::vector<net::Pad>(50, pad), 0, 0, {}}));
        out["far_runs_and_a_gap"] = fuzz::session_script::write(s);
    }
    {
        Script s;
        // The hello says this member only watches, yet join_race still sends pads for it, and the
        // steps below add more.
        join_race(s, true);
        // Starts at 0 again with twenty pads, so the first ten repeat what the guest was already
        // sent.
        step(s, Link::GuestMeshDatagram, 10, encode(Pads{0, 0, std::vector<net::Pad>(20, pad), 0, 0, {}}));
        step(s, Link::LobbyStream, 10, encode(PadsToHost{SlotPads{0, 1, 0, {pad}}}));
        step(s, Link::LobbyStream, 10, encode(Rename{1, "Wendy2"}));
        out["watcher"] = fuzz::session_script::write(s);
    }
    {
        // Messages only a host sends, from a guest: to the host and on race links.
        Script s;
        join_race(s, false);
        // Two default ids that belong to nobody in the session. RaceStart needs one per slot, and
        // its other lists have two entries as well.
        const auto members = std::vector<Id>{Id{}, Id{}};
        step(s, Link::GuestMeshStream, 2, encode(RaceStart{1, 0, {3, 4}, 7, 99, 3, RetailBots{}, members, {0, 0}, 0}));
        step(s, Link::GuestMeshStream, 2, encode(Roster{{{Id{}, 3, "Ghost"}}, {}, std::nullopt, false, 0, false, 0}));
        step(s, Link::GuestMeshStream, 2, encode(HandOver{Id{}}));
        step(s, Link::GuestMeshDatagram, 2, encode(BotPads{0, 1, 0, {pad, pad}}));
        step(s, Link::GuestMeshStream, 2, encode(PadsFromHost{SlotPads{0, 0, 0, {pad}}}));
        step(s, Link::GuestMeshStream, 2, encode(SlotLeft{0, 0}));
        step(s, Link::GuestMeshStream, 2, encode(RaceStopped{0}));
        step(s, Link::LobbyStream, 2, encode(Go{}));
        step(s, Link::LobbyStream, 2, encode(RaceRestart{0, 7, 99, 3, RetailBots{}}));
        step(s, Link::LobbyStream, 2, encode(Notice{"the host is leaving"}));
        out["host_messages"] = fuzz::session_script::write(s);
    }
    {
        // The lobby before a race: renames, chat, track requests, a close and a second connection.
        Script s;
        // Says hello itself instead of calling join_race, because the steps up to the close must
        // happen before a race starts.
        step(s, Link::LobbyStream, 4, encode(Hello{3, 0, net::SIM_VERSION, "Mallory", false}));
        // Four renames with no delay between them, numbered 1 to 4 and carrying the names m1 to
        // m4.
        for (std::uint32_t i = 1; i <= 4; ++i) step(s, Link::LobbyStream, 0, encode(Rename{i, "m" + std::to_string(i)}));
        step(s, Link::LobbyStream, 2, encode(Say{"hello"}));
        step(s, Link::LobbyStream, 2, encode(TrackRequest{7, 99}));
        step(s, Link::LobbyStream, 2, encode(Track{7, 99, Bytes(300, 1)}));
        step(s, Link::LobbyDatagram, 2, encode(Ping{5}));
        step(s, Link::LobbyDatagram, 2, encode(Pong{5}));
        step(s, Link::LobbyStream, 2, encode(Reserved{3, {1, 2, 3}}));
        step(s, Link::LobbyStream, 2, encode(HandOverAck{}));
        step(s, Link::LobbyStream, 2, encode(WrongSim{1, 2}));
        step(s, Link::CloseLobby, 10, {1, 'b', 'y', 'e'});
        step(s, Link::NewLobby, 2, {});
        // A new connection has to introduce itself again. This hello differs from the first in its
        // two leading numbers, and the race starts only after it.
        step(s, Link::LobbyStream, 4, encode(Hello{4, 1, net::SIM_VERSION, "Mallory", false}));
        step(s, Link::StartRace, 30, {});
        step(s, Link::LobbyStream, 2, encode(Loaded{}));
        out["lobby"] = fuzz::session_script::write(s);
    }
    {
        // Packets beside the connections: junk from the member, and junk as if from the guest.
        Script s;
        step(s, Link::LobbyStream, 4, encode(Hello{3, 0, net::SIM_VERSION, "Mallory", false}));
        step(s, Link::PacketToHost, 1, pattern(1200, 3));
        step(s, Link::PacketToGuest, 1, pattern(40, 4));
        // The pattern fills the whole packet and its first five bytes are then replaced.
        // Untouched, it would begin with 5 * 7 = 35, or 0x23, whose top bit is clear, and QUIC
        // would take it for a short header. Bytes 1 to 4 hold the version, most significant byte
        // first.
        Bytes long_header = pattern(1200, 5);
        long_header[0] = 0xC3;  // a long header, version 1
        long_header[1] = 0;
        long_header[2] = 0;
        long_header[3] = 0;
        long_header[4] = 1;
        step(s, Link::SpoofedToHost, 1, long_header);
        step(s, Link::SpoofedToHost, 1, pattern(30, 6));
        step(s, Link::StartRace, 20, {});
        step(s, Link::SpoofedToHost, 20, pattern(200, 7));
        step(s, Link::LobbyDatagram, 2, pattern(1500, 8));
        out["packets"] = fuzz::session_script::write(s);
    }
    // Put together by hand without a Script: one byte and no steps behind it.
    out["nothing"] = Bytes{0x07};  // a member that only dials, over a lossy link
    return out;
}

Seeds disc() {
    const auto& d = small_disc();
    Seeds s;
    s["raw.bin"] = support::read_file(d.made.bin);
    s["cdzl.chd"] = d.chd("cdzl", 4);
    // One image that lists three codecs, so its hunks may be packed in different ways, while the
    // seed above allows only one.
    s["cdlz_cdzl_cdfl.chd"] = d.chd("cdlz,cdzl,cdfl", 4);
    // What players name as the image and is none: its cue sheet, an empty file.
    s["disc.cue"] = support::read_file(d.made.cue);
    s["empty"] = {};
    return s;
}

// MANIFESTs as this version writes them and as an earlier one did.
Seeds manifest() {
    loader::prepared::Manifest m;
    m.image_size = 1907472;
    m.bigfile = 0x9c54846acd5d2d23;
    m.lines = {{"ENG.XNF", 60, 0x0123456789abcdef}, {"racer/00", 5230, 0xfedcba9876543210}, {"xa/music/001", 14016, 1}};
    Seeds s;
    // The layout number is still the default here. The same manifest is written again once layout
    // is set to 1, so the two seeds differ only in what the layout changes, and the order of these
    // lines matters.
    s["layout2"] = text(loader::prepared::manifest_text(m));
    m.layout = 1;
    s["layout1"] = text(loader::prepared::manifest_text(m));
    // Typed by hand for spellings the writer was not asked for: CRLF line ends, a plus sign before
    // numbers, capital hex digits. The last name contains blanks, so its size and hash can only be
    // found by reading the line from the right.
    s["crlf"] = text("brumak prepared 2\r\nimage-size +0\r\nbigfile +ABCDEF\r\nname with blanks 3 00000000000000ff\r\n");
    return s;
}

// The small disc's logical sectors from the first volume descriptor on, through its directories.
Seeds iso9660() {
    // Reads through the sector layer, so the bytes are the 2048-byte user data of each sector
    // without the sync, header and error correction of the raw image.
    auto reader = loader::disc::SectorReader::over(loader::disc::DiscImage::open(small_disc().made.bin).value()).value();
    // ISO 9660 puts its first volume descriptor in sector 16, at byte 32768. At most 24 sectors
    // are taken, up to byte 81920. The image must be longer than 16 sectors, since the size below
    // is an unsigned difference.
    const std::uint64_t from = 16 * 2048, to = std::min<std::uint64_t>(reader.len, 40 * 2048);
    Bytes sectors(to - from);
    reader.pos = from;
    reader.read_exact(sectors).value();
    return {{"small_disc", sectors}};
}

Seeds chd() {
    const auto& d = small_disc();
    Seeds s;
    // Each codec gets an image of its own, with hunks of two frames or 4896 bytes.
    for (const char* codecs : {"cdzl", "cdlz", "cdfl", "zlib", "lzma", "flac", "huff"}) {
        s[std::string(codecs) + ".chd"] = d.chd(codecs, 2);
    }
    const Bytes h0 = pattern(2 * 2448, 3), h1 = pattern(2 * 2448, 4);
    support::ChdV5 v5;
    v5.uncompressed = true;
    v5.hunk_bytes = 2 * 2448;
    // Type 4 is a hunk stored as it is. The middle one has no bytes, so it lies between two filled
    // hunks without data of its own.
    v5.hunks = {{4, h0}, {4, {}}, {4, h1}};
    s["v5_uncompressed.chd"] = v5.build();
    support::ChdV5 copies;
    copies.codecs = {"cdzl", "", "", ""};
    copies.hunk_bytes = 2 * 2448;
    // Type 5 repeats another hunk of the same file. The second entry has no data and names hunk 0,
    // so both hunks read back as h0; only the first carries a checksum.
    copies.hunks = {{4, h0, support::crc16_ccitt(h0)}, {5, {}, 0, 0}};
    s["v5_copies.chd"] = copies.build();
    for (std::uint32_t version : {1u, 2u, 3u, 4u}) {
        support::ChdOld old;
        old.version = version;
        // Version 1 counts a hunk in sectors of 512 bytes, and 4896 is not a multiple of 512, so
        // it gets ten sectors, 5120 bytes, instead.
        old.hunk_bytes = version == 1 ? 512 * 10 : 2 * 2448;
        Bytes raw = pattern(old.hunk_bytes, version);
        old.hunks = {{2, raw}, {2, raw}};
        // From version 3 on, the second hunk becomes a reference to hunk 0. Versions 1 and 2 keep
        // two stored hunks with equal content.
        if (version >= 3) old.hunks[1] = {4, {}, 0, 0, true};
        s["v" + std::to_string(version) + ".chd"] = old.build();
    }
    return s;
}

// Reads n bytes as a big-endian number, so 00 00 00 05 gives 5. n may be 8 at most, or the first
// bytes are shifted out. Reading past the end throws from at(), which ends the run with exit code
// 1.
std::uint64_t be(const Bytes& b, std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
    return v;
}

// The compressed hunk maps of the version 5 seeds, behind the layout bytes the map target reads.
Seeds chd_map() {
    Seeds s;
    for (const auto& [name, bytes] : chd()) {
        // The version is at byte 12 and the first codec at byte 16. A first codec of 0 means an
        // uncompressed version 5 image, whose map has a different form, so that seed is skipped
        // along with versions 1 to 4.
        if (be(bytes, 12, 4) != 5 || be(bytes, 16, 4) == 0) continue;
        const std::uint64_t hunk_bytes = be(bytes, 56, 4), unit_bytes = be(bytes, 60, 4), logical = be(bytes, 32, 8);
        // Rounds up, because a partly filled last hunk has a map entry too: 10000 bytes in hunks
        // of 4896 make 3.
        const std::uint64_t hunks = (logical + hunk_bytes - 1) / hunk_bytes;
        // Keeps only what the four leading bytes can express: whole CD frames, one to eight of
        // them per hunk, and a hunk count of at most 4095.
        if (unit_bytes != 2448 || hunk_bytes % 2448 != 0 || hunk_bytes / 2448 > 8 || hunks > 0x0FFF) continue;
        // Hunk count in two bytes, high byte first, then frames per hunk minus one, then the codec
        // bits filled in below. 300 hunks of 4896 bytes with only the first codec set give 01 2C
        // 01 01.
        Bytes seed{static_cast<std::uint8_t>(hunks >> 8), static_cast<std::uint8_t>(hunks), static_cast<std::uint8_t>(hunk_bytes / 2448 - 1), 0};
        // Bit i is set when codec slot i is in use. The codec's name is not kept, only whether
        // there is one.
        for (int i = 0; i < 4; ++i) seed[3] |= static_cast<std::uint8_t>((be(bytes, 16 + 4 * static_cast<std::size_t>(i), 4) != 0) << i);
        const std::size_t map = be(bytes, 40, 8);
        // A compressed map starts with a 16-byte header whose first four bytes give the length of
        // the packed data after it. Both parts go into the seed, so the header's own fields can be
        // mutated as well.
        const std::size_t end = map + 16 + be(bytes, map, 4);
        seed.insert(seed.end(), bytes.begin() + static_cast<std::ptrdiff_t>(map), bytes.begin() + static_cast<std::ptrdiff_t>(end));
        s[name] = seed;
    }
    // If the conditions above ever stop matching what chd() makes, the run fails here instead of
    // leaving an empty corpus unnoticed.
    if (s.empty()) throw std::runtime_error("no version 5 image with a compressed map among the CHD seeds");
    return s;
}

Seeds bigfile() {
    support::BigfileBuilder b;
    b.set(0, pattern(100, 1));
    b.set(2, pattern(5000, 2));
    b.set(5, {});
    auto bytes = b.build();
    // Fixes the seed at 16384 bytes whatever build() returned; bytes added at the end are zero.
    // Entries 1, 3 and 4 are never set, while 5 is set but empty.
    bytes.resize(16384);
    return {{"three_entries", bytes}};
}

Seeds dram() {
    return {{"racer", test_disc::racer_file(0)},
            {"pack", test_disc::racer_pack_file()},
            {"slots", support::dram_file(pattern(64, 5), {0, 8, 8, 60})},
            {"no_map", support::dram_file_without_map(pattern(40, 6))}};
}

Seeds xnf() { return {{"small", small_xnf().build()}}; }

Seeds lev() {
    return {{"minimal", support::minimal_lev()},
            {"drivable", support::drivable_lev()},
            {"full", support::build_lev(support::full_lev_spec()).bytes},
            {"hazards", support::build_lev(support::hazard_ring_lev_spec()).bytes}};
}

Seeds level_mesh() {
    const auto scene = support::scene_level_spec();
    return {{"drivable", support::drivable_lev()}, {"scene", support::build_lev(scene.desc).bytes}};
}

// These seeds are payloads without the DRAM file around them, so the target starts at the model
// data itself.
Seeds model() {
    return {{"racer", payload_of(test_disc::racer_file(0))}, {"pack", payload_of(test_disc::racer_pack_file())}};
}

Seeds icon() {
    return {{"pack", payload_of(test_disc::racer_pack_file())}, {"level", support::build_lev(support::full_lev_spec()).bytes}};
}

Seeds layout() {
    // A layout of four placements behind a pointer slot, and one whose fourth word is a pointer.
    support::ByteWriter w;
    w.u32(8);
    w.u32(8);
    for (int i = 0; i < 4; ++i) {
        // Each placement is three words, and both halves of a word go up by 0x0100 from one
        // placement to the next. For i = 1 and k = 2 the word is 0x01100112.
        for (int k = 0; k < 3; ++k) w.u32(0x00100010u + static_cast<std::uint32_t>(i * 0x01000100 + k));
    }
    // Two slots of four bytes, each holding 8, then four placements of 12 bytes: 56 bytes in all.
    // The 8 leads to the first placement, and offset 44 is 8 + 3 * 12, the start of the last one.
    const Bytes payload = w.bytes;
    return {{"two_slots", support::dram_file(payload, {0})},
            {"fourth_is_pointer", support::dram_file(payload, {0, 4, 44})},
            {"racer", test_disc::racer_file(0)}};
}

Seeds vram() {
    // The pixel list must match the rectangle: 4 * 2 = 8 values here and 16 * 1 = 16 in the next.
    support::VramRect a{512, 0, 4, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    support::VramRect b{0, 480, 16, 1, std::vector<std::uint16_t>(16, 0x7FFF)};
    const support::VramRect both[] = {a, b};
    return {{"single", support::vram_single_file(a)}, {"list", support::vram_list_file(both)}, {"shared", test_disc::shared_vram_file()}};
}

Seeds song_pack() {
    support::SongPackSpec song;
    song.instruments = {{200, 4096, 0, 0x80FF, 0x1FC2}};
    song.drums = {{90, 3000, 1}};
    song.sequences = {{150, 96, {{0, {0, 9, 0, 0, 7, 40, 0, 5, 60, 100, 24, 10, 150, 24, 6, 90, 48, 1, 60, 0, 8, 1, 96, 3}},
                                 {1, {0, 5, 0, 120, 48, 1, 0, 48, 3}}}}};
    return {{"small", support::song_pack(small_song_pack())}, {"song", support::song_pack(song)}, {"stalling", support::stalling_song_pack()}};
}

Seeds bank() {
    support::BankBuilder one;
    one.samples = {support::adpcm_encode(support::sine(56, 28, 8000), true), support::adpcm_encode(support::sine(28, 14, 4000))};
    one.effects = {{0, 255, 4096, 0, 30}, {2, 200, 2048, 1, 0}};
    one.engine_sounds = {{200, 4096, 0}};
    one.song_packs = {support::song_pack(small_song_pack())};
    // Copied only once the first bank is complete, so the second differs from it in its blocks
    // alone. Number 1 is in both blocks, 0 only in the second.
    support::BankBuilder two = one;
    two.blocks = std::vector<std::vector<std::int16_t>>{{1}, {0, 1}};
    return {{"small", one.build()}, {"two_blocks", two.build()}};
}

// Both map targets encode these same two maps, one as a whole file and one as a record. Only the
// second is built with audio.
std::vector<map::Map> maps() {
    return {test::fixture_map("seed", support::minimal_lev()),
            test::fixture_map("seed with audio", support::build_lev(support::full_lev_spec()).bytes, true)};
}

Seeds map_file() {
    Seeds s;
    int i = 0;
    for (const auto& m : maps()) s["map" + std::to_string(i++)] = map::encode(m).value();
    return s;
}

Seeds map_record() {
    Seeds s;
    int i = 0;
    for (const auto& m : maps()) s["record" + std::to_string(i++)] = map::encode_record(m).value();
    return s;
}

Seeds xdelta() {
    Seeds s;
    support::VcdiffWindow add;
    // The two instructions must add up to this length: ADD writes the single byte 0x5A and RUN
    // repeats 0x00 for the other 2351, which makes 2352.
    add.target_length = 2352;
    add.data = {0x5A, 0x00};
    add.inst = {2, 0};  // ADD 1, then RUN
    support::put_varint(add.inst, 2351);
    s["add_run"] = support::vcdiff_patch(0, {}, std::vector{add});
    support::VcdiffWindow copy;
    copy.indicator = 0x05;  // source segment and checksum
    copy.source_size = 2352;
    copy.target_length = 2352 * 2;
    // In the standard code table 19 is a COPY in mode 0 and 35 one in mode 1, both with the size
    // written behind them. 0x92 0x30 is that size in base 128: 18 * 128 + 48 = 2352.
    copy.inst = {19, 0x92, 0x30, 19 + 16, 0x92, 0x30};  // COPY mode 0 (source), COPY mode 1 (here)
    support::put_varint(copy.addr, 0);
    // Mode 1 counts back from the current position. After the first copy that is 2352 of source
    // plus 2352 of output, 4704, and going back 2352 lands on the start of the output. The second
    // copy so repeats the first.
    support::put_varint(copy.addr, 2352);
    s["copies"] = support::vcdiff_patch(0x04, std::vector<std::uint8_t>{1, 2, 3}, std::vector{copy});
    s["no_windows"] = support::vcdiff_patch(0, {}, {});
    return s;
}

Seeds brain() {
    Seeds s;
    s["small"] = support::brain_file(support::brain_layers({51, 4, 17}));
    s["three_layers"] = support::brain_file(support::brain_layers({51, 3, 2, 17}));
    auto odd = support::brain_layers({51, 2, 17});
    // Only the type label of this entry is changed; the rest stays as brain_layers made it.
    odd[1].dtype = "F16";
    s["f16_bias"] = support::brain_file(odd);
    s["escapes"] = support::brain_file_raw(R"({"\u0061ctor":[1.5e3,-0,true,false,null],"x":{}} )", {0, 0, 0, 0});
    return s;
}

Seeds nav_amend() {
    namespace na = loader::nav_amend;
    Seeds s;
    s["builtin"] = text(na::builtin_text());
    na::NavAmendments table;
    table.set_position({0, 3, 5, {300, 0, -111}, {310, -4, -100}});
    // Values at the edge of their types: 2147483648 is one more than a signed 32-bit number holds,
    // and -32768 and 32767 are the limits of a signed 16-bit one.
    table.set_position({2, 15, 2147483648u, {-32768, 32767, 0}, {0, 0, 0}});
    table.set_flags({0, 3, 5, 0, 0x40});
    table.set_flags({1, 0, 5, 0xFFFF, 0x0010});
    s["written"] = text(na::write(table));
    // Uses notation that write() is not relied on to produce: nested comments, trailing commas,
    // raw strings, signs and digit separators. The position (0x2bc, -0b1, 0o7,) reads as 700, -1,
    // 7, and 1_0 is 10.
    s["notation"] = text(
        "/* a /* nested */ comment */ {+5: [Entry(frame: 7, path: 0, pos: Some(Change(was: (700, 0, -259), "
        "to: (0x2bc, -0b1, 0o7,),)), flags: (was: 0, to: 1_0), note: \"\\\"q\\\"\", c: 'x', f: -1.5e-3, "
        "l: [1, [2]], m: {\"k\": None, 4: ()}, r: r#\"a\"b\"#, u: Unit),], 6: []} // end\n");
    return s;
}

Seeds track_picture() {
    namespace store = client::track_picture::store;
    // Width times height times four bytes per pixel. The other two seeds keep the same rule: 1 * 1
    // * 4 gives four bytes, and a width of 0 gives none.
    std::vector<std::uint8_t> pixels(4 * 3 * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 13);
    return {{"staged", store::cache_file_bytes(0x0123456789abcdefULL, 4, 3, true, pixels)},
            {"race", store::cache_file_bytes(7, 1, 1, false, std::vector<std::uint8_t>{1, 2, 3, 255})},
            {"empty", store::cache_file_bytes(0, 0, 5, false, {})}};
}

// The last line is the reference and the lines before it are the names, so a seed with one line
// has no custom maps. In "number" the names are Night Run and Twin twice, and the reference is 19.
Seeds parse_track() {
    // Custom map names, one a line, then the typed reference.
    return {{"slug", text("skarn_gulch")},
            {"display_name", text("  Tumba's ZIGGURAT ")},
            {"number", text("Night Run\nTwin\nTwin\n19")},
            {"hex", text("Night Run\n0x80000000")},
            {"id", text("a\nb\nc\n80000002")},
            {"custom_slug", text("- Night Run 2 -\nb\u00fccher\nnight_run_2")},
            {"ambiguous", text("Twin\nTwin\nTwin\ntwin")}};
}

// A span is three header bytes and the text: font 1, size 36 and "BOLD" give 01 24 04 and the four
// letters. The length has one byte, so the text may be 255 bytes long at most; 300 would be stored
// as 44.
Bytes text_span(std::uint8_t font, std::uint8_t size, std::string_view s) {
    Bytes b(3 + s.size());
    b[0] = font;
    b[1] = size;
    b[2] = static_cast<std::uint8_t>(s.size());
    std::copy(s.begin(), s.end(), b.begin() + 3);
    return b;
}

Seeds text_layout() {
    // Options (right, no wrap, measure only, 1.5 scale), a width, then spans (font, size, length, text).
    const auto layout = [](std::uint8_t options, std::uint8_t width, std::initializer_list<Bytes> spans) {
        Bytes b{options, width};
        for (const Bytes& span : spans) b.insert(b.end(), span.begin(), span.end());
        return b;
    };
    return {{"wrapped", layout(0, 60, {text_span(0, 40, "aaa bbb ccc abcdefghijklmnop")})},
            {"spans", layout(1, 0, {text_span(0x80, 40, "Hello, "), text_span(1, 36, "BOLD ffi -> x\n"), text_span(2, 30, "tail")})},
            {"marks", layout(8, 100, {text_span(0, 48, "e\u0301a\u0308 \u00e9\u4e16\t\x01\n\n"), text_span(1, 0, "zero")})},
            {"broken_utf8", layout(6, 10, {text_span(0, 0xFF, "\xc3\x28\xe2\x82"), text_span(1, 0xFC, "\xf0\x9f\x98 x")})}};
}

// The key is both the name accepted on the command line and the name of the output directory. A
// new target needs a row here, or main does not know it. The map is sorted, so a run without names
// goes through the targets in alphabetical order.
const std::map<std::string, std::function<Seeds()>>& all() {
    static const std::map<std::string, std::function<Seeds()>> table = {
        {"settings", settings}, {"json_value", json_value}, {"relay_url", relay_url}, {"nickname", nickname}, {"command", command}, {"disc", disc},
        {"chd", chd},           {"bigfile", bigfile},     {"dram", dram},         {"xnf", xnf},
        {"lev", lev},           {"model", model},         {"icon", icon},         {"layout", layout},
        {"vram", vram},         {"song_pack", song_pack}, {"bank", bank}, {"map_file", map_file}, {"map_record", map_record},
        {"realm_messages", realm_messages}, {"relay_messages", relay_messages}, {"level_mesh", level_mesh}, {"xdelta", xdelta},
        {"session_message", session_message}, {"brain", brain}, {"nav_amend", nav_amend}, {"track_picture", track_picture},
        {"parse_track", parse_track}, {"text_layout", text_layout}, {"chd_map", chd_map}, {"iso9660", iso9660}, {"session", session},
        {"manifest", manifest},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_seeds OUT [TARGET...]\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::vector<std::string> wanted(argv + 2, argv + argc);
    if (wanted.empty()) {
        for (const auto& [name, _] : all()) wanted.push_back(name);
    }
    try {
        for (const auto& name : wanted) {
            auto it = all().find(name);
            // Names are checked one at a time as they come up, so the targets before an unknown
            // one have already been written when the run stops.
            if (it == all().end()) {
                std::fprintf(stderr, "no seeds for target %s\n", name.c_str());
                return 2;
            }
            const auto dir = out / name;
            std::filesystem::remove_all(dir);  // seeds a builder no longer makes must not linger
            std::filesystem::create_directories(dir);
            // The builder runs only after the directory was emptied. If it throws, that target is
            // left with no seeds while those finished earlier stay in place.
            for (const auto& [seed, bytes] : it->second()) support::write_file(dir / seed, bytes);
        }
    } catch (const std::exception& e) {
        // Failures of the builders and of the file system end up here and give exit code 1; code 2
        // is kept for a wrong command line.
        std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
