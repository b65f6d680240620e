/*
 * Packs the vehicle code's sound and feedback requests into fixed-size byte records. The factories
 * build on one helper that fills the first four bytes and leaves the rest zero, so records with
 * equal arguments compare equal byte for byte. Wider numbers go through put_i32, and i32_at reads
 * them back with the same byte order.
 */
#include "vehicle/sound.hpp"

#include "vehicle/driver.hpp"

namespace vehicle {
namespace {

// Stores the least significant byte first on any host: -2 becomes FE FF FF FF. The caller keeps
// offset at 16 or less, so that four bytes fit.
void put_i32(SoundCommand& c, std::size_t offset, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (std::size_t i = 0; i < 4; ++i) c.bytes[offset + i] = static_cast<std::uint8_t>(u >> (8 * i));
}

SoundCommand with(std::uint8_t kind, std::uint8_t b1 = 0, std::uint8_t b2 = 0, std::uint8_t b3 = 0) {
    SoundCommand c;
    c.bytes[0] = kind;
    c.bytes[1] = b1;
    c.bytes[2] = b2;
    c.bytes[3] = b3;
    return c;
}

}  // namespace

// Assembles the value unsigned so that the top byte can fill the sign bit without a signed shift.
std::int32_t SoundCommand::i32_at(std::size_t offset) const {
    std::uint32_t u = 0;
    for (std::size_t i = 0; i < 4; ++i) u |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
    return static_cast<std::int32_t>(u);
}

SoundCommand SoundCommand::turn_code(std::uint8_t driver_id, std::uint8_t code) { return with(0, driver_id, code, 96); }
SoundCommand SoundCommand::one_shot(std::uint8_t sound, std::uint8_t reverb) { return with(1, sound, reverb); }
SoundCommand SoundCommand::voice(std::uint8_t line, std::uint8_t speaker) { return with(2, line, speaker, 16); }
// The value is split low byte first: 0x0108 gives 08, then 01.
SoundCommand SoundCommand::feedback_pulse(std::uint8_t driver_id, std::uint16_t value) {
    return with(3, driver_id, static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8));
}
SoundCommand SoundCommand::feedback_motors(std::uint8_t driver_id, std::uint8_t a, std::uint8_t b) {
    return with(4, driver_id, a, b);
}
SoundCommand SoundCommand::scrape(std::uint8_t volume, std::uint8_t reverb) { return with(5, volume, reverb); }
SoundCommand SoundCommand::boost_started(std::uint8_t driver_id) { return with(6, driver_id); }
SoundCommand SoundCommand::boost_strength(std::int32_t strength) {
    SoundCommand c = with(7);
    put_i32(c, 4, strength);
    return c;
}
SoundCommand SoundCommand::positioned(std::int32_t x, std::int32_t y, std::int32_t z, std::uint8_t sound) {
    SoundCommand c = with(8);
    put_i32(c, 4, x);
    put_i32(c, 8, y);
    put_i32(c, 12, z);
    c.bytes[16] = sound;
    return c;
}
SoundCommand SoundCommand::global(std::uint8_t sound) { return with(9, sound); }
// Bytes 4 to 7 hold four separate values here, so i32_at(4) has no meaning for this kind.
SoundCommand SoundCommand::held(std::uint8_t channel, std::uint8_t volume, std::uint8_t pitch, std::uint8_t pan,
                                bool given, std::uint8_t sound, std::uint8_t reverb) {
    SoundCommand c = with(10, channel, volume, pitch);
    c.bytes[4] = pan;
    c.bytes[5] = given ? 1 : 0;
    c.bytes[6] = sound;
    c.bytes[7] = reverb;
    return c;
}

void queue_jolt(SoundQueue& sounds, std::uint8_t driver_id) {
    sounds.push_back(SoundCommand::feedback_pulse(driver_id, 8));
    sounds.push_back(SoundCommand::feedback_motors(driver_id, 0x08, 0x7F));
}

// Reduces the flag to 0 or 1, because narrowing the masked word directly could drop a high bit.
std::uint8_t reverb_bit(std::uint32_t actions_flag_set) { return (actions_flag_set & ACTION_ECHO) != 0 ? 1 : 0; }

}  // namespace vehicle
