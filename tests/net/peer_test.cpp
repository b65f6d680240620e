/*
 * Tests the text forms of peer ids and peer addresses, and the check that 32 bytes are a usable
 * public key. Tables pair an input text with either the value it must parse to or the error it
 * must give, and both outcomes run through the same loop. The base-32 form is checked in both
 * directions against Python, started through the shell, so those checks need a python3 command on
 * the machine.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "keys.hpp"
#include "net/peer.hpp"

namespace {

using net_test::key_from_seed;

// Returns what the command writes to standard output, without its trailing newlines. If the pipe
// cannot be opened the result is empty, the same as for a command that prints nothing, so callers
// notice a failure only by checking the size or content.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n')) out.pop_back();
    return out;
}

TEST(PeerId, TextFormsAndRefusals) {
    const net::PeerId id = key_from_seed(7);
    const std::string hex = id.text();
    ASSERT_EQ(hex.size(), 64u);
    std::string upper = hex;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and char may be signed.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string zeros(64, '0');  // 32 zero bytes: a small-order point, not a usable key

    struct Case {
        std::string text;
        std::string error;  // empty: accepted as `id`
    };
    // The length picks the decoder: 64 characters go to hexadecimal, every other length here to
    // base-32. "MZXW6" does decode, since 5 characters carry 25 bits, enough for 3 bytes, and is
    // refused only afterwards for not being 32 bytes.
    const Case cases[] = {
        {hex, ""},
        {upper, "failed to decode hex string"},  // 64 characters are read as hexadecimal
        {hex.substr(0, 63), "failed to decode base32 string"},
        {"", "invalid length"},
        {"MZXW6", "invalid length"},  // base-32 of 3 bytes
        {"MZX", "failed to decode base32 string"},  // no byte count has 3 characters
        {zeros, "data is not a valid public key"},
    };
    for (const auto& c : cases) {
        auto got = net::PeerId::parse(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << c.text << ": " << got.error();
            EXPECT_EQ(*got, id);
        } else {
            ASSERT_FALSE(got) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
    // The short form is the first 10 hexadecimal digits, so it shows the first 5 bytes of the key.
    EXPECT_EQ(net::ShortKey::of(id).text(), hex.substr(0, 10));
}

// Keys found valid are remembered: each key is still judged by its own bytes, however many valid
// ones came before (more than are remembered) and however near a remembered one it lies.
TEST(PeerId, EveryKeyIsJudgedByItsOwnBytes) {
    // sodium_init returns 0 the first time, 1 if the library is already set up and -1 on failure,
    // so 1 must pass too when an earlier test has set it up.
    ASSERT_GE(sodium_init(), 0);
    // The second round asks about the same keys again, after all 100 valid ones have been seen.
    for (int round = 0; round < 2; ++round) {
        for (int seed = 1; seed <= 100; ++seed) {
            const net::PeerId id = key_from_seed(static_cast<std::uint8_t>(seed));
            EXPECT_TRUE(net::is_valid_key(id.bytes().data())) << seed;
            for (const int flip : {0, 31}) {
                net::PeerId::Bytes near = id.bytes();
                // Flips the lowest bit of the first or the last byte, so the neighbour agrees with
                // a key just found valid in the other 255 bits.
                near[static_cast<std::size_t>(flip)] ^= 1;
                // A neighbour can happen to be a valid point itself, so the expected answer comes
                // from libsodium and is not simply false.
                EXPECT_EQ(net::is_valid_key(near.data()), crypto_core_ed25519_is_valid_point(near.data()) == 1) << seed << " " << flip;
            }
        }
    }
    const net::PeerId::Bytes zeros{};
    EXPECT_FALSE(net::is_valid_key(zeros.data()));
}

TEST(PeerId, Base32AgreesWithPython) {
    for (std::uint8_t seed : {1, 2, 200}) {
        const net::PeerId id = key_from_seed(seed);
        const std::string b32 = run("python3 -c \"import base64,sys; print(base64.b32encode(bytes.fromhex('" + id.text() +
                                    "')).decode().rstrip('='))\"");
        // 32 bytes are 256 bits, and at 5 bits a character that takes 52 characters. Padded
        // base-32 comes in groups of 8, so the full text has 56 characters; this is why exactly
        // four '=' are put back below.
        ASSERT_EQ(b32.size(), 52u);
        std::string lower = b32;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& text : {b32, lower}) {
            auto got = net::PeerId::parse(text);
            ASSERT_TRUE(got) << text << ": " << got.error();
            EXPECT_EQ(got->text(), id.text());
        }
        // And the other way: python reads our bytes back from the text we would accept.
        EXPECT_EQ(run("python3 -c \"import base64; print(base64.b32decode('" + b32 + "====').hex())\""), id.text());
    }
}

TEST(PeerAddr, ParseAndDisplay) {
    const std::string hex = key_from_seed(9).text();
    struct Case {
        std::string in;
        std::string out;  // display text, or the error
        bool ok;
    };
    // An accepted relay URL is shown in normal form: scheme and host in lower case, the default
    // port 80 dropped, an empty path turned into "/". In the last two refusals the length decides
    // the error again: 63 characters are tried as base-32, while a space plus 63 digits makes 64
    // and is tried as hexadecimal.
    const Case cases[] = {
        {hex, hex, true},
        {hex + "@https://relay.example.org", hex + "@https://relay.example.org/", true},
        {hex + "@HTTP://Relay.Example.org:80/x", hex + "@http://relay.example.org/x", true},
        {hex + "@", "bad relay url '': ", false},
        {hex + "@relay.example.org", "bad relay url 'relay.example.org': ", false},  // no completion here
        {hex.substr(1), std::string("bad endpoint id '").append(hex, 1) + "': failed to decode base32 string", false},
        {std::string(" ").append(hex, 1), std::string("bad endpoint id ' ").append(hex, 1) + "': failed to decode hex string",
         false},
    };
    for (const auto& c : cases) {
        auto got = net::PeerAddr::parse(c.in);
        if (c.ok) {
            ASSERT_TRUE(got) << c.in << ": " << got.error();
            EXPECT_EQ(got->text(), c.out);
        } else {
            ASSERT_FALSE(got) << c.in;
            // Only the start is compared, because the bad relay errors go on with a reason that
            // the table leaves open.
            EXPECT_EQ(got.error().substr(0, c.out.size()), c.out);
        }
    }
}

// With no addresses the text is the bare id. The IP entry then comes before both relays, so it has
// to be passed over and not merely be absent.
TEST(PeerAddr, LocalTakesTheFirstRelay) {
    const net::PeerId id = key_from_seed(3);
    net::EndpointAddr addr{id, {}};
    EXPECT_EQ(net::local_peer_addr(addr).text(), id.text());
    addr.addrs.push_back({net::TransportAddr::Kind::Ip, "127.0.0.1:9", std::nullopt});
    addr.addrs.push_back({net::TransportAddr::Kind::Relay, "", *net::parse_url("https://a.example/")});
    addr.addrs.push_back({net::TransportAddr::Kind::Relay, "", *net::parse_url("https://b.example/")});
    EXPECT_EQ(net::local_peer_addr(addr).text(), id.text() + "@https://a.example/");
}

}  // namespace
