// A live lobby under a hostile member. Each input is a script (session_script.hpp) that a member
// with its own key plays into a host and an honest guest over the simulated network: messages on
// its lobby and race links, raw and spoofed packets, new and closed connections, with simulated
// time passing between steps while the two honest peers race. Then the host starts a race if the
// script did not, the honest peers race on, and both stop.
//
// Faults besides crashes: an honest peer's session ends before its stop or ends badly on it; an
// honest racer is taken out of the race; a slot's pads come out of order, twice or changed; the
// honest racers' pads stop flowing; the process holds more than the connection windows allow.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fuzz.hpp"
#include "net/conn.hpp"
#include "net/endpoint.hpp"
#include "net/protocols.hpp"
#include "net/session/run.hpp"
#include "net/wire.hpp"
#include "netsim.hpp"
#include "session_script.hpp"
#include "util/log.hpp"

// The sanitizer's count of bytes allocated and not freed; absent in the replay build.
extern "C" __attribute__((weak)) std::size_t __sanitizer_get_current_allocated_bytes();

namespace {

using namespace std::chrono_literals;
using namespace fuzz::session_script;
namespace wire = net::wire;
using net::NetCommand;
using net::NetEvent;
using Addr = asio::ip::udp::endpoint;
using Input = std::pair<net::PeerId, net::conn::PeerInput<wire::SessionMessage>>;

// The game's prediction window: a racer runs at most this many ticks ahead of the pads it has.
constexpr std::uint32_t AHEAD = 60;
constexpr auto TICK = 33ms;
// Simulated time the script may take in all; steps past it are not played.
constexpr auto SCRIPT_TIME = 12'000ms;
// Ticks the honest racers play after the script, and the simulated time they may take for them.
constexpr std::uint32_t TAIL_TICKS = 30;
constexpr auto TAIL_TIME = 40'000ms;

// Short limits where only a hostile member meets them, so that a script reaches each in a few
// simulated seconds; the shipped ones where a lossy link alone may take long (handshakes, dials,
// stalled streams, messages not yet taken), so that no honest peer fails for its link.
net::Timing timing() {
    net::Timing t;
    t.silence = 2s;
    t.hello = 1s;
    // An honest link whose first handshake finds no answer is dialled again after the pause: the
    // mesh limit leaves room for that dial and a second one, or a lossy link alone takes an honest
    // racer out of its race. Before the load limit, as shipped: a member waits for its links to load.
    t.mesh_wait = t.handshake + t.mesh_pause + 2s;
    t.loaded_wait = t.mesh_wait + 2s;
    return t;
}

netsim::Faults faults_of(std::uint8_t net) {
    netsim::Faults f;
    f.loss = (net & 7u) * 5;
    f.duplicate = (net >> 3 & 3u) * 10;
    f.reorder = (net >> 5 & 7u) * 10;
    f.delay = 10ms;
    f.jitter = 5ms;
    return f;
}

net::Identity identity(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return net::Identity::from_seed(seed);
}

using Book = std::map<net::PeerId, Addr>;

net::Endpoint::Options options(netsim::Network& n, const std::shared_ptr<Book>& book, std::uint8_t key) {
    net::Endpoint::Options o;
    o.alpns = {net::LOBBY_ALPN, net::MESH_ALPN};
    o.timing = timing();
    o.identity = identity(key);
    o.packets = n.port();
    o.lookup = [book](net::PeerId id) -> asio::awaitable<util::Result<Addr>> {
        const auto it = book->find(id);
        if (it == book->end()) co_return util::fail("nobody knows {}", id.text());
        co_return it->second;
    };
    return o;
}

// An honest peer as the game drives it: loads when a race starts, sends one pad a tick once it
// goes, and takes every event.
struct Honest {
    std::string name;
    std::shared_ptr<net::Endpoint> ep;
    net::QueueSender<NetCommand> commands;
    net::QueueReceiver<NetEvent> events;
    net::StopSender stop;
    std::shared_ptr<std::optional<util::Result<void>>> result = std::make_shared<std::optional<util::Result<void>>>();
    bool stopping = false;

