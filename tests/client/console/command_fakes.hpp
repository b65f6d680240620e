/*
 * Answers the parser's questions without a game behind it: track() searches a fixed array, while
 * peer() and lobby_name() hand the text to the net code, so addresses and lobby names meet the
 * real rules.
 */
#pragma once
// A small made-up track catalogue and the parser's lookups over it, for the command tests.
#include <array>
#include <string>
#include <string_view>

#include "client/common/command_parse.hpp"
#include "net/names.hpp"

namespace command_test {

struct FakeTrack {
    std::string_view name;
    std::string_view key;
    client::command::TrackId id;
};

// Numbered from 1 as a track list shows them.
inline constexpr std::array<FakeTrack, 5> FAKE_TRACKS = {{
    {"Skarn Gulch", "skarn_gulch", 0},
    {"Ember Delves", "ember_delves", 1},
    {"Rime Crest", "rime_crest", 2},
    {"Lissa Gardens", "lissa_gardens", 3},
    {"Fen Loop", "fen_loop", 0x80001234u},
}};

class FakeLookups final : public client::command::Lookups {
public:
    util::Result<client::command::TrackId> track(std::string_view text) const override {
        const std::string_view t = client::command::trim(text);
        for (std::size_t i = 0; i < FAKE_TRACKS.size(); ++i) {
            const auto& track = FAKE_TRACKS[i];
            // Name and key match whole and without regard to case, the number counts from 1: "5"
            // gives Fen Loop, whose id is 0x80001234 and not 4. A mere beginning such as "skarn"
            // fails.
            if (client::command::equal_ignore_ascii_case(t, track.name) ||
                client::command::equal_ignore_ascii_case(t, track.key) || t == std::to_string(i + 1)) {
                return track.id;
            }
        }
        return util::fail("Unknown track: {}", t);
    }
    util::Result<net::PeerAddr> peer(std::string_view text) const override { return net::PeerAddr::parse(text); }
    util::Result<std::string> lobby_name(std::string_view text) const override { return net::names::lobby_name(text); }
};

}  // namespace command_test
