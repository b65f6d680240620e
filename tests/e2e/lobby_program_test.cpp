// The real program hosts a lobby that a headless player joins: both use a relay of their own on
// loopback (the program from its settings), the program's join command is taken from the
// display's clipboard as a player pastes it, the headless player joins with it, both see the two of
// them in the roster, and a cup race the program starts on a custom track of its own (sent to the
// headless player) reaches its go there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "support/e2e.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

#if defined(BRUMAK_EXE) && defined(BRUMAK_HEADLESS_CLIENT) && defined(BRUMAK_RELAY)

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A helper process with its standard input and output on pipes; killed when the test ends early.
class Child {
public:
    explicit Child(std::vector<std::string> args) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn " + args[0]);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            char buf[4096];
            std::string part;
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
                part.append(buf, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = part.find('\n')) != std::string::npos; part.erase(0, nl + 1)) {
                    std::lock_guard lock(mutex_);
                    lines_.push_back(part.substr(0, nl));
                }
            }
            close(fd);
        });
    }
    ~Child() {
        if (in_ >= 0) close(in_);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reader_.join();
    }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The first line that `pred` holds of within `limit`.
    std::optional<std::string> wait(const std::function<bool(const std::string&)>& pred, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard lock(mutex_);
                for (const auto& l : lines_)
                    if (pred(l)) return l;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    // Drops the lines seen so far that begin with `prefix`, so a later wait sees only new ones.
    void forget(const std::string& prefix) {
        std::lock_guard lock(mutex_);
        std::erase_if(lines_, [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    std::string tail() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (std::size_t i = lines_.size() > 20 ? lines_.size() - 20 : 0; i < lines_.size(); ++i) out += lines_[i] + "\n";
        return out;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

bool starts(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

TEST(LobbyProgram, HostsALobbyAHeadlessPlayerJoinsAndTheirRaceReachesGo) {
    support::TempDir tmp;
    ::signal(SIGPIPE, SIG_IGN);  // a helper that ended is a failed check, not the test's end
    Child relay({BRUMAK_RELAY, "--address", "127.0.0.1", "--discovery", "0"});
    const auto listening = relay.wait([](const std::string&) { return true; }, 15s);
    ASSERT_TRUE(listening);
    const std::string url = fmt::format("http://{}/", listening->substr(0, listening->find(' ')));

    fs::create_directories(tmp / "host" / "brumak");
    std::ofstream(tmp / "host" / "brumak" / "config.json") << fmt::format("{{\"relays\": [\"{}\"]}}\n", url);
    // The race is on a custom track of the program's (the headless player's ring under another
    // name, written where the program keeps its custom tracks): the guest has it sent.
    ::setenv("XDG_DATA_HOME", (tmp / "host").c_str(), 1);
    {
        Child writer({BRUMAK_HEADLESS_CLIENT, "--port", "0", "--own-track", "Host Loop"});
        const auto written = [&] {
            for (const auto& e : fs::recursive_directory_iterator(tmp / "host"))
                if (e.is_regular_file() && e.path().filename() != "config.json") return true;
            return false;
        };
        for (int i = 0; i < 300 && !written(); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(written());
        std::this_thread::sleep_for(200ms);  // written whole: it is renamed into place
    }
    const support::e2e::Display display("1280x720x24");
    auto o = support::e2e::program_options(BRUMAK_EXE, tmp / "host", test_disc::shared_default().bin, &display);
    o.env["BRUMAK_LOG"] = "info,client::lobby=debug";
    o.env["SDL_AUDIODRIVER"] = "dummy";
    support::e2e::Program program(o);
    ASSERT_TRUE(program.wait_window("brumak", 120s)) << program.err();
    // The first frames (the loading screen) before the console is used.
    std::this_thread::sleep_for(3s);

    // Enter opens the command line, which takes the keys from the next frame on: a slow frame of a
    // loaded machine gets time before the keys and after the line closed, and a command whose
    // effect does not show is typed again (each is refused harmlessly once it was done).
    const auto command = [&](const std::string& text) {
        program.type("", true);
        std::this_thread::sleep_for(1s);
        program.type(text, true);
        std::this_thread::sleep_for(1s);
    };
    std::optional<std::string> join;
    for (int attempt = 0; attempt < 3 && !join; ++attempt) {
        command("/lobby create");
        join = program.clipboard("/lobby join ", 30s);
    }
    ASSERT_TRUE(join) << program.err();

    ::setenv("XDG_DATA_HOME", (tmp / "guest").c_str(), 1);
    Child guest({BRUMAK_HEADLESS_CLIENT, "--port", "0", "--nickname", "Guest", "--relay", url});
    // The host was published at its relay before its join command was copied, so a lookup that
    // finds no host is a fault; a handshake that heard no answer on a loaded machine leaves the
    // lobby with a toast and is tried again, as a player would.
    const auto two_in_roster = [](const std::string& l) { return starts(l, "roster ") && std::count(l.begin(), l.end(), ' ') == 2; };
    std::optional<std::string> roster;
    for (int attempt = 0; attempt < 4 && !roster; ++attempt) {
        guest.send(*join);
        const auto seen = guest.wait([&](const std::string& l) { return two_in_roster(l) || starts(l, "toast Left the lobby"); }, 60s);
        if (seen && two_in_roster(*seen)) roster = seen;
        ASSERT_FALSE(seen && starts(*seen, "toast Left the lobby: no relay")) << *seen << "\n" << guest.tail() << program.err();
        if (!roster) guest.forget("toast Left the lobby");
    }
    ASSERT_TRUE(roster) << guest.tail() << program.err();
    const std::string host_id = join->substr(12, join->find('@') == std::string::npos ? std::string::npos : join->find('@') - 12);
    EXPECT_NE(roster->find(host_id), std::string::npos) << *roster;
    ASSERT_TRUE(program.wait_err([](const std::string& e) { return e.find(" joined") != std::string::npos; }, 30s)) << program.err();

    bool created = false;
    for (int attempt = 0; attempt < 3 && !created; ++attempt) {
        command("/cup create e2e host_loop 1");
        created = program.wait_err([](const std::string& e) { return e.find("Cup e2e created") != std::string::npos; }, 10s);
    }
    ASSERT_TRUE(created) << program.err();
    bool started = false;
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        command("/cup start e2e");
        started = guest.wait([](const std::string& l) { return starts(l, "race 1 slot 1 of 2") || l == "toast Got the track Host Loop"; }, 30s).has_value();
    }
    ASSERT_TRUE(started) << guest.tail() << program.err();
    EXPECT_TRUE(guest.wait([](const std::string& l) { return l == "toast Got the track Host Loop"; }, 60s)) << guest.tail();
    EXPECT_TRUE(guest.wait([](const std::string& l) { return starts(l, "race 1 slot 1 of 2"); }, 120s)) << guest.tail() << program.err();
    guest.send("quit");
    const auto r = program.close(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("Out of sync"), std::string::npos) << r.err;
}

}  // namespace

#endif
