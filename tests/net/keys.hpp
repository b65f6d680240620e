#pragma once
// Endpoint ids for tests, made from fixed seeds so texts stay the same from run to run.
#include <sodium.h>

#include <array>
#include <cstdint>

#include "net/peer.hpp"

namespace net_test {

inline net::PeerId key_from_seed(std::uint8_t seed) {
    if (sodium_init() < 0) std::abort();
    std::array<std::uint8_t, crypto_sign_SEEDBYTES> s{};
    s.fill(seed);
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), s.data());
    return *net::PeerId::from_bytes(pk);
}

}  // namespace net_test
