// The public lobby list: a query polled without waiting, its order, its failures.
#include <gtest/gtest.h>

#include "client/menus/pause/menu.hpp"
#include "client/menus/public_lobbies.hpp"
#include "net/channels.hpp"

namespace {

using namespace client::public_lobbies;
using net::realm::LobbyQuery;
using net::realm::QueryResult;

PublicLobby lobby(std::string name, std::uint8_t players, bool same) {
    return PublicLobby{std::move(name), "t", net::PeerId::trusted({}), false, same, players, 8};
}

// A starter whose queries are answered by the test through the senders it keeps.
struct FakeRealm {
    std::vector<net::QueueSender<QueryResult>> senders;
    Starter starter() {
        return [this]() -> util::Result<LobbyQuery> {
            auto [tx, rx] = net::make_queue<QueryResult>();
            senders.push_back(std::move(tx));
            LobbyQuery q;
            q.result = std::move(rx);
            return q;
        };
    }
};

std::vector<std::string> names(const PublicLobbies& l) {
    std::vector<std::string> out;
    for (const auto& x : std::get<Listed>(l.state).lobbies) out.push_back(x.name);
    return out;
}

TEST(PublicLobbies, LookingThenSorted) {
    FakeRealm realm;
    PublicLobbies l;
    l.starter = realm.starter();
    l.start();
    EXPECT_TRUE(std::holds_alternative<Looking>(l.state));
    EXPECT_FALSE(poll(l));
    EXPECT_TRUE(std::holds_alternative<Looking>(l.state));
    realm.senders[0].send(std::vector<PublicLobby>{lobby("A", 2, true), lobby("B", 5, true), lobby("C", 7, false),
                                                   lobby("b\x01x", 2, true), lobby("\xc3\xa9", 2, true),
                                                   lobby("Ab", 2, true)});
    EXPECT_TRUE(poll(l));
    EXPECT_FALSE(l.query.has_value());
    // Same version, then players, then bytes ("A" < "Ab" < "bx" < "é"); control characters gone.
    EXPECT_EQ(names(l), (std::vector<std::string>{"B", "A", "Ab", "bx", "\xc3\xa9", "C"}));
}

TEST(PublicLobbies, FailuresAndReplacedQueries) {
    FakeRealm realm;
    PublicLobbies l;
    l.starter = realm.starter();
    l.start();
    realm.senders[0].send(util::Result<std::vector<PublicLobby>>(std::unexpected(std::string("the realm took too long"))));
    poll(l);
    EXPECT_TRUE(std::holds_alternative<Failed>(l.state));

    // A sender gone without a result.
    l.start();
    realm.senders.clear();
    EXPECT_TRUE(poll(l));
    EXPECT_TRUE(std::holds_alternative<Failed>(l.state));

    // A second query drops the first: only its answer counts.
    l.start();
    l.start();
    ASSERT_EQ(realm.senders.size(), 2u);
    realm.senders[0].send(std::vector<PublicLobby>{lobby("old", 1, true)});
    EXPECT_FALSE(poll(l));
    realm.senders[1].send(std::vector<PublicLobby>{lobby("new", 1, true)});
    EXPECT_TRUE(poll(l));
    EXPECT_EQ(names(l), (std::vector<std::string>{"new"}));

    // A thread the system refuses.
    l.starter = []() -> util::Result<LobbyQuery> { return util::fail("the network thread"); };
    l.start();
    EXPECT_TRUE(std::holds_alternative<Failed>(l.state));
    EXPECT_FALSE(l.query.has_value());
    const auto page = client::pause::build_page({}, client::pause::Page::PublicLobbies, 255, l, {});
    EXPECT_EQ(page.rows[1].label, "Try again");
}

}  // namespace
