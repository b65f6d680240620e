// The parser's lookups in the running program; kept apart from the parser so that the parser
// builds without the track catalogue (the fuzz target takes it alone).
#include "client/common/command_parse.hpp"
#include "client/data/maps.hpp"
#include "net/names.hpp"

namespace client::command {

namespace {

class ProgramLookups final : public Lookups {
public:
    util::Result<TrackId> track(std::string_view text) const override { return maps::parse_track(text); }
    util::Result<net::PeerAddr> peer(std::string_view text) const override { return net::PeerAddr::parse(text); }
    util::Result<std::string> lobby_name(std::string_view text) const override { return net::names::lobby_name(text); }
};

}  // namespace

const Lookups& program_lookups() {
    static const ProgramLookups lookups;
    return lookups;
}

}  // namespace client::command
