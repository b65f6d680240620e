// The settings file: the strict JSON reader and the record built from it.
#include "client/data/config.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto config = client::config::parse_config(fuzz::as_text(data, size));
    if (!config) return 0;
    // Whatever was read must be written back in a form that reads again.
    auto text = client::config::to_json(*config);
    if (!text) return 0;  // a path that is not Unicode text, refused by name
    if (!client::config::parse_config(*text)) fuzz::fault("a saved settings file does not read back");
    return 0;
}