    bool joined = false;
    std::optional<std::uint64_t> slot;
    bool go = false;
    std::uint32_t sent = 0;
    std::map<std::uint64_t, std::uint32_t> got;  // pads taken, by slot

    void send(NetCommand::Variant v) { commands.send(NetCommand{std::move(v)}); }
    bool ended() const { return result->has_value(); }
};

net::Pad pad_of(std::uint64_t slot, std::uint32_t tick) { return net::Pad{slot} << 32 | tick; }

std::shared_ptr<Honest> start(netsim::Network& n, const std::shared_ptr<Book>& book, std::string name, std::uint8_t key,
                              std::optional<net::PeerId> join) {
    auto p = std::make_shared<Honest>();
    p->name = std::move(name);
    auto ep = net::Endpoint::bind(n.io(), options(n, book, key));
    if (!ep) fuzz::fault("an endpoint did not bind: " + ep.error());
    p->ep = *ep;
    (*book)[p->ep->id()] = p->ep->local();
    auto [ctx, crx] = net::make_queue<NetCommand>();
    auto [etx, erx] = net::make_queue<NetEvent>();
    auto [stx, srx] = net::make_stop();
    p->commands = std::move(ctx);
    p->events = std::move(erx);
    p->stop = std::move(stx);
    net::session::SessionArgs args;
    if (join) args.role.target = net::PeerAddr{*join, std::nullopt};
    args.events = std::move(etx);
    args.commands = std::move(crx);
    args.stop = std::move(srx);
    args.nickname = p->name;
    args.endpoint = p->ep;
    args.character = key;
    asio::co_spawn(n.io(), net::session::run(std::move(args)), [r = p->result, ep = p->ep](std::exception_ptr e, util::Result<void> res) {
        if (e) *r = util::fail("threw");
        else *r = std::move(res);
        ep->close();
    });
    return p;
}

// The hostile member: its own endpoint, a lobby connection to the host, race links dialled on
// first use or taken when an honest peer dials it. It reads everything sent to it (and answers
// pings), so that nobody closes it for being slow unless the script wants that.
struct Member {
    std::shared_ptr<net::Endpoint> ep;
    std::shared_ptr<net::Connection> lobby;
    std::vector<std::shared_ptr<net::Connection>> old;
    std::map<net::PeerId, std::shared_ptr<net::Connection>> mesh;
    net::QueueSender<Input> tx;
    net::QueueReceiver<Input> rx;
};

asio::awaitable<void> dial(std::shared_ptr<Member> m, Addr to, net::PeerId id, std::string alpn,
                           std::shared_ptr<std::optional<std::shared_ptr<net::Connection>>> out) {
    auto c = co_await m->ep->connect(to, id, alpn);
    if (c) net::conn::spawn_peer<wire::Codec>(*c, id, m->tx);
    *out = c ? *c : nullptr;
}

asio::awaitable<void> accept_links(std::shared_ptr<net::Endpoint> ep, std::weak_ptr<Member> member) {
    for (;;) {
        auto c = co_await ep->accept();
        auto m = member.lock();
        if (!c || !m) co_return;
        net::conn::spawn_peer<wire::Codec>(c, c->remote_id(), m->tx);
        m->mesh[c->remote_id()] = c;
    }
}

asio::awaitable<void> send_stream(std::shared_ptr<net::Connection> c, std::vector<std::uint8_t> bytes) {
    (void)co_await c->send(std::move(bytes));
}

bool logging() {
    static const bool on = std::getenv("BRUMAK_FUZZ_LOG") != nullptr;
    return on;
}

std::size_t allocated() { return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0; }

class World {
public:
    explicit World(std::uint8_t net) : n_(0x5e55'0000u + net, faults_of(net)) {}

    void run(const Script& script) {
        host_ = start(n_, book_, "Host", 1, std::nullopt);
        if (!wait([&] { return host_address_; }, 5s)) fuzz::fault("the host has no address");
        guest_ = start(n_, book_, "Guest", 2, host_->ep->id());
        if (!wait([&] { return guest_->joined && host_->joined; }, 20s)) fuzz::fault("the guest did not join");
        member_ = std::make_shared<Member>();
        auto ep = net::Endpoint::bind(n_.io(), options(n_, book_, 3));
        if (!ep) fuzz::fault("the member's endpoint did not bind: " + ep.error());
        member_->ep = *ep;
        (*book_)[member_->ep->id()] = member_->ep->local();
        std::tie(member_->tx, member_->rx) = net::make_queue<Input>();
        asio::co_spawn(n_.io(), accept_links(member_->ep, member_), asio::detached);
        member_->lobby = connect(host_, net::LOBBY_ALPN);
        baseline_ = allocated();

        const auto script_end = n_.now() + SCRIPT_TIME;
        for (const Step& step : script.steps) {
            if (n_.now() >= script_end) break;
            if (logging())
                util::log::get("fuzz::session").info("step: link {}, {} bytes, then {} ms", static_cast<int>(step.link), step.bytes.size(),
                                                    std::uint32_t{step.delay} * DELAY_UNIT_MS);
            play(step);
            advance(std::chrono::milliseconds(std::uint32_t{step.delay} * DELAY_UNIT_MS));
            check_memory(step);
        }
        start_race();
        // The race goes on for both honest racers, whatever the member did.
        std::uint32_t from = 0;
        const bool raced = wait([&] {
            if (!host_->go || !guest_->go) return false;
            if (from == 0) from = std::max(host_->sent, guest_->sent) + 1;
            return got_of(*host_, *guest_) >= from + TAIL_TICKS && got_of(*guest_, *host_) >= from + TAIL_TICKS;
        }, TAIL_TIME);
        if (!raced) {
            fuzz::fault(fmt::format("the honest race stalled: go {}/{}, sent {}/{}, taken {}/{}", host_->go, guest_->go, host_->sent,
                                    guest_->sent, got_of(*host_, *guest_), got_of(*guest_, *host_)));
        }
        for (auto* p : {host_.get(), guest_.get()}) {
            p->stopping = true;
            p->stop.reset();
        }
        if (!wait([&] { return host_->ended() && guest_->ended(); }, 20s)) fuzz::fault("an honest session did not end on its stop");
        for (auto* p : {host_.get(), guest_.get()})
            if (!p->result->value()) fuzz::fault(p->name + " ended badly on its stop: " + p->result->value().error());
        member_->ep->close();
        n_.settle();
    }

private:
    static std::uint32_t got_of(const Honest& p, const Honest& other) {
        if (!other.slot) return 0;
        const auto it = p.got.find(*other.slot);
        return it == p.got.end() ? 0 : it->second;
    }

    std::shared_ptr<net::Connection> connect(const std::shared_ptr<Honest>& to, const char* alpn) {
        auto out = std::make_shared<std::optional<std::shared_ptr<net::Connection>>>();
        asio::co_spawn(n_.io(), dial(member_, to->ep->local(), to->ep->id(), alpn, out), asio::detached);
        wait([&] { return out->has_value(); }, 5s);
        return out->value_or(nullptr);
    }

    std::shared_ptr<net::Connection> mesh_to(const std::shared_ptr<Honest>& p) {
        auto& c = member_->mesh[p->ep->id()];
        if (!c || c->close_info()) c = connect(p, net::MESH_ALPN);
        return c;
    }

    void play(const Step& step) {
        const auto& bytes = step.bytes;
        auto stream = [&](const std::shared_ptr<net::Connection>& c) {
            if (c) asio::co_spawn(n_.io(), send_stream(c, bytes), asio::detached);
        };
        auto datagram = [&](const std::shared_ptr<net::Connection>& c) {
            if (c) (void)c->send_datagram(bytes);
        };
        switch (step.link) {
        case Link::LobbyStream: stream(member_->lobby); break;
        case Link::LobbyDatagram: datagram(member_->lobby); break;
        case Link::HostMeshStream: stream(mesh_to(host_)); break;
        case Link::HostMeshDatagram: datagram(mesh_to(host_)); break;
        case Link::GuestMeshStream: stream(mesh_to(guest_)); break;
        case Link::GuestMeshDatagram: datagram(mesh_to(guest_)); break;
        case Link::PacketToHost: n_.inject(member_->ep->local(), host_->ep->local(), bytes); break;
        case Link::PacketToGuest: n_.inject(member_->ep->local(), guest_->ep->local(), bytes); break;
        case Link::SpoofedToHost: n_.inject(guest_->ep->local(), host_->ep->local(), bytes); break;
        case Link::StartRace: start_race(); break;
        case Link::NewLobby:
            if (member_->lobby) member_->old.push_back(member_->lobby);
            member_->lobby = connect(host_, net::LOBBY_ALPN);
            break;
        case Link::CloseLobby:
            if (member_->lobby) {
                const std::uint64_t code = bytes.empty() ? 0 : bytes[0];
                const std::size_t reason = std::min<std::size_t>(bytes.size() > 1 ? bytes.size() - 1 : 0, 64);
                member_->lobby->close(code, fuzz::as_text(bytes.data() + (bytes.empty() ? 0 : 1), reason));
            }
            break;
        case Link::Count: break;
        }
    }

    void start_race() {
        if (race_asked_) return;
        race_asked_ = true;
        net::RaceChoice c;
        c.track = 7;
        c.map_hash = 99;
        c.laps = 3;
        host_->send(NetCommand::SetTrack{c});
    }

    // Simulated time passes; the honest racers play a tick every TICK.
    void advance(std::chrono::milliseconds length) { (void)wait(nullptr, length); }

    // Runs until `done` holds (checked at each tick) or `limit` has passed; whether it holds.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = n_.now() + limit;
        for (;;) {
            take_events();
            if (done && done()) return true;
            if (n_.now() >= end) return false;
            const auto step = std::min<std::chrono::milliseconds>(TICK, std::chrono::duration_cast<std::chrono::milliseconds>(end - n_.now()));
            n_.run_for(std::max(step, 1ms));
            take_events();
            for (auto* p : {host_.get(), guest_.get()})
                if (p) tick(*p);
        }
    }

