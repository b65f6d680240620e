/*
 * Feeds one writer, write_race, into either a text sink or a hash sink.
 */
#include "race/race_text.hpp"

namespace race {

std::string race_text(const Race& race) {
    TextWriter w;
    write_race(w, race);
    return w.take();
}

std::uint64_t state_hash(const Race& race) {
    HashWriter w;
    write_race(w, race);
    return w.finish();
}

}  // namespace race
