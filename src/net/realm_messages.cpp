/*
 * Turns directory requests and answers into bytes and back. An encoder writes one byte for the
 * variant and then that variant's payload in columns, so all names of a lobby list come before all
 * player counts. The decoders walk one cursor over the bytes in the same order and accept a
 * message only when the cursor stops exactly at its end. Both message types share put_infos and
 * take_infos for the lobby fields, so those two must change together, as must each encoder and its
 * decoder.
 */
#include "net/realm_messages.hpp"

#include <algorithm>

#include "util/compact.hpp"

namespace net::realm {

namespace cc = util::compact;

namespace {

// Each is one more than the highest index of its enum in the header: refusal byte 4 passes and 5
// fails. A new enum value is refused by the decoders until its count here grows with it.
constexpr std::uint8_t REQUEST_VARIANTS = 6, ANSWER_VARIANTS = 3, REFUSALS = 5;

void put_byte(std::uint8_t v, std::vector<std::uint8_t>& out) { out.push_back(v); }

// The columns of n LobbyInfo values after their hosts (or of one, in a request).
void put_infos(std::span<const LobbyInfo* const> infos, std::vector<std::uint8_t>& out) {
    std::vector<std::string> texts;
    std::vector<std::uint8_t> bytes;
    auto strings = [&](auto field) {
        texts.clear();
        for (auto* i : infos) texts.push_back(field(*i));
        cc::write_string_column(texts, out);
    };
    auto column = [&](auto field, bool bits) {
        bytes.clear();
        for (auto* i : infos) bytes.push_back(static_cast<std::uint8_t>(field(*i)));
        bits ? cc::write_bit_column(bytes, out) : cc::write_byte_column(bytes, out);
    };
    // The order of these six calls is the wire format, and take_infos reads by it.
    strings([](const LobbyInfo& i) { return i.name; });
    column([](const LobbyInfo& i) { return i.players; }, false);
    column([](const LobbyInfo& i) { return i.max_players; }, false);
    column([](const LobbyInfo& i) { return i.racing; }, true);
    strings([](const LobbyInfo& i) { return i.track; });
    strings([](const LobbyInfo& i) { return i.version; });
}

// Reads n values of each column and then turns the columns into n structs. The chain stops at the
// first column that fails, and infos is then left as it was. The caller has to bound n beforehand,
// as decode_answer does.
bool take_infos(cc::Cursor& in, std::uint64_t n, std::vector<LobbyInfo>& infos) {
    std::vector<std::string> names, tracks, versions;
    std::vector<std::uint8_t> players, max_players, racing;
    if (!cc::read_string_column(in, n, names) || !cc::read_byte_column(in, n, players) ||
        !cc::read_byte_column(in, n, max_players) || !cc::read_bit_column(in, n, racing) ||
        !cc::read_string_column(in, n, tracks) || !cc::read_string_column(in, n, versions)) {
        return false;
    }
    infos.resize(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < infos.size(); ++i) {
        infos[i] = LobbyInfo{std::move(names[i]), players[i], max_players[i], racing[i] != 0, std::move(tracks[i]),
                             std::move(versions[i])};
    }
    return true;
}

const auto DAMAGED = [] { return util::fail("the message is damaged"); };

}  // namespace

const char* refusal_name(RealmRefusal r) {
    switch (r) {
        case RealmRefusal::Invalid: return "Invalid";
        case RealmRefusal::TooFast: return "TooFast";
        case RealmRefusal::Full: return "Full";
        case RealmRefusal::NotListed: return "NotListed";
        case RealmRefusal::NothingToClaim: return "NothingToClaim";
    }
    // Reached only by a number outside the enum; decode_answer lets none through.
    return "?";
}

std::vector<std::uint8_t> encode(const RealmRequest& request) {
    std::vector<std::uint8_t> out;
    put_byte(static_cast<std::uint8_t>(request.kind), out);
    if (request.kind == RealmRequest::Kind::Publish) {
        const LobbyInfo* one[] = {&request.info};
        put_infos(one, out);
    } else if (request.kind == RealmRequest::Kind::HandOver) {
        cc::write_byte_column(request.new_host, out);
    }
    return out;
}

std::vector<std::uint8_t> encode(const RealmAnswer& answer) {
    std::vector<std::uint8_t> out;
    put_byte(static_cast<std::uint8_t>(answer.kind), out);
    if (answer.kind == RealmAnswer::Kind::Refused) {
        put_byte(static_cast<std::uint8_t>(answer.refusal), out);
    } else if (answer.kind == RealmAnswer::Kind::Lobbies) {
        // The count goes first because the decoder passes it to each later column read.
        const std::uint64_t n[] = {answer.lobbies.size()};
        cc::write_length_column(n, out);
        std::vector<std::uint8_t> hosts;
        hosts.reserve(answer.lobbies.size() * PeerId::SIZE);
        // Pointers into answer.lobbies spare a copy of each LobbyInfo; they stay valid because the
        // answer does not change before put_infos is done.
        std::vector<const LobbyInfo*> infos;
        for (const auto& l : answer.lobbies) {
            hosts.insert(hosts.end(), l.host.begin(), l.host.end());
            infos.push_back(&l.info);
        }
        cc::write_byte_column(hosts, out);
        put_infos(infos, out);
    }
    return out;
}

util::Result<RealmRequest> decode_request(std::span<const std::uint8_t> bytes) {
    cc::Cursor in(bytes);
    const std::uint8_t* v = in.take(1);
    // Variant digits above the highest index are refused rather than read modulo the base.
    if (!v || *v >= REQUEST_VARIANTS) return DAMAGED();
    RealmRequest r;
    r.kind = static_cast<RealmRequest::Kind>(*v);
    if (r.kind == RealmRequest::Kind::Publish) {
        std::vector<LobbyInfo> infos;
        if (!take_infos(in, 1, infos)) return DAMAGED();
        // take_infos succeeded with n = 1, so there is exactly one element.
        r.info = std::move(infos[0]);
    } else if (r.kind == RealmRequest::Kind::HandOver) {
        std::vector<std::uint8_t> id;
        if (!cc::read_byte_column(in, PeerId::SIZE, id)) return DAMAGED();
        std::copy(id.begin(), id.end(), r.new_host.begin());
    }
    // Trailing bytes fail the message, so a kind without a payload must be one byte long.
    if (!in.at_end()) return DAMAGED();
    return r;
}

util::Result<RealmAnswer> decode_answer(std::span<const std::uint8_t> bytes) {
    cc::Cursor in(bytes);
    const std::uint8_t* v = in.take(1);
    if (!v || *v >= ANSWER_VARIANTS) return DAMAGED();
    RealmAnswer a;
    a.kind = static_cast<RealmAnswer::Kind>(*v);
    if (a.kind == RealmAnswer::Kind::Refused) {
        const std::uint8_t* r = in.take(1);
        if (!r || *r >= REFUSALS) return DAMAGED();
        a.refusal = static_cast<RealmRefusal>(*r);
    } else if (a.kind == RealmAnswer::Kind::Lobbies) {
        std::vector<std::uint64_t> n;
        std::uint64_t total = 0;
        if (!cc::read_length_column(in, 1, n, total)) return DAMAGED();
        // Every listed lobby's host takes at least 4 bytes even packed a bit a value, so a count
        // the bytes cannot hold is refused before anything is allocated.
        if (n[0] > in.left() / 4) return DAMAGED();
        // The bound on n also keeps this product from overflowing. With 400 bytes left n is at
        // most 100, which with 32-byte ids asks for at most 3200 host values.
        std::vector<std::uint8_t> hosts;
        std::vector<LobbyInfo> infos;
        if (!cc::read_byte_column(in, n[0] * PeerId::SIZE, hosts) || !take_infos(in, n[0], infos)) return DAMAGED();
        a.lobbies.resize(infos.size());
        for (std::size_t i = 0; i < infos.size(); ++i) {
            // The hosts lie end to end in one column: with 32-byte ids, lobby 2 takes bytes 64 to
            // 95.
            std::copy_n(hosts.begin() + static_cast<std::ptrdiff_t>(i * PeerId::SIZE), PeerId::SIZE, a.lobbies[i].host.begin());
            a.lobbies[i].info = std::move(infos[i]);
        }
    }
    if (!in.at_end()) return DAMAGED();
    return a;
}

}  // namespace net::realm
