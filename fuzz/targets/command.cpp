// Lines typed or pasted into the console's command line (the text after "/").
#include "client/common/command_parse.hpp"
#include "fuzz.hpp"
#include "net/names.hpp"

namespace {

// Two tracks are enough for the parser's branches; the real catalogue is not the reader here.
class Lookups final : public client::command::Lookups {
public:
    util::Result<client::command::TrackId> track(std::string_view text) const override {
        const auto t = client::command::trim(text);
        if (client::command::equal_ignore_ascii_case(t, "skarn_gulch") || t == "1") return 0u;
        if (client::command::equal_ignore_ascii_case(t, "Rime Crest") || t == "2") return 2u;
        return util::fail("Unknown track: {}", t);
    }
    util::Result<net::PeerAddr> peer(std::string_view text) const override { return net::PeerAddr::parse(text); }
    util::Result<std::string> lobby_name(std::string_view text) const override { return net::names::lobby_name(text); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Lookups lookups;
    const auto text = fuzz::as_text(data, size);
    const auto first = client::command::parse(text, lookups);
    if (!first && first.error().empty()) fuzz::fault("an error without text");
    const auto again = client::command::parse(text, lookups);
    if (first.has_value() != again.has_value()) fuzz::fault("a second parse differs");
    if (first && !(*first == *again)) fuzz::fault("a second parse gives another action");
    if (!first && first.error() != again.error()) fuzz::fault("a second parse gives another error");
    return 0;
}
