/*
 * Pins down the bytes of the directory's requests and answers. Small messages are compared with
 * byte strings worked out by hand, damaged ones must be refused, and ten thousand random ones are
 * encoded, decoded again and compared with what a separate Python script writes for the same
 * content. The script matters because a mistake shared by the encoder and the decoder would
 * survive a round trip. The random test passes its messages through a file in the working
 * directory and needs python3.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <random>

#include "keys.hpp"
#include "net/realm_messages.hpp"

namespace {

using namespace net::realm;

// Writes two lower-case digits for each byte, high half first, so 0x8c gives "8c". The case
// matters, since the result is compared as text with key texts and with the script's output.
std::string hex(const std::vector<std::uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto x : b) s += {d[x >> 4], d[x & 15]};
    return s;
}


// Leaves max_players at 8 and the track and version empty, so that in a list those columns hold
// one repeated value and the tests can search for fixed bytes.
LobbyInfo info(std::string name, std::uint8_t players, bool racing = false) {
    return LobbyInfo{std::move(name), players, 8, racing, "", ""};
}

// Gives each lobby a host key from its own seed, counting up from 1 in list order.
RealmAnswer lobbies(std::vector<LobbyInfo> infos) {
    RealmAnswer a{RealmAnswer::Kind::Lobbies, {}, {}};
    std::uint8_t seed = 1;
    for (auto& i : infos) a.lobbies.push_back(ListedLobby{net_test::key_from_seed(seed++).bytes(), std::move(i)});
    return a;
}

TEST(RealmMessages, WorkedBytes) {
    const auto id = net_test::key_from_seed(5);
    RealmRequest hand_over{RealmRequest::Kind::HandOver, {}, id.bytes()};
    struct Case {
        std::vector<std::uint8_t> got;
        std::string want;
    };
    // The publish case reads, byte by byte: 00 the kind, 03 and "abc" the name with its length, 02
    // players, 08 max_players, 01 racing, then 01 "x" and 01 "y" for track and version. In the
    // refused answer, the first 01 is the kind and the second the reason.
    const Case cases[] = {
        {encode(RealmRequest{RealmRequest::Kind::Claim, {}, {}}), "03"},
        {encode(RealmRequest{RealmRequest::Kind::Lobbies, {}, {}}), "04"},
        {encode(hand_over), "0200" + id.text()},
        {encode(RealmRequest{RealmRequest::Kind::Publish, LobbyInfo{"abc", 2, 8, true, "x", "y"}, {}}),
         "0003616263020801017801" "79"},
        {encode(RealmAnswer{RealmAnswer::Kind::Done, {}, {}}), "00"},
        {encode(RealmAnswer{RealmAnswer::Kind::Refused, RealmRefusal::TooFast, {}}), "0101"},
        {encode(RealmAnswer{RealmAnswer::Kind::Lobbies, {}, {}}), "0200"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(c.got), c.want);

    // Columns inside a listing answer: players 2, 5, 3 pack as base-6 digits after header 04.
    const auto three = hex(encode(lobbies({info("a", 2), info("b", 5), info("c", 3)})));
    // The first value is the lowest digit: 2 + 5 * 6 + 3 * 36 = 140, which is 8c.
    EXPECT_NE(three.find("048c"), std::string::npos);
    const auto nines = hex(encode(lobbies({info("a", 9), info("b", 9), info("c", 9)})));
    // Nines do not fit base 6, so the header becomes 02 and each byte holds two base-16 digits:
    // the first two nines give 99 and the third, alone, gives 09.
    EXPECT_NE(nines.find("029909"), std::string::npos);

    // Racing flags: 8 lobbies give FF, 9 give FF 01 (the bit column after the max_players column).
    for (int n : {8, 9}) {
        std::vector<LobbyInfo> infos;
        // Flags go eight to a byte, lowest bit first, so the ninth lobby's flag lands in bit 0 of
        // a second byte.
        for (int i = 0; i < n; ++i) infos.push_back(info("n", 1, true));
        const auto bytes = hex(encode(lobbies(infos)));
        // max_players all 8: offset form (header 09, minimum 08, zero digits), then the flags,
        // then the empty tracks' lengths.
        EXPECT_NE(bytes.find(n == 8 ? "090800" "ff" "0a00" : "09080000" "ff01" "0a0000"), std::string::npos) << bytes;
    }
}

TEST(RealmMessages, TextLengths) {
    // The two sides of the border between short and long lengths. After the kind byte 00, a length
    // of 254 takes one byte, fe, while 255 takes three, ff 06 ff; hence the slices of 2 and 4
    // bytes.
    for (std::size_t len : {254u, 255u}) {
        RealmRequest r{RealmRequest::Kind::Publish, LobbyInfo{std::string(len, 'a'), 0, 8, false, "", ""}, {}};
        const auto bytes = encode(r);
        EXPECT_EQ(hex({bytes.begin(), bytes.begin() + (len == 254 ? 2 : 4)}), len == 254 ? "00fe" : "00ff06ff");
        auto back = decode_request(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, r);
    }
}

TEST(RealmMessages, RefusesDamage) {
    const auto good = encode(lobbies({info("a", 2), info("b", 5)}));
    // The undamaged answer must decode first, or the refusals of its longer and shorter copies
    // would prove nothing.
    ASSERT_TRUE(decode_answer(good));
    auto longer = good;
    longer.push_back(0);
    auto shorter = good;
    shorter.pop_back();
    // Besides the cut and lengthened copies, these include an empty message, a refusal reason one
    // past the last (5), an answer kind one past the last (3) and a Done answer with a byte left
    // over.
    const std::vector<std::vector<std::uint8_t>> bad = {
        longer, shorter, {}, {0x01, 0x05}, {0x03}, {0x00, 0x00}, {0x02, 0xff, 0x00}, {0x02, 0xff, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    };
    for (const auto& b : bad) EXPECT_FALSE(decode_answer(b)) << hex(b);
    // Request kinds run from 0 to 5, so 6 is the first unknown one.
    EXPECT_FALSE(decode_request(std::vector<std::uint8_t>{0x06}));
    EXPECT_FALSE(decode_request(std::vector<std::uint8_t>{0x00, 0x01, 0xc3, 0x28, 0, 0, 0, 0, 0, 0}));  // not UTF-8
}

TEST(RealmMessages, AgreesWithAnIndependentWriter) {
    // The fixed seed makes mt19937 give the same numbers on every run, so a mismatch can be
    // reproduced.
    std::mt19937 rng(33);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto text = [&] {
        static const char* pieces[] = {"a", "Z", " ", "\u00e9", "\U0001F600", "lobby", "7"};
        std::string s;
        // One text in four has 250 to 259 pieces, which puts its byte length around or past the
        // 255 border; the others have at most 11. Some pieces take several bytes in UTF-8, so
        // pieces and bytes are not the same count.
        int n = pick(4) == 0 ? 250 + pick(10) : pick(12);
        for (int i = 0; i < n; ++i) s += pieces[pick(7)];
        return s;
    };
    auto make_info = [&] {
        // Three times in four the player count stays below 16, otherwise it covers the whole byte,
        // so lists hold both narrow and wide columns. Braced initialisers are evaluated left to
        // right, which keeps the order of the random draws fixed.
        return LobbyInfo{text(), static_cast<std::uint8_t>(pick(4) ? pick(16) : pick(256)), static_cast<std::uint8_t>(pick(256)),
                         pick(2) == 1, text(), text()};
    };
    auto to_json = [](const LobbyInfo& i) {
        return nlohmann::json{{"name", i.name}, {"players", i.players}, {"max_players", i.max_players},
                              {"racing", i.racing}, {"track", i.track}, {"version", i.version}};
    };
    auto hex_id = [&] {
        std::array<std::uint8_t, 32> b;
        // One id in three is made only of 0 and 1 bytes, so the encoder also meets host bytes with
        // very few distinct values.
        const int span = pick(3) == 0 ? 2 : 256;
        for (auto& x : b) x = static_cast<std::uint8_t>(pick(span));
        return b;
    };
    const char* path = "realm_oracle_in.jsonl";
    std::vector<std::string> ours;
    {
        // The stream lives in a block of its own so that it is flushed and closed before the
        // script reads the file.
        std::ofstream out(path);
        for (int m = 0; m < 10'000; ++m) {
            nlohmann::json j;
            std::vector<std::uint8_t> bytes;
            if (pick(2) == 0) {
                RealmRequest r;
                r.kind = static_cast<RealmRequest::Kind>(pick(6));
                if (r.kind == RealmRequest::Kind::Publish) r.info = make_info();
                if (r.kind == RealmRequest::Kind::HandOver) r.new_host = hex_id();
                j = {{"type", "request"}, {"kind", static_cast<int>(r.kind)}, {"info", to_json(r.info)},
                     {"host", hex({r.new_host.begin(), r.new_host.end()})}};
                bytes = encode(r);
                auto back = decode_request(bytes);
                ASSERT_TRUE(back);
                EXPECT_EQ(encode(*back), bytes);
            } else {
                RealmAnswer a;
                a.kind = static_cast<RealmAnswer::Kind>(pick(3));
                if (a.kind == RealmAnswer::Kind::Refused) a.refusal = static_cast<RealmRefusal>(pick(5));
                j = {{"type", "answer"}, {"kind", static_cast<int>(a.kind)}, {"refusal", static_cast<int>(a.refusal)}};
                nlohmann::json ls = nlohmann::json::array();
                // One draw in eight asks for 300 lobbies, a count that does not fit in one byte.
                // The loop adds them only to a Lobbies answer; other kinds keep an empty list.
                const int n = pick(8) == 0 ? 300 : pick(12);
                for (int i = 0; i < n && a.kind == RealmAnswer::Kind::Lobbies; ++i) {
                    a.lobbies.push_back(ListedLobby{hex_id(), make_info()});
                    auto lj = to_json(a.lobbies.back().info);
                    lj["host"] = hex({a.lobbies.back().host.begin(), a.lobbies.back().host.end()});
                    ls.push_back(lj);
                }
                j["lobbies"] = ls;
                bytes = encode(a);
                auto back = decode_answer(bytes);
                ASSERT_TRUE(back);
                EXPECT_EQ(*back, a);
            }
            // dump without an indent stays on one line and escapes newlines inside strings, so
            // each message is exactly one line for the script.
            out << j.dump() << "\n";
            ours.push_back(hex(bytes));
        }
    }
    const std::string cmd = std::string("python3 ") + BRUMAK_NET_TEST_DIR + "/realm_oracle.py < " + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string line;
    std::size_t i = 0, mismatches = 0;
    // Reads character by character because a line with 300 lobbies has no handy upper length. Only
    // a newline completes a line, so output cut off in the middle leaves the count short.
    for (int c; (c = std::fgetc(p)) != EOF;) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        // The size test comes first, so surplus lines from the script count as mismatches and do
        // not read past the end.
        if (i >= ours.size() || line != ours[i]) ++mismatches;
        ++i;
        line.clear();
    }
    pclose(p);
    std::remove(path);
    // The count is checked as well because a script that stops early, or never starts, produces no
    // mismatches.
    EXPECT_EQ(i, ours.size());
    EXPECT_EQ(mismatches, 0u);
}

}  // namespace