    void tick(Honest& p) {
        if (!p.go || !p.slot) return;
        const Honest& other = &p == host_.get() ? *guest_ : *host_;
        if (other.slot && p.sent >= got_of(p, other) + AHEAD) return;
        p.send(NetCommand::Pad{pad_of(*p.slot, p.sent)});
        ++p.sent;
    }

    void take_events() {
        if (host_) take(*host_);
        if (guest_) take(*guest_);
        if (member_)
            while (member_->rx.try_take()) {
            }
    }

    bool honest_slot(std::uint64_t slot) const {
        return (host_ && host_->slot == slot) || (guest_ && guest_->slot == slot);
    }

    void take(Honest& p) {
        while (auto e = p.events.try_take()) {
            if (auto* a = std::get_if<NetEvent::Address>(&e->v)) {
                (void)a;
                if (&p == host_.get()) host_address_ = true;
            } else if (std::get_if<NetEvent::JoinedLobby>(&e->v)) {
                p.joined = true;
            } else if (auto* r = std::get_if<NetEvent::Roster>(&e->v)) {
                if (&p == host_.get() && r->players.size() >= 2) p.joined = true;
            } else if (auto* rs = std::get_if<NetEvent::RaceStart>(&e->v)) {
                if (p.slot) fuzz::fault(p.name + " had a second race start");
                p.slot = rs->player;
                p.send(NetCommand::Loaded{});
                if (logging()) util::log::get("fuzz::session").info("{} is in slot {} and loaded", p.name, rs->player);
            } else if (std::get_if<NetEvent::Go>(&e->v)) {
                p.go = true;
            } else if (auto* pads = std::get_if<NetEvent::Pads>(&e->v)) {
                auto& have = p.got[pads->slot];
                if (pads->tick != have)
                    fuzz::fault(fmt::format("{} took pads of slot {} for tick {} after {}", p.name, pads->slot, pads->tick, have));
                for (const net::Pad pad : pads->pads) {
                    if (honest_slot(pads->slot) && pad != pad_of(pads->slot, have))
                        fuzz::fault(fmt::format("{} took a wrong pad of slot {} at tick {}", p.name, pads->slot, have));
                    ++have;
                }
            } else if (auto* left = std::get_if<NetEvent::SlotLeft>(&e->v)) {
                if (honest_slot(left->slot)) fuzz::fault(fmt::format("{} heard that honest slot {} left the race", p.name, left->slot));
            } else if (std::get_if<NetEvent::RaceStopped>(&e->v)) {
                fuzz::fault(p.name + " was left out of the race");
            } else if (auto* f = std::get_if<NetEvent::Failed>(&e->v)) {
                fuzz::fault(p.name + " failed: " + f->text);
            }
        }
        if (p.ended() && !p.stopping) {
            fuzz::fault(p.name + "'s session ended: " + (p.result->value() ? std::string("well") : p.result->value().error()));
        }
    }

    // What a member can make the process hold: the host's and the guest's windows for its streams
    // and their datagram queues, besides what its own endpoint sends and holds, which its script's
    // size bounds.
    void check_memory(const Step&) {
        if (!baseline_) return;
        const std::size_t now = allocated();
        constexpr std::size_t CAP = 48u << 20;
        if (now > baseline_ && now - baseline_ > CAP)
            fuzz::fault(fmt::format("{} bytes held beyond the start, more than {}", now - baseline_, CAP));
    }

    netsim::Network n_;
    std::shared_ptr<Book> book_ = std::make_shared<Book>();
    std::shared_ptr<Honest> host_, guest_;
    std::shared_ptr<Member> member_;
    bool host_address_ = false;
    bool race_asked_ = false;
    std::size_t baseline_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The sessions' log lines would cost more than the sessions; BRUMAK_FUZZ_LOG=1 keeps them, to
    // follow one input.
    static const bool quiet = [] {
        if (!logging()) util::log::configure({}, [](std::string_view) { return spdlog::level::off; });
        return true;
    }();
    (void)quiet;
    const Script script = read({data, size});
    World world(script.net);
    world.run(script);
    return 0;
}

// Mutates the script, not its framing: one step's bytes, link or delay, a step copied or dropped,
// or the links' faults. An eighth of the mutations are plain, so the framing is fuzzed too.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size, unsigned int seed) {
    if (seed % 8 == 0) return LLVMFuzzerMutate(data, size, max_size);
    Script s = read({data, size});
    std::uint32_t r = seed / 8;
    const auto pick = [&](std::size_t n) {
        const std::size_t v = r % n;
        r = r / static_cast<std::uint32_t>(n) * 2654435761u + 1;
        return v;
    };
    if (s.steps.empty()) s.steps.push_back({static_cast<Link>(pick(static_cast<std::size_t>(Link::Count))), 4, {}});
    Step& step = s.steps[pick(s.steps.size())];
    switch (pick(8)) {
    case 0:
        step.link = static_cast<Link>(pick(static_cast<std::size_t>(Link::Count)));
        break;
    case 1:
        step.delay = static_cast<std::uint8_t>(pick(256));
        break;
    case 2:
        if (s.steps.size() < MAX_STEPS) {
            const std::size_t at = pick(s.steps.size() + 1);
            const Step copy = step;
            s.steps.insert(s.steps.begin() + static_cast<std::ptrdiff_t>(at), copy);
        }
        break;
    case 3:
        if (s.steps.size() > 1) s.steps.erase(s.steps.begin() + static_cast<std::ptrdiff_t>(pick(s.steps.size())));
        break;
    case 4:
        s.net = static_cast<std::uint8_t>(pick(256));
        break;
    default: {
        const std::size_t length = step.bytes.size();
        step.bytes.resize(length + 64);
        step.bytes.resize(LLVMFuzzerMutate(step.bytes.data(), length, step.bytes.size()));
        break;
    }
    }
    const std::vector<std::uint8_t> out = write(s);
    if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::copy(out.begin(), out.end(), data);
    return out.size();
}
