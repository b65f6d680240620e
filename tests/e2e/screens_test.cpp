// Every screen as a player sees it: the program as start-up assembles it, on the synthetic disc, in
// a real window on a virtual display, played with keys and console commands through the platform's
// queue. One run visits the pause menu's pages, the licence list read through, the console
// offering a track, the loading screen the debug command shows, a held weapon, a lobby's roster,
// the loading screen of its race's start, the start lights, the race's HUD and standings board,
// the wrong-way sign, the debug display and the speedometer, and the finish of the five-lap race
// with its placing and finish toasts; the window's pixels are read back through X after each and
// written as PNG files under build/tests/e2e/screens/, so a person can look at every screen at once.
// BRUMAK_E2E_SCREENS_TRACE=1 logs the script's steps and every text read.
//
// The checks look at the pictures the way a player would, from where each element is placed at
// this window's size and not from what the program says it drew: the pause panel's border holds
// its rows' text within its padding, the About page's title lines run their full width, the
// loading screen's grey flag covers the window, the track panel frames the track's picture, and
// every element of the roster and the race's HUD shows ink unlike what surrounds it in its place.
// The texts are read (screen_text.hpp): each is drawn in the program's own glyphs and must be
// found in the window glyph by glyph, the labels as this file writes them, the figures as the race
// had them; no two texts' glyphs may meet, nor two on one line stand less than a space apart.
// The world is read only to know when to press the next key or take the next picture, and what
// figures and names a picture must show.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/common/figures.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/pixel.hpp"
#include "client/common/pose.hpp"
#include "client/common/lobby.hpp"
#include "client/common/pause.hpp"
#include "client/common/accordion.hpp"
#include "client/common/race.hpp"
#include "client/common/toast.hpp"
#include "client/common/version.hpp"
#include "client/data/racer_names.hpp"
#include "client/hud/laps.hpp"
#include "client/hud/names.hpp"
#include "client/hud/speedometer.hpp"
#include "client/lobby/hud.hpp"
#include "client/menus/notices.hpp"
#include "engine/text/plugin.hpp"
#include "engine/ui/layout.hpp"
#include "engine/time/time.hpp"
#include "render/font.hpp"
#include "screen_text.hpp"
#include "util/unicode.hpp"
#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/tick.hpp"
#include "client/hud/tracker.hpp"
#include "client/scene/loading.hpp"
#include "client/startup/assembly.hpp"
#include "engine/input/keyboard.hpp"
#include "support/e2e.hpp"
#include "support/sdl_events.hpp"
#include "math/fixed.hpp"
#include "test_disc/test_disc.hpp"
#include "vehicle/pose.hpp"
#include "weapon/weapon.hpp"

#ifndef BRUMAK_SCREENS_DIR
#define BRUMAK_SCREENS_DIR "screens"
#endif

namespace {

namespace fs = std::filesystem;
using support::e2e::Picture;

constexpr const char* child_flag = "BRUMAK_E2E_SCREENS_CHILD";
constexpr const char* data_var = "BRUMAK_E2E_SCREENS_DATA";

// ---- The script: steps run one after another, one frame at least each. ----

struct Script;

// Where an overhead name stands: the window point its kart's top projects to.
struct TagPlace {
    std::uint32_t slot = 0;
    glm::vec2 at{};
};

// Where the homing tracker stands: the window point the viewed kart projects to, and the arrows'
// distance term in the tracker's units.
struct TrackerPlace {
    glm::vec2 at{};
    std::uint16_t gap = 0;
};
// A step's work in one frame; true once it is done.
using Step = std::function<bool(engine::Ctx&, Script&)>;

struct Script {
    std::vector<Step> steps;
    std::size_t next = 0;
    std::uint64_t frames = 0, step_start = 0, quit_at = 0;
    std::map<std::string, Picture> shots;
    std::vector<std::string> failures;  // steps that gave up waiting
    std::shared_ptr<support::e2e::WindowReader> reader;
    bool wrong_way_last = false;  // the sign was meant to show in the frame that was presented last
    // The window may still show the frame before the one presented last, whose presentation may
    // not have reached the display yet: a picture is taken once what it is to show held in both.
    // How many frames before this one a `shot_when`'s wait held in, one after the other.
    std::uint32_t held = 0;
    // The loading of the lobby race's start is held, as a slow loader would hold it, until its
    // screen has been seen in place: at a few frames a second the screen's two seconds run out
    // before its flag has come all the way in.
    bool hold_loading = false;
    // The lobby race's countdown in the frames before this one while the row of lamps stood fully
    // in with no loading screen over it, the newest last.
    std::vector<std::int32_t> countdowns;
    std::int32_t lights_countdown = 0;  // that of the start lights' picture
    std::vector<TagPlace> tags_last, tags_shot;  // the overhead names in the frame before, and in the lights' picture
    std::vector<TrackerPlace> trackers;  // the tracker in the frames before this one, the newest last
    std::optional<TrackerPlace> tracker_shot;  // and in its picture
    std::optional<std::uint32_t> missile;  // the id of the missile aimed at this player's kart
    // The About page's list in each of its pictures: which sections were open, the first row shown
    // and the selected line.
    struct AboutState {
        std::set<std::size_t> open;
        std::size_t top = 0, selected = 0, rows = 0;
    };
    std::map<std::string, AboutState> about;
    // The lobby race's finish as the race had it in its picture, and the debug display's reserves.
    struct Finish {
        std::vector<std::string> toasts;  // the finish toasts, first finisher first
        std::string placing;
        std::vector<std::int32_t> laps;   // the viewed kart's lap times
        std::string counter;              // the lap counter
        std::size_t karts = 0, finished = 0;
    };
    std::optional<Finish> finish;
    std::optional<std::int16_t> reserves_last, reserves_shot;
    // The finish toasts are held, as racers finishing close together would keep them up, until
    // the finish's picture: the toast column at its longest.
    bool hold_toasts = false;
};

const race::Race* lobby_race(engine::Ctx& ctx) {
    const auto* lobby = ctx.try_res<client::lobby::Lobby>();
    const auto* session = ctx.try_res<client::drive::RaceSession>();
    if (!client::lobby::in_race(lobby) || !session || !session->rollback) return nullptr;
    return &session->rollback->race();
}

bool loading(engine::Ctx& ctx) { return ctx.try_res<client::loading::Loading>() != nullptr; }

// A point of the world on the window, through the chase camera and its low-resolution target.
std::optional<glm::vec2> on_window(engine::Ctx& ctx, glm::vec3 point) {
    const auto* target = ctx.try_res<client::pixel::TargetSize>();
    auto cams = ctx.query<const engine::Camera, const engine::GlobalTransform, engine::With<client::drive::follow::ChaseCamera>>();
    if (target == nullptr || cams.count() != 1) return std::nullopt;
    auto [camera, at] = cams.single();
    const glm::vec2 size = glm::vec2(static_cast<float>(target->width), static_cast<float>(target->height)) / target->scale_factor;
    const auto p = client::hud::project(camera, at, size, target->scale_factor, point);
    if (!p) return std::nullopt;
    return client::hud::target_to_window(*p, *target);
}

// The other racers' karts that carry a name: 0.6 above each, between 1.5 and 32 units ahead.
std::vector<TagPlace> tag_places(engine::Ctx& ctx) {
    std::vector<TagPlace> out;
    const auto* session = ctx.try_res<client::drive::RaceSession>();
    auto cams = ctx.query<const engine::GlobalTransform, engine::With<client::drive::follow::ChaseCamera>>();
    if (session == nullptr || cams.count() != 1) return out;
    auto [eye] = cams.single();
    const glm::vec3 forward = -glm::normalize(glm::vec3(eye.matrix[2]));
    for (auto [slot, at] : ctx.query<const client::kart::KartSlot, const engine::GlobalTransform,
                                     engine::Without<client::drive::follow::ChaseCamera>>()) {
        if (slot.value == session->viewed_slot) continue;
        const glm::vec3 point = at.translation() + glm::vec3(0.0f, 0.6f, 0.0f);
        const float d = glm::dot(point - eye.translation(), forward) / 0.01f;
        if (d < 150.0f || d >= 3200.0f) continue;
        if (const auto w = on_window(ctx, point)) out.push_back({static_cast<std::uint32_t>(slot.value), *w});
    }
    return out;
}

// The tracker fully come up over the viewed kart, in a frame that does not flash.
std::optional<TrackerPlace> tracker_place(engine::Ctx& ctx) {
    const auto& t = ctx.res<client::tracker::Tracker>();
    if (t.visible != true || !t.tracked || t.step != 0 || t.flash) return std::nullopt;
    auto karts = ctx.query<const engine::GlobalTransform, engine::With<client::drive::Kart>,
                           engine::Without<client::drive::follow::ChaseCamera>>();
    if (karts.count() != 1) return std::nullopt;
    auto [at] = karts.single();
    const auto w = on_window(ctx, at.translation());
    if (!w) return std::nullopt;
    return TrackerPlace{*w, t.shown_gap};
}

std::optional<client::loading::LoadingScreen> loading_screen(engine::Ctx& ctx) {
    for (auto [screen] : ctx.query<const client::loading::LoadingScreen>()) return screen;
    return std::nullopt;
}

Step frames(std::uint64_t n) {
    return [n](engine::Ctx&, Script& s) { return s.frames >= s.step_start + n; };
}

Step key(SDL_Scancode code, SDL_Keycode sym) {
    return [code, sym](engine::Ctx&, Script&) {
        support::e2e::push_key(code, sym);
        return true;
    };
}

Step text(std::string t) {
    return [t](engine::Ctx&, Script&) {
        SDL_Event e{};
        e.type = SDL_TEXTINPUT;
        SDL_strlcpy(e.text.text, t.c_str(), sizeof e.text.text);
        SDL_PushEvent(&e);
        return true;
    };
}

// Waits for `done`; gives up after `limit` frames, noting `what`.
Step until(std::string what, std::function<bool(engine::Ctx&)> done, std::uint64_t limit = 900) {
    return [what, done, limit](engine::Ctx& ctx, Script& s) {
        if (done(ctx)) return true;
        if (s.frames < s.step_start + limit) return false;
        s.failures.push_back("gave up waiting for " + what);
        return true;
    };
}

// The window as it was presented last (the frame before this one).
void capture(Script& s, const std::string& name) {
    if (auto p = s.reader->capture()) s.shots[name] = std::move(*p);
    else s.failures.push_back("no picture for " + name);
}

Step shot(std::string name) {
    return [name](engine::Ctx&, Script& s) {
        capture(s, name);
        return true;
    };
}

// The window once `shows` held in the two frames before this one, so that the picture shows what
// it says whatever the frame rate; `gone` ends the wait without a picture (the screen went on
// before it could be seen), and so does the limit, noting `name`.
Step shot_when(std::string name, std::function<bool(engine::Ctx&)> shows, std::function<bool(engine::Ctx&)> gone,
               std::uint64_t limit = 1200) {
    return [name, shows, gone, limit](engine::Ctx& ctx, Script& s) {
        if (s.frames == s.step_start + 1) s.held = 0;
        if (s.held >= 2) {
            capture(s, name);
            return true;
        }
        s.held = shows(ctx) ? s.held + 1 : 0;
        if (gone && gone(ctx)) return true;
        if (s.frames < s.step_start + limit) return false;
        s.failures.push_back("gave up waiting for " + name);
        return true;
    };
}

constexpr SDL_Scancode ESC = SDL_SCANCODE_ESCAPE, DOWN = SDL_SCANCODE_DOWN, ENTER = SDL_SCANCODE_RETURN,
                       BACK = SDL_SCANCODE_BACKSPACE;
constexpr SDL_Keycode ESC_K = SDLK_ESCAPE, DOWN_K = SDLK_DOWN, ENTER_K = SDLK_RETURN, BACK_K = SDLK_BACKSPACE;

void add(std::vector<Step>& to, std::vector<Step> more) {
    for (auto& s : more) to.push_back(std::move(s));
}

// Keys a few frames apart, so that each is a press of its own.
std::vector<Step> keys(std::vector<std::pair<SDL_Scancode, SDL_Keycode>> ks) {
    std::vector<Step> out;
    for (const auto& [c, k] : ks) {
        out.push_back(key(c, k));
        out.push_back(frames(3));
    }
    return out;
}

// Enter opens the command line, which takes text from the next frame on; Enter again runs it.
std::vector<Step> command(const std::string& line) {
    return {key(ENTER, ENTER_K), frames(3), text(line), frames(2), key(ENTER, ENTER_K), frames(4)};
}

client::pause::PauseMenu& menu(engine::Ctx& ctx) { return ctx.res_mut<client::pause::PauseMenu>(); }

Step page_is(client::pause::Page page) {
    return until(fmt::format("pause page {}", static_cast<int>(page)), [page](engine::Ctx& ctx) {
        return menu(ctx).open && menu(ctx).page == page;
    }, 60);
}

// The About page with the sections `open` open and its list shown from line `top`, which is
// selected; the picture once the page has been drawn so.
std::vector<Step> about_page(std::string name, std::set<std::size_t> open, std::size_t top) {
    return {[open, top](engine::Ctx& ctx, Script& sc) {
                auto& a = menu(ctx).about;
                if (!a) {
                    sc.failures.push_back("no licence list on the About page");
                    return true;
                }
                a->open = open;
                a->top = top;
                a->selected = top;
                return true;
            },
            frames(4), [name](engine::Ctx& ctx, Script& sc) {
                capture(sc, name);
                if (const auto& a = menu(ctx).about) sc.about[name] = {a->open, a->top, a->selected, a->rows};
                return true;
            }};
}

std::string ordinal(std::size_t n) {
    const char* suffix = "th";
    if (n % 100 < 11 || n % 100 > 13) suffix = n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
    return fmt::format("{}{}", n, suffix);
}

bool finished(const race::KartSim& k) { return (k.driver.actions_flag_set & vehicle::ACTION_FINISHED) != 0; }

// The name the lobby gives a racer's slot.
std::string slot_name(const client::lobby::LobbyRace& lr, std::size_t slot) {
    if (slot < lr.characters.size()) return slot < lr.names.size() ? lr.names[slot] : std::string{};
    const std::size_t k = slot - lr.characters.size();
    if (k >= lr.retail.characters.size()) return {};
    const std::uint8_t c = lr.retail.characters[k];
    return fmt::format("{} (bot)", c < client::RACER_NAMES.size() ? std::string(client::RACER_NAMES[c]) : std::string("?"));
}

// The toast rows that tell of a finish.
std::size_t finish_toasts(engine::Ctx& ctx, bool hold) {
    auto bitmaps = ctx.query<const client::font::ZkrText>();
    auto texts = ctx.query<const engine::text::Text>();
    const engine::Duration now = ctx.res<engine::RealTime>().elapsed;
    std::size_t n = 0;
    for (auto [showing, children] : ctx.query<engine::Mut<client::toast::Showing>, const engine::Children>()) {
        bool finish = false;
        for (engine::Entity c : children.entities) {
            if (auto z = bitmaps.get(c)) finish = finish || std::get<0>(*z).text.find(" finished ") != std::string::npos;
            if (auto t = texts.get(c))
                for (const auto& span : std::get<0>(*t).spans) finish = finish || span.text.find(" finished ") != std::string::npos;
        }
        if (!finish) continue;
        ++n;
        if (hold && showing.read().expiry < now + std::chrono::seconds(2)) showing.write().expiry = now + std::chrono::seconds(2);
    }
    return n;
}

std::vector<Step> script() {
    using client::pause::Page;
    const std::pair DOWN_{DOWN, DOWN_K}, ENTER_{ENTER, ENTER_K}, BACK_{BACK, BACK_K}, ESC_{ESC, ESC_K};
    std::vector<Step> s;
    // The offline race the program starts with, loaded and settled.
    add(s, {until("the first race", [](engine::Ctx& ctx) {
                const auto* session = ctx.try_res<client::drive::RaceSession>();
                return session && session->rollback && !loading(ctx) && !loading_screen(ctx);
            }, 3000),
            frames(30), shot("race-offline"), frames(8), shot("race-offline-b")});
    // The pause menu's pages: Main, Public lobbies, Options, Controls, About.
    add(s, keys({ESC_}));
    add(s, {page_is(Page::Main), frames(6), shot("pause-main")});
    add(s, keys({DOWN_, DOWN_, DOWN_, ENTER_}));
    add(s, {page_is(Page::Options), frames(6), shot("pause-options")});
    add(s, keys({DOWN_, DOWN_, DOWN_, ENTER_}));
    add(s, {page_is(Page::Controls), frames(6), shot("pause-controls")});
    add(s, keys({BACK_, BACK_}));
    add(s, {page_is(Page::Main)});
    add(s, keys({DOWN_, DOWN_, DOWN_, DOWN_, ENTER_}));
    add(s, {page_is(Page::About), frames(10), shot("pause-about"), [](engine::Ctx& ctx, Script& sc) {
                if (const auto& a = menu(ctx).about) sc.about["pause-about"] = {a->open, a->top, a->selected, a->rows};
                return true;
            }});
    // The licence list read through: this program's notice open, then every outside work's, a
    // list's window at a time.
    add(s, about_page("pause-about-brumak", {0}, 0));
    {
        const auto& notices = client::notices::list();
        std::set<std::size_t> works;
        std::size_t lines = 1;
        for (std::size_t i = 1; i < notices.size(); ++i) {
            works.insert(i);
            lines += 1 + client::accordion::wrap_body(notices[i].text).size();
        }
        const std::size_t rows = client::accordion::Accordion{}.rows;
        for (std::size_t top = 0, k = 1; top < lines; top += rows, ++k)
            add(s, about_page(fmt::format("pause-about-works-{:02}", k), works, std::min(top, lines > rows ? lines - rows : 0)));
    }
    add(s, {[](engine::Ctx& ctx, Script&) {
        if (auto& a = menu(ctx).about) {
            a->open.clear();
            a->top = 0;
            a->selected = 0;
        }
        return true;
    }});
    add(s, keys({BACK_}));
    add(s, {page_is(Page::Main)});
    // Last, as asking for the list puts its failure in the console's log.
    add(s, keys({DOWN_, DOWN_, ENTER_}));
    add(s, {page_is(Page::PublicLobbies), frames(20), shot("pause-public-lobbies")});
    add(s, {until("the menu to close", [](engine::Ctx& ctx) {
                if (!menu(ctx).open) return true;
                support::e2e::push_key(ESC, ESC_K);
                return false;
            }, 60),
            frames(10), shot("race-offline-again")});
    // The console offering a track, with the track's picture above the suggestions.
    add(s, {key(ENTER, ENTER_K), frames(3), text("/track "), frames(45), shot("console-track-panel")});
    add(s, keys({ESC_}));
    add(s, {until("the menu to stay closed", [](engine::Ctx& ctx) {
                if (!menu(ctx).open) return true;
                support::e2e::push_key(ESC, ESC_K);
                return false;
            }, 60),
            frames(10)});
    // The loading screen of the debug command.
    add(s, command("/debug loading-screen 5s"));
    // Its flag is in place from the start and leaves after its 5 s; at a few frames a second the
    // later pictures may find it gone already.
    const auto in_place = [](engine::Ctx& ctx) {
        const auto screen = loading_screen(ctx);
        return screen && !screen->leaving && screen->offset <= 0.0f;
    };
    const auto leaving = [](engine::Ctx& ctx) {
        const auto screen = loading_screen(ctx);
        return !screen || screen->leaving;
    };
    add(s, {until("the debug loading screen", [](engine::Ctx& ctx) { return loading_screen(ctx).has_value(); }, 120),
            shot_when("loading-debug-1", in_place, nullptr), frames(6), shot_when("loading-debug-2", in_place, leaving),
            frames(6), shot_when("loading-debug-3", in_place, leaving),
            until("the debug loading screen to go", [](engine::Ctx& ctx) { return !loading_screen(ctx); }, 1500)});
    // A weapon in hand, shown at the top centre (the debug command works offline only).
    add(s, command("/debug set weapon 1"));
    add(s, {frames(10), shot("race-weapon")});
    // A missile aimed at this kart, standing still on the track 1000 units behind it (blind, it
    // never steers, and it never touches the kart that it counts as its own): the tracker comes up
    // over the kart and stays.
    add(s, {[](engine::Ctx& ctx, Script& sc) {
                auto& session = ctx.res_mut<client::drive::RaceSession>();
                if (!session.rollback) return sc.frames > sc.step_start + 60;
                race::Race& r = session.rollback->race_mut();
                const std::uint32_t slot = session.viewed_slot;
                const vehicle::Driver& d = r.karts[slot].driver;
                const auto [sin, cos] = math::sin_cos(d.rot_curr_y);
                weapon::Projectile m;
                m.id = r.weapons.next_id++;
                m.kind = weapon::ProjectileKind::Missile;
                const auto pos = vehicle::anim_pose(d).pos;
                m.pos = {pos[0] - sin * 1000 / 4096, pos[1], pos[2] - cos * 1000 / 4096};
                m.rot_y = d.rot_curr_y;
                m.normal = d.axis_angle1_normal_vec;
                m.parent = slot;
                m.target = slot;
                m.parent_safety = 30000;
                m.blind = 30000;
                r.weapons.projectiles.push_back(m);
                sc.missile = m.id;
                return true;
            },
            [](engine::Ctx& ctx, Script& sc) {
                if (sc.trackers.size() >= 2) {
                    capture(sc, "race-tracker");
                    sc.tracker_shot = sc.trackers.back();
                    return true;
                }
                if (const auto now = tracker_place(ctx)) sc.trackers.push_back(*now);
                else sc.trackers.clear();
                if (sc.frames < sc.step_start + 900) return false;
                sc.failures.push_back("gave up waiting for the homing tracker");
                return true;
            },
            [](engine::Ctx& ctx, Script& sc) {
                auto& session = ctx.res_mut<client::drive::RaceSession>();
                if (session.rollback && sc.missile)
                    std::erase_if(session.rollback->race_mut().weapons.projectiles,
                                  [&](const weapon::Projectile& p) { return p.id == *sc.missile; });
                return true;
            }});
    // A lobby of this player and three bots: the roster between races.
    add(s, command("/bots 3 retail"));
    add(s, command("/lobby create"));
    add(s, {until("the lobby's roster", [](engine::Ctx& ctx) {
                const auto* lobby = ctx.try_res<client::lobby::Lobby>();
                return lobby && lobby->has_roster && !lobby->roster.empty();
            }, 600),
            frames(20), shot("lobby-roster")});
    // A cup of one race of five laps: the loading screen of its start, then the start lights.
    add(s, command("/cup create e2e 0 5"));
    add(s, command("/cup start e2e"));
    // Once the flag is nearly in, where the scene would be rebuilt, a loading holds the race until
    // the flag has been seen in place; then it ends, and the flag leaves once the host's go is in.
    add(s, {[](engine::Ctx& ctx, Script& sc) {
                const auto screen = loading_screen(ctx);
                if (!screen || screen->leaving || screen->offset > 500.0f) return sc.frames > sc.step_start + 1200;
                ctx.commands().add([](engine::World& w) { client::loading::begin_loading(w); });
                sc.hold_loading = true;
                return true;
            },
            shot_when("loading-lobby", in_place, nullptr), [](engine::Ctx&, Script& sc) {
                sc.hold_loading = false;
                return true;
            }});
    // The lamps, once the loading screen has slid off them, while the row stands fully in with as
    // many lamps lit in the two frames before this one.
    add(s, {[](engine::Ctx& ctx, Script& sc) {
        const race::Race* r = lobby_race(ctx);
        const auto lit = [](std::int32_t c) { return (c < 2881) + (c < 1921) + (c < 961) + (c <= 0); };
        if (sc.countdowns.size() >= 2 && lit(sc.countdowns.back()) == lit(sc.countdowns[sc.countdowns.size() - 2])) {
            capture(sc, "race-start-lights");
            sc.lights_countdown = sc.countdowns.back();
            sc.tags_shot = sc.tags_last;
            return true;
        }
        if (r && !loading_screen(ctx) && r->countdown >= -480 && r->countdown <= 3360) {
            sc.countdowns.push_back(r->countdown);
            sc.tags_last = tag_places(ctx);
        } else {
            sc.countdowns.clear();
        }
        if (sc.frames > sc.step_start + 3000 || (r && r->countdown < -480)) {
            const auto screen = loading_screen(ctx);
            sc.failures.push_back(fmt::format("the loading screen stayed over the start lights (countdown {}, offset {})",
                                              r ? r->countdown : 0, screen ? screen->offset : 0.0f));
            return true;
        }
        return false;
    }});
    // After the go the lights slide away; the karts drive off and this one stands.
    add(s, {until("the lights to go", [](engine::Ctx& ctx) {
                const race::Race* r = lobby_race(ctx);
                return r && r->countdown <= -960;
            }, 1200),
            frames(45), shot("race-hud"), frames(15), shot("race-hud-2"), frames(15), shot("race-hud-3")});

    // Round and back the way it came, until the sign says so.
    add(s, {[](engine::Ctx& ctx, Script& sc) {
        const race::Race* r = lobby_race(ctx);
        if (!r) return true;
        auto& keyboard = ctx.res_mut<engine::input::Keyboard>();
        const auto& controls = ctx.res<client::config::Config>().controls;
        const std::uint32_t slot = ctx.res<client::drive::RaceSession>().viewed_slot;
        const bool back = (r->karts[slot].driver.actions_flag_set & 0x100u) != 0;
        keyboard.press(controls[client::config::Control::Gas].front());
        if (!back) keyboard.press(controls[client::config::Control::Left].front());
        else keyboard.release(controls[client::config::Control::Left].front());
        const bool shown = client::wrong_way::wrong_way_shown(*r, slot, false);
        if (sc.wrong_way_last) {
            const std::size_t n = std::count_if(sc.shots.begin(), sc.shots.end(),
                                                [](const auto& kv) { return kv.first.rfind("race-wrong-way", 0) == 0; });
            if (auto p = sc.reader->capture()) sc.shots[fmt::format("race-wrong-way-{}", n + 1)] = std::move(*p);
            if (n + 1 >= 4) return true;
        }
        sc.wrong_way_last = shown;
        if (sc.frames > sc.step_start + 1500) {
            sc.failures.push_back("the wrong-way sign never came");
            return true;
        }
        return false;
    }});
    // The autopilot takes the kart round; the debug display and the speedometer come on.
    add(s, {[](engine::Ctx& ctx, Script&) {
        auto& keyboard = ctx.res_mut<engine::input::Keyboard>();
        const auto& controls = ctx.res<client::config::Config>().controls;
        keyboard.release(controls[client::config::Control::Gas].front());
        keyboard.release(controls[client::config::Control::Left].front());
        return true;
    }});
    add(s, command("/autopilot on"));
    add(s, command("/debug hud on"));
    add(s, keys({{SDL_SCANCODE_H, SDLK_h}}));
    add(s, {frames(10), [](engine::Ctx& ctx, Script& sc) {
        if (sc.frames == sc.step_start + 1) sc.held = 0;
        if (sc.held >= 2) {
            capture(sc, "race-debug");
            sc.reserves_shot = sc.reserves_last;
            return true;
        }
        const race::Race* r = lobby_race(ctx);
        std::optional<std::int16_t> reserves;
        if (r) reserves = r->karts.at(ctx.res<client::drive::RaceSession>().viewed_slot).driver.reserves;
        const bool shows = r && ctx.res<client::config::Config>().debug_hud && ctx.res<client::speedometer::ShowSpeedometer>().show;
        sc.held = shows && reserves == sc.reserves_last ? sc.held + 1 : 0;
        sc.reserves_last = reserves;
        if (sc.frames < sc.step_start + 600) return false;
        sc.failures.push_back("gave up waiting for the debug display and the speedometer");
        return true;
    }});
    add(s, command("/debug hud off"));
    // The finish: this player's placing, the finish toasts, held until every racer is in or the
    // race is about to close (15 s after this player's finish), and the time block's row of every
    // lap.
    add(s, {[](engine::Ctx& ctx, Script& sc) {
        sc.hold_toasts = true;
        if (sc.frames == sc.step_start + 1) sc.held = 0;
        const race::Race* r = lobby_race(ctx);
        const auto& lobby = ctx.res<client::lobby::Lobby>();
        if (!r || !lobby.race) {
            sc.failures.push_back("the lobby race closed before its finish was seen");
            return true;
        }
        const auto& session = ctx.res<client::drive::RaceSession>();
        const auto local = session.rollback->local_slot();
        const std::uint32_t viewed = session.viewed_slot;
        if (sc.held >= 2) {
            capture(sc, "race-finish");
            Script::Finish f;
            std::vector<std::pair<std::int16_t, std::size_t>> order;
            for (std::size_t k = 0; k < r->karts.size(); ++k)
                if (finished(r->karts[k])) order.emplace_back(r->karts[k].driver.driver_rank, k);
            std::sort(order.begin(), order.end());
            for (const auto& [rank, k] : order)
                f.toasts.push_back(fmt::format("{} finished {}", slot_name(*lobby.race, k), ordinal(static_cast<std::size_t>(rank) + 1)));
            f.placing = fmt::format("You came in {}", ordinal(static_cast<std::size_t>(r->karts[*local].driver.driver_rank) + 1));
            f.laps = r->records.lap_times.at(viewed);
            const auto& d = r->karts.at(viewed).driver;
            f.counter = fmt::format("{}/{}", std::min<int>(d.lap_index + 1, r->records.laps), r->records.laps);
            f.karts = r->karts.size();
            f.finished = order.size();
            sc.finish = std::move(f);
            sc.hold_toasts = false;
            return true;
        }
        std::size_t done = 0;
        for (const auto& k : r->karts) done += finished(k) ? 1 : 0;
        bool shows = local && finished(r->karts[*local]) && ctx.query<engine::Entity, engine::With<client::lobby::placing::Placing>>().count() == 1;
        if (shows) {
            const auto rank = static_cast<std::size_t>(r->karts[*local].driver.driver_rank);
            const bool late = rank < r->records.finish_frames.size() && r->records.frame > r->records.finish_frames[rank] + 360;
            bool rows = false;
            for (auto [lr] : ctx.query<const client::laps::LapRows>()) rows = lr.rows == r->records.lap_times.at(viewed).size();
            shows = (done == r->karts.size() || late) && rows && finish_toasts(ctx, false) == lobby.race->announced &&
                    lobby.race->announced == done;
        }
        sc.held = shows ? sc.held + 1 : 0;
        if (sc.frames < sc.step_start + 30000) return false;
        sc.failures.push_back(fmt::format("gave up waiting for the finish: {} of {} racers in", done, r->karts.size()));
        return true;
    }});
    return s;
}

// While the finish waits for its picture, two other racers' names stand where karts on the road
// ahead would put them under the time block's label and under the first finish toast: no name
// may cover what the player reads there.
void pin_names(engine::Ctx& ctx) {
    if (!ctx.res<Script>().hold_toasts) return;
    const auto* session = ctx.try_res<client::drive::RaceSession>();
    const auto* target = ctx.try_res<client::pixel::TargetSize>();
    if (session == nullptr || target == nullptr) return;
    // The tag's bottom centre: on the label "Time", and on the toast column's first row (it starts
    // under the placing, 30 % down the window).
    const std::array<glm::vec2, 2> at{glm::vec2{60.0f, 28.0f}, glm::vec2{target->window_width / 2.0f - 40.0f, target->window_height * 0.3f + 70.0f}};
    std::size_t pinned = 0;
    for (auto [tag, node, transform, vis] : ctx.query<const client::names::OverheadName, engine::Mut<engine::ui::Node>,
                                                      engine::Mut<engine::ui::UiTransform>, engine::Mut<engine::Visibility>>()) {
        if (tag.slot == session->viewed_slot || pinned == at.size()) continue;
        node.write().left = engine::ui::px(at[pinned].x);
        node.write().top = engine::ui::px(at[pinned].y);
        transform.write().scale = glm::vec2(1.0f);
        transform.write().translate_y = engine::ui::percent(-100.0f);
        vis.set_if_neq(engine::Visibility::Inherited);
        ++pinned;
    }
}

void run_script(engine::Ctx& ctx) {
    Script& s = ctx.res_mut<Script>();
    ++s.frames;
    if (support::e2e::ending(s.frames, s.quit_at)) return;
    if (s.hold_loading)
        if (auto* l = ctx.try_res_mut<client::loading::Loading>()) l->frames = 0;
    if (s.hold_toasts) finish_toasts(ctx, true);
    if (!s.reader) {
        s.reader = std::make_shared<support::e2e::WindowReader>("brumak");
        // The pointer to a corner, off every panel, so that hovering selects no row.
        SDL_Event m{};
        m.type = SDL_MOUSEMOTION;
        m.motion.x = 1;
        m.motion.y = 1;
        SDL_PushEvent(&m);
    }
    while (s.next < s.steps.size()) {
        if (!s.steps[s.next](ctx, s)) return;
        if (std::getenv("BRUMAK_E2E_SCREENS_TRACE")) fmt::print(stderr, "step {} done at frame {}, {:.1f} s\n", s.next, s.frames,
                       std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
        ++s.next;
        s.step_start = s.frames;
        return;  // the next step begins in the next frame
    }
    s.quit_at = s.frames + 3;
}

// ---- Looking at the pictures. ----

struct Rgb {
    int r = 0, g = 0, b = 0;
    int max() const { return std::max({r, g, b}); }
    int min() const { return std::min({r, g, b}); }
};

Rgb at(const Picture& p, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * p.width + x) * 3;
    return {p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]};
}

int distance(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

struct Rect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 past the end
    int width() const { return x1 - x0; }
    int height() const { return y1 - y0; }
};

std::string str(const Rect& r) { return fmt::format("({}, {})-({}, {})", r.x0, r.y0, r.x1, r.y1); }

Rect whole(const Picture& p) { return {0, 0, static_cast<int>(p.width), static_cast<int>(p.height)}; }

Rect clip(const Picture& p, Rect r) {
    r.x0 = std::clamp(r.x0, 0, static_cast<int>(p.width));
    r.x1 = std::clamp(r.x1, r.x0, static_cast<int>(p.width));
    r.y0 = std::clamp(r.y0, 0, static_cast<int>(p.height));
    r.y1 = std::clamp(r.y1, r.y0, static_cast<int>(p.height));
    return r;
}

// The pixels of `area` for which `is` holds: how many, and their bounding box.
struct Ink {
    std::size_t count = 0;
    Rect box{1 << 20, 1 << 20, -1, -1};
    bool any() const { return count > 0; }
};

template <class F>
Ink ink(const Picture& p, Rect area, F&& is) {
    Ink out;
    area = clip(p, area);
    for (int y = area.y0; y < area.y1; ++y)
        for (int x = area.x0; x < area.x1; ++x)
            if (is(x, y)) {
                ++out.count;
                out.box.x0 = std::min(out.box.x0, x);
                out.box.y0 = std::min(out.box.y0, y);
                out.box.x1 = std::max(out.box.x1, x + 1);
                out.box.y1 = std::max(out.box.y1, y + 1);
            }
    return out;
}

// What moves by itself between two pictures of the same still view (smoke, the turning fruit), a
// little widened: no ink is looked for there.
struct Mask {
    std::uint32_t width = 0;
    std::vector<bool> moving;
    bool at(int x, int y) const { return moving[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)]; }
};

Mask moving(const Picture& a, const Picture& b, int widen = 12) {
    Mask m{a.width, std::vector<bool>(std::size_t{a.width} * a.height, false)};
    const int w = static_cast<int>(a.width), h = static_cast<int>(a.height);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (distance(at(a, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)),
                         at(b, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y))) <= 24)
                continue;
            for (int yy = std::max(0, y - widen); yy < std::min(h, y + widen + 1); ++yy)
                for (int xx = std::max(0, x - widen); xx < std::min(w, x + widen + 1); ++xx)
                    m.moving[static_cast<std::size_t>(yy) * a.width + static_cast<std::size_t>(xx)] = true;
        }
    return m;
}

Rgb at(const Picture& p, int x, int y) { return at(p, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)); }

// Text ink of the game's font: the orange-to-red rows and the white-to-grey selected row.
bool warm_ink(Rgb c) { return c.r >= 150 && c.r >= c.b + 80; }
bool pale_ink(Rgb c) { return c.min() >= 150 && c.max() - c.min() <= 40; }

// Inside the pause panel, whose background lets a quarter of the view through, nothing but text
// is that bright. Outside it the view has pale greys of its own and may have moved since the
// picture before, so only the orange rows, clearly changed, count there.
bool text_ink(Rgb c, Rgb before, bool in_panel) {
    if (in_panel) return warm_ink(c) || pale_ink(c);
    return distance(c, before) >= 40 && warm_ink(c);
}

// The pause panel's border: sRGB (0.5, 0.85, 0.85), or half of it where a border line falls
// between two pixels.
bool border_ink(Rgb c) { return c.g >= 100 && c.g >= c.r + 35 && c.b >= c.r + 35 && std::abs(c.g - c.b) <= 45; }

// The border's box: the outermost columns and rows that hold long runs of the border's colour.
std::optional<Rect> border_box(const Picture& p) {
    std::vector<int> cols(p.width, 0), rows(p.height, 0);
    for (std::uint32_t y = 0; y < p.height; ++y)
        for (std::uint32_t x = 0; x < p.width; ++x)
            if (border_ink(at(p, x, y))) {
                ++cols[x];
                ++rows[y];
            }
    const int cmax = *std::max_element(cols.begin(), cols.end()), rmax = *std::max_element(rows.begin(), rows.end());
    if (cmax < 20 || rmax < 20) return std::nullopt;
    Rect r;
    r.x0 = static_cast<int>(std::find_if(cols.begin(), cols.end(), [&](int n) { return n >= cmax / 2; }) - cols.begin());
    r.x1 = static_cast<int>(cols.rend() - std::find_if(cols.rbegin(), cols.rend(), [&](int n) { return n >= cmax / 2; }));
    r.y0 = static_cast<int>(std::find_if(rows.begin(), rows.end(), [&](int n) { return n >= rmax / 2; }) - rows.begin());
    r.y1 = static_cast<int>(rows.rend() - std::find_if(rows.rbegin(), rows.rend(), [&](int n) { return n >= rmax / 2; }));
    return r;
}

struct Scale {
    int x = 1, y = 1;
};

// The text scale of a window this high: whole steps of 240 lines, the width two thirds of that.
Scale scale_of(const Picture& p) {
    const int y = std::max(1, static_cast<int>(p.height) / 240);
    const int x = std::max(1, (2 * y + 1) / 3);
    return {x, y};
}

// The panel of a pause page stands in the middle of the window and every row's text lies inside
// its border and padding, the title at its top, the rows one under the other. Returns the
// border's box.
std::optional<Rect> check_panel(const std::string& name, const Picture& before, const Mask& still, const Picture& p,
                                std::size_t min_rows, bool centred_rows) {
    SCOPED_TRACE(name);
    const Scale s = scale_of(p);
    const auto found = border_box(p);
    EXPECT_TRUE(found) << "no panel border";
    if (!found) return std::nullopt;
    const Rect b = *found;
    EXPECT_NEAR((b.x0 + b.x1) / 2.0, p.width / 2.0, 3.0) << str(b);
    EXPECT_NEAR((b.y0 + b.y1) / 2.0, p.height / 2.0, 3.0) << str(b);
    // The minimap's corner (right 24, bottom 135) is left out: its dots blink.
    const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
    const auto minimap = [&](int x, int y) { return x >= w - 24 - 160 && y >= h - 135 - 220 && y < h - 135; };
    const Rect inside{b.x0 + s.x, b.y0 + s.y, b.x1 - s.x, b.y1 - s.y};
    const auto is_text = [&](int x, int y) {
        const bool in_panel = x >= inside.x0 && x < inside.x1 && y >= inside.y0 && y < inside.y1;
        if (!in_panel && (still.at(x, y) || minimap(x, y))) return false;
        return text_ink(at(p, x, y), at(before, x, y), in_panel);
    };
    // The text in the panel's band across the whole window lies inside the border.
    const Ink text = ink(p, {0, b.y0, static_cast<int>(p.width), b.y1}, is_text);
    EXPECT_GT(text.count, 100u * min_rows) << "no rows to read";
    if (!text.any()) return b;
    // Inside the border (1 sx) and the padding (12 sx) on either side, a pixel or two of slack.
    EXPECT_GE(text.box.x0, b.x0 + 13 * s.x - 2) << "text " << str(text.box) << " runs out of the panel " << str(b);
    EXPECT_LE(text.box.x1, b.x1 - 13 * s.x + 2) << "text " << str(text.box) << " runs out of the panel " << str(b);
    // The title at the top, under 6 sy of padding.
    EXPECT_LE(text.box.y0 - b.y0, 7 * s.y + 12) << "nothing at the top of the panel " << str(b);
    // The rows stand one under the other: bands of lines holding text, inside the panel (whatever
    // ran out of it has been found above), where what moved in the view can neither hide a row
    // nor join two.
    std::vector<Rect> bands;
    bool in_band = false;
    for (int y = inside.y0; y < inside.y1; ++y) {
        const Ink line = ink(p, {inside.x0, y, inside.x1, y + 1}, is_text);
        const bool lit = line.count >= 2;
        if (lit && !in_band) bands.push_back(line.box);
        if (lit) {
            bands.back().x0 = std::min(bands.back().x0, line.box.x0);
            bands.back().x1 = std::max(bands.back().x1, line.box.x1);
            bands.back().y1 = y + 1;
        }
        in_band = lit;
    }
    EXPECT_GE(bands.size(), min_rows + 1) << "the title and " << min_rows << " rows, one under the other";
    // The title, and every row of a page whose rows span both columns, stands in the middle.
    for (std::size_t i = 0; i < bands.size(); ++i) {
        if (i > 0 && !centred_rows) break;
        EXPECT_NEAR((bands[i].x0 + bands[i].x1) / 2.0, (b.x0 + b.x1) / 2.0, 5.0) << "off the middle: " << str(bands[i]);
    }
    return b;
}

// The About page's title lines (sRGB (1.0, 0.72, 0.3) when not selected) are 82 characters each
// in the monospace font at 5 sy: the marker flush left, the licence tag flush right.
void check_about(const Picture& before, const Mask& still, const Picture& p) {
    const auto panel = check_panel("pause-about", before, still, p, 2, false);
    if (!panel) return;
    const Scale s = scale_of(p);
    const Rect inside{panel->x0 + 2 * s.x, panel->y0 + 20 * s.y, panel->x1 - 2 * s.x, panel->y1 - 2 * s.y};
    // Nothing of the view behind the panel is that bright through its background.
    const Ink title_lines = ink(p, inside, [&](int x, int y) {
        const Rgb c = at(p, x, y);
        if (c.r < 120) return false;
        const double g = static_cast<double>(c.g) / c.r, bl = static_cast<double>(c.b) / c.r;
        return g > 0.6 && g < 0.82 && bl > 0.15 && bl < 0.45;
    });
    ASSERT_GT(title_lines.count, 200u) << "no licence title lines";
    // The font at 15 px advances about 9 px: 82 characters are some 730 px from the first ink to
    // the last; at the very least 78 characters of 8.4 px.
    EXPECT_GE(title_lines.box.width(), 78 * 0.56 * 5 * s.y) << "the licence lines are cut: " << str(title_lines.box);
}

// A flag of white and grey squares covers the window: in every quarter nearly every pixel is
// grey, and the picture is another one than the race's. The console's corner at the bottom left
// is drawn above every screen, so its recent log lines are left out.
bool covers(const Picture& before, const Picture& p, std::string* why) {
    const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
    const auto console = [&](int x, int y) { return x < w * 45 / 100 && y >= h * 55 / 100; };
    for (const Rect q : {Rect{0, 0, w / 2, h / 2}, Rect{w / 2, 0, w, h / 2}, Rect{0, h / 2, w / 2, h}, Rect{w / 2, h / 2, w, h}}) {
        const std::size_t n = ink(p, q, [&](int x, int y) { return !console(x, y); }).count;
        const Ink grey = ink(p, q, [&](int x, int y) {
            const Rgb c = at(p, x, y);
            return !console(x, y) && c.max() - c.min() <= 16 && c.max() >= 60;
        });
        if (grey.count < n * 85 / 100) {
            *why = fmt::format("quarter {} is {} % grey", str(q), 100 * grey.count / n);
            return false;
        }
    }
    const Ink changed = ink(p, whole(p), [&](int x, int y) { return distance(at(p, x, y), at(before, x, y)) > 24; });
    if (changed.count < static_cast<std::size_t>(w) * static_cast<std::size_t>(h) / 2) {
        *why = fmt::format("only {} pixels differ from the race", changed.count);
        return false;
    }
    return true;
}

// "LOADING..." in the game's big font sweeps across the flag 12 console lines above the middle:
// coloured ink (the flag is grey) in that band.
bool letters(const Picture& p) {
    const Scale s = scale_of(p);
    const int top = static_cast<int>(p.height) / 2 - 12 * s.y;
    const Ink coloured = ink(p, {0, top - 4 * s.y, static_cast<int>(p.width), top + 24 * s.y}, [&](int x, int y) {
        const Rgb c = at(p, x, y);
        return c.max() - c.min() >= 60;
    });
    return coloured.count > 40;
}

void check_loading(const std::string& prefix, const Picture& before, const std::map<std::string, Picture>& shots) {
    std::size_t taken = 0, covered = 0, lettered = 0;
    std::string why;
    for (const auto& [name, p] : shots) {
        if (name.rfind(prefix, 0) != 0) continue;
        ++taken;
        std::string w;
        if (covers(before, p, &w)) {
            ++covered;
            lettered += letters(p) ? 1 : 0;
        } else {
            why += name + ": " + w + "; ";
        }
    }
    EXPECT_GT(taken, 0u) << prefix;
    EXPECT_EQ(covered, taken) << prefix << ": the flag does not cover the window: " << why;
    EXPECT_GT(lettered, 0u) << prefix << ": no letters on the flag";
}

// Pixels of `area` unlike the picture `before` at the same place.
std::size_t changed(const Picture& before, const Picture& p, Rect area, int by = 40) {
    return ink(p, area, [&](int x, int y) { return distance(at(p, x, y), at(before, x, y)) > by; }).count;
}

// The pixels of `area` unlike its surroundings: the colours that fill at least a tenth of a band
// `margin` wide around the area are its background.
Ink unlike_around(const Picture& p, Rect area, int margin = 12) {
    area = clip(p, area);
    const Rect outer = clip(p, {area.x0 - margin, area.y0 - margin, area.x1 + margin, area.y1 + margin});
    std::map<std::uint32_t, std::size_t> counts;
    std::size_t n = 0;
    for (int y = outer.y0; y < outer.y1; ++y)
        for (int x = outer.x0; x < outer.x1; ++x) {
            if (x >= area.x0 && x < area.x1 && y >= area.y0 && y < area.y1) continue;
            const Rgb c = at(p, x, y);
            ++counts[static_cast<std::uint32_t>(c.r / 16) << 8 | static_cast<std::uint32_t>(c.g / 16) << 4 |
                     static_cast<std::uint32_t>(c.b / 16)];
            ++n;
        }
    std::vector<Rgb> background;
    for (const auto& [k, count] : counts)
        if (count * 10 >= n)
            background.push_back({static_cast<int>((k >> 8) * 16 + 8), static_cast<int>(((k >> 4) & 15) * 16 + 8),
                                  static_cast<int>((k & 15) * 16 + 8)});
    return ink(p, area, [&](int x, int y) {
        const Rgb c = at(p, x, y);
        return std::all_of(background.begin(), background.end(), [&](Rgb b) { return distance(c, b) > 32; });
    });
}

// The roster in the top left corner between races, in the panel's own 2 x 3 scale: the title at
// (40, 42), the first row's 86 x 75 portrait at (40, 72) with the "H" badge in its top right
// corner and the player's own name in yellow on one line centred under it, then the bot lines.
void check_roster(const Picture& before, const Picture& p) {
    SCOPED_TRACE("lobby-roster");
    EXPECT_GT(unlike_around(p, {40, 42, 40 + 17 * 16, 42 + 24}).count, 150u) << "no title";
    const Rect portrait{40, 72, 126, 147};
    EXPECT_GT(unlike_around(p, portrait).count, 86u * 75 / 5) << "no portrait";
    // The badge: "H" in light yellow on a dark box with 2 px of padding, the box's right edge on
    // the portrait's.
    const auto badge_at = [&](Rect corner) {
        const Ink dark = ink(p, corner, [&](int x, int y) { return at(p, x, y).max() <= 48; });
        const Ink yellow = ink(p, corner, [&](int x, int y) {
            const Rgb c = at(p, x, y);
            return c.r >= 200 && c.g >= 150 && c.b <= 170;
        });
        return dark.count >= 30 && yellow.count >= 10;
    };
    EXPECT_TRUE(badge_at({126 - 26, 72, 126, 72 + 36})) << "no badge in the portrait's top right corner";
    EXPECT_FALSE(badge_at({40, 72, 40 + 26, 72 + 36})) << "a badge in the portrait's top left corner";
    // The own name: sRGB (1.0, 0.9, 0.2), 16 px text on one line whose box ends 6 px below the
    // portrait, centred under it.
    const Ink name = ink(p, {0, 92, 200, 147 + 6 + 4}, [&](int x, int y) {
        const Rgb c = at(p, x, y);
        return c.r >= 170 && c.g >= 0.75 * c.r && c.b <= 0.45 * c.r && distance(c, at(before, x, y)) > 40;
    });
    EXPECT_GT(name.count, 60u) << "no yellow name";
    EXPECT_LE(name.box.height(), 18) << "the name breaks over lines: " << str(name.box);
    EXPECT_GE(name.box.width(), 4 * 9) << "the name is cut: " << str(name.box);
    EXPECT_NEAR((name.box.x0 + name.box.x1) / 2.0, 83.0, 12.0) << str(name.box);
    EXPECT_GE(name.box.y1, 147 - 2) << str(name.box);
    // "+3 bots" and "medium, retail" under the row, 3 (28 + 24) below the root and 36 px further.
    EXPECT_GT(unlike_around(p, {40, 192, 40 + 7 * 16, 192 + 24}).count, 100u) << "no \"+3 bots\"";
    EXPECT_GT(unlike_around(p, {40, 228, 40 + 14 * 16, 228 + 24}).count, 150u) << "no bot level and kind";
}

// The start lights: a row of four 96 x 96 lamps centred at the top, 3 (40 - 72 (1 - t)) px down
// as it slides, t from the countdown; as many lit as the countdown says (three red, then the
// green one). Lit red lamps look alike and unlike dark ones, the green one unlike the red, and all
// differ from the view once the row has gone.
void check_lights(const Picture& lit, const Picture& gone, std::int32_t c) {
    SCOPED_TRACE(fmt::format("race-start-lights at countdown {}", c));
    const double t = std::clamp(std::min((3840.0 - c) / 480.0, (c + 960.0) / 480.0), 0.0, 1.0);
    const int top = static_cast<int>(std::lround(3 * (40 - 72 * (1 - t))));
    const int lit_lamps = (c < 2881) + (c < 1921) + (c < 961) + (c <= 0);
    const int mid = static_cast<int>(lit.width) / 2;
    // The picture's countdown was a step's part behind the one the row was placed by.
    const auto lamp = [&](int i) { return Rect{mid - 192 + 96 * i, top - 16, mid - 192 + 96 * (i + 1), top + 96 + 16}; };
    for (int i = 0; i < 4; ++i)
        EXPECT_GT(changed(gone, lit, lamp(i)), 96u * 96 / 6) << "lamp " << i << " at " << str(lamp(i)) << " is not to be seen";
    const auto unlike = [&](int a, int b) {
        std::size_t n = 0;
        for (int y = std::max(0, top); y < top + 96; ++y)
            for (int x = 0; x < 96; ++x)
                n += distance(at(lit, mid - 192 + 96 * a + x, y), at(lit, mid - 192 + 96 * b + x, y)) > 40 ? 1 : 0;
        return n;
    };
    for (int i = 1; i < 3; ++i) {
        if ((i < lit_lamps) == (0 < lit_lamps)) EXPECT_LT(unlike(0, i), 96u * 96 / 20) << "red lamps 0 and " << i << " look unalike";
        else EXPECT_GT(unlike(0, i), 96u * 96 / 20) << "a lit and a dark red lamp look alike: 0 and " << i;
    }
    if (lit_lamps > 0) {
        EXPECT_GT(unlike(0, 3), 96u * 96 / 20) << "the green lamp looks like a lit red one";
    }
}

void expect_ink(const Picture& p, const std::string& what, Rect area, std::size_t at_least) {
    const Ink i = unlike_around(p, area);
    EXPECT_GE(i.count, at_least) << what << " is not in " << str(area);
}

// The race's HUD in its 2 x 3 pixels: the time at the top left, the lap at the top right, the
// fruit counter right of the top centre, the place at the bottom left, the standings board down
// the left edge and the minimap at the bottom right.
void check_hud(const Picture& p, const std::vector<const Picture*>& all) {
    SCOPED_TRACE("race-hud");
    const int w = static_cast<int>(p.width), h = static_cast<int>(p.height), mid = w / 2;
    expect_ink(p, "the time", {20, 9, 20 + 200, 9 + 100}, 300);
    expect_ink(p, "the lap", {w - 40 - 160, 9, w - 40, 9 + 90}, 300);
    expect_ink(p, "the fruit count", {mid + 160, 24, mid + 260, 84}, 100);
    expect_ink(p, "the place", {16, h - 12 - 150, 16 + 300, h - 12}, 600);
    // The board: a portrait in each of the first four slots, 81 px apart from 171 down, each with
    // its racer's name under it; the place numbers 1 to 4 over the portraits' right parts. A
    // portrait that just gained a place slides and jumps aside for 0.4 s, so one of the pictures
    // shows the board at rest.
    const auto board = [&](const Picture& q) {
        for (int k = 0; k < 4; ++k) {
            const int top = 3 * (57 + 27 * k);
            if (unlike_around(q, {40, top, 126, top + 75}).count < 86u * 75 / 4) return false;
            if (unlike_around(q, {20, top + 75 - 12, 146, top + 75 + 6}).count < 60) return false;
            if (unlike_around(q, {104, 3 * (56 + 27 * k), 104 + 24, 3 * (56 + 27 * k) + 30}).count < 30) return false;
        }
        return true;
    };
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [&](const Picture* q) { return board(*q); }))
        << "no standings board with a portrait, a name and a place number in each of four slots";
    // The minimap in the bottom right corner: right 24, bottom 135.
    expect_ink(p, "the minimap", {w - 24 - 300, h - 135 - 240, w - 24, h - 135}, 600);
}

// The other racers' names in light green, each on one line centred over its kart's top, its ink
// ending at most a line above the point 4 px over it; a name's box reaches halfway to the next.
void check_names(const Picture& p, const std::vector<TagPlace>& tags) {
    SCOPED_TRACE("overhead names in race-start-lights");
    EXPECT_GE(tags.size(), 2u) << "fewer than two other karts ahead of the camera on the grid";
    for (const TagPlace& t : tags) {
        const int x = static_cast<int>(std::lround(t.at.x)), y = static_cast<int>(std::lround(t.at.y)) - 4;
        int left = x - 150, right = x + 150;
        for (const TagPlace& o : tags) {
            if (o.slot == t.slot || std::abs(o.at.y - t.at.y) > 60.0f) continue;
            const int mid = static_cast<int>(std::lround((o.at.x + t.at.x) / 2.0f));
            if (o.at.x < t.at.x) left = std::max(left, mid);
            else right = std::min(right, mid);
        }
        const Ink green = ink(p, {left, y - 45, right, y + 3}, [&](int px, int py) {
            const Rgb c = at(p, px, py);
            return c.g >= 170 && c.g >= c.r + 60 && c.g >= c.b + 80;
        });
        SCOPED_TRACE(fmt::format("slot {} at ({}, {})", t.slot, x, y));
        EXPECT_GT(green.count, 20u) << "no name over the kart";
        if (!green.any()) continue;
        EXPECT_NEAR((green.box.x0 + green.box.x1) / 2.0, x, 8.0) << "not centred over the kart: " << str(green.box);
        EXPECT_LE(green.box.y1, y + 2) << str(green.box);
        EXPECT_GE(green.box.y1, y - 16) << str(green.box);
        EXPECT_LE(green.box.height(), 24) << "the name breaks over lines: " << str(green.box);
    }
}

// The homing tracker over the viewed kart, in the tracker's units of a 512 x 216 screen: the
// red framed picture within 32 units either side of the kart's point and 60 to 30 units above it,
// and the two yellow arrowheads 42 units above it, 16 units long, their tips `gap` units either
// side, pointing at it, their backs 16 units further out. Only what changed since the picture
// before the missile counts: the kart's own stripes are red and yellow too.
void check_tracker(const Picture& before, const Picture& p, const TrackerPlace& t) {
    SCOPED_TRACE(fmt::format("race-tracker at ({}, {}), gap {}", t.at.x, t.at.y, t.gap));
    const double ux = p.width / 512.0, uy = p.height / 216.0;
    const auto x_at = [&](double units) { return static_cast<int>(std::lround(t.at.x + units * ux)); };
    const auto y_at = [&](double units) { return static_cast<int>(std::lround(t.at.y + units * uy)); };
    const Ink red = ink(p, {x_at(-32) - 3, y_at(-60) - 3, x_at(32) + 3, y_at(-30) + 3}, [&](int x, int y) {
        const Rgb c = at(p, x, y);
        return c.r >= 120 && c.g * 2 <= c.r && c.b * 2 <= c.r && distance(c, at(before, x, y)) > 60;
    });
    EXPECT_GT(red.count, 300u) << "no red frame over the kart";
    if (red.any()) {
        EXPECT_NEAR((red.box.x0 + red.box.x1) / 2.0, t.at.x, 3 * ux) << "not over the kart: " << str(red.box);
        EXPECT_NEAR((red.box.y0 + red.box.y1) / 2.0, y_at(-45), 6 * uy) << "not above the kart: " << str(red.box);
    }
    // Shades from dark yellow to yellow, whitening towards the tip.
    const auto yellow = [&](int x, int y) {
        const Rgb c = at(p, x, y);
        return c.r >= 100 && c.g * 10 >= c.r * 6 && c.g * 20 <= c.r * 21 && c.b + 40 <= c.r &&
               distance(c, at(before, x, y)) > 40;
    };
    // Their backs, away from the kart's smoke, which the kart's colours tint.
    const double g = t.gap;
    const Ink left = ink(p, {x_at(-g - 24), y_at(-50), x_at(-g - 8), y_at(-34)}, yellow);
    const Ink right = ink(p, {x_at(g + 8), y_at(-50), x_at(g + 24), y_at(-34)}, yellow);
    EXPECT_GT(left.count, 60u) << "no left arrowhead";
    EXPECT_GT(right.count, 60u) << "no right arrowhead";
    if (left.any()) {
        EXPECT_NEAR(left.box.x0, x_at(-g - 16), ux + 3) << "the left arrowhead's back: " << str(left.box);
    }
    if (right.any()) {
        EXPECT_NEAR(right.box.x1, x_at(g + 16), ux + 3) << "the right arrowhead's back: " << str(right.box);
    }
}

// "WRONG WAY!" in the big font at 2 x 3, centred, its top 90 px above the middle.
void check_wrong_way(const std::map<std::string, Picture>& shots) {
    std::size_t taken = 0, seen = 0;
    for (const auto& [name, p] : shots) {
        if (name.rfind("race-wrong-way", 0) != 0) continue;
        ++taken;
        const int w = static_cast<int>(p.width), top = static_cast<int>(p.height) / 2 - 90;
        const Ink sign = unlike_around(p, {w / 2 - 300, top, w / 2 + 300, top + 60});
        if (sign.count > 800 && std::abs((sign.box.x0 + sign.box.x1) / 2 - w / 2) <= 24 && sign.box.width() >= 200) ++seen;
    }
    EXPECT_GT(taken, 0u);
    EXPECT_GT(seen, 0u) << "no \"WRONG WAY!\" across the middle in " << taken << " pictures";
}

// The console offering a track: above its suggestions, on the input row's left edge, a black
// panel with 8 px of padding around the track's 338 x 142 picture. Rows of the picture are the
// rows whose ink runs from the padding's inner edge on the left to that on the right.
void check_track_panel(const Picture& p) {
    SCOPED_TRACE("console-track-panel");
    const int h = static_cast<int>(p.height);
    const auto black = [&](int x, int y) { return at(p, x, y).max() <= 8; };
    // The input row: black from its left edge, some 20 px above the window's bottom.
    int left = -1;
    for (int x = 0; x < 200 && left < 0; ++x)
        if (black(x, h - 60) && black(x + 1, h - 60) && black(x + 2, h - 60)) left = x;
    ASSERT_GE(left, 0) << "no command line";
    // A row of the picture: black padding on the left, ink from the padding's inner edge (8 px
    // in, a pixel either way) to 338 px further, then black padding again.
    std::size_t rows = 0;
    Rect box{0, h, 0, 0};
    int first = 0;
    for (int y = 0; y < h - 60; ++y) {
        if (!black(left + 3, y)) continue;
        int start = left + 4;
        while (start < left + 12 && black(start, y)) ++start;
        if (start < left + 7 || start > left + 10) continue;
        int end = start + 342;
        while (end > start && black(end - 1, y)) --end;
        if (end < start + 334 || !black(start + 338 + 4, y)) continue;
        if (rows++ == 0) first = start;
        box.y0 = std::min(box.y0, y);
        box.y1 = std::max(box.y1, y + 1);
    }
    EXPECT_GE(rows, 130u) << "no track picture 338 px wide in a black panel above the suggestions";
    if (rows == 0) return;
    EXPECT_LE(box.height(), 142 + 4) << str(box);
    const Rect picture{first, box.y0, first + 338, box.y0 + 142};
    EXPECT_GT(ink(p, picture, [&](int x, int y) { return !black(x, y); }).count, 338u * 142 / 2) << str(picture);
    // Its top padding is black, and the suggestions begin below it.
    EXPECT_TRUE(black(first + 169, box.y0 - 4)) << str(box);
    EXPECT_TRUE(black(first + 169, box.y1 + 4)) << str(box);
}

// ---- Reading the texts. ----

namespace st = screen_text;

// The program's own bitmap fonts.
struct Glyphs {
    const render::font::FontAtlas& big;
    const render::font::FontAtlas& small;
};

using Tint = client::font::Rgb;

st::Template zkr(const Glyphs& g, client::font::FontKind kind, std::string_view text, float sx, float sy, Tint top, Tint bottom) {
    return st::bitmap_text(kind == client::font::FontKind::Big ? g.big : g.small, text, sx, sy, top, bottom);
}

st::Box box(Rect r) { return {r.x0, r.y0, r.x1, r.y1}; }

// Every text reads, and no two meet.
void expect_read(const std::string& picture, const std::vector<st::Reading>& texts) {
    if (std::getenv("BRUMAK_E2E_SCREENS_TRACE"))
        for (const st::Reading& r : texts)
            fmt::print(stderr, "{}: \"{}\" {} at {}{}\n", picture, r.text, r.read ? "reads" : "does not read", st::str(r.ink), r.why.empty() ? "" : ": " + r.why);
    for (const st::Reading& r : texts)
        EXPECT_TRUE(r.read) << picture << ": \"" << r.text << "\" does not read: " << r.why;
    for (const std::string& m : st::overlaps(texts)) ADD_FAILURE() << picture << ": " << m;
}

// The first of the looks that reads in the area: a row is drawn in one look when selected and
// in another when not.
st::Reading read_any(const Picture& p, const std::vector<st::Template>& looks, st::Box area) {
    st::Reading first;
    for (std::size_t i = 0; i < looks.size(); ++i) {
        st::Reading r = st::find(p, looks[i], area);
        if (r.read) return r;
        if (i == 0) first = std::move(r);
    }
    return first;
}

// A pause page: its title in the big font and its rows' labels in the small one, in gold or, the
// selected one, in white, all inside the panel.
void read_panel(const std::string& name, const Picture& p, const Glyphs& g, const std::string& title,
                const std::vector<std::string>& rows) {
    using client::font::FontKind;
    const auto b = border_box(p);
    if (!b) return;  // the panel's check has said so
    const Scale s = scale_of(p);
    const auto sx = static_cast<float>(s.x), sy = static_cast<float>(s.y);
    const st::Box area = box(*b);
    std::vector<st::Reading> texts{st::find(p, zkr(g, FontKind::Big, title, sx, sy, client::hud::ORANGE_TOP, client::hud::ORANGE_BOTTOM), area)};
    // Each row under the one before: "Hop" must not be read off "Hop 2".
    int below = texts.back().read ? texts.back().ink.y1 : area.y0;
    for (const std::string& row : rows) {
        texts.push_back(read_any(p, {zkr(g, FontKind::Small, row, sx, sy, client::hud::ORANGE_TOP, client::hud::ORANGE_BOTTOM),
                                     zkr(g, FontKind::Small, row, sx, sy, client::hud::WHITE_TOP, client::hud::WHITE_BOTTOM)},
                                 {area.x0, below, area.x1, area.y1}));
        if (texts.back().read) below = texts.back().ink.y1;
    }
    expect_read(name, texts);
}

std::size_t char_count(std::string_view text) {
    const auto wide = util::decode_utf8(text);
    return wide ? wide->size() : text.size();
}

// The rows of the licence list's window, as a player reads them: a section's title line of 82
// characters, "+ " or "- ", the name and the licence tag whole and flush right; a body line two
// spaces in, as the notice has it.
struct AboutRow {
    std::string text;
    bool header = false;
};

std::vector<AboutRow> about_rows(const Script::AboutState& a) {
    std::vector<AboutRow> all;
    const auto& notices = client::notices::list();
    for (std::size_t i = 0; i < notices.size(); ++i) {
        const auto& n = notices[i];
        const bool open = a.open.contains(i);
        std::string title = (open ? "- " : "+ ") + n.name;
        const std::size_t used = char_count(title) + 2 + char_count(n.licence);
        title.append(used < 82 ? 82 - used : 0, ' ');
        all.push_back({title + "  " + n.licence, true});
        if (!open) continue;
        std::string_view body = n.text;
        while (true) {
            const std::size_t feed = body.find('\n');
            std::string line;
            for (char c : body.substr(0, feed)) line += c == '\t' ? std::string("    ") : std::string(1, c);
            while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
            all.push_back({"  " + line, false});
            if (feed == std::string_view::npos) break;
            body.remove_prefix(feed + 1);
        }
    }
    std::vector<AboutRow> out;
    for (std::size_t k = a.top; k < std::min(all.size(), a.top + a.rows); ++k) out.push_back(all[k]);
    return out;
}

// The About page: its title, the version line and every row of the list's window, each in its
// colour (the header lines amber, the bodies grey, the selected line white), one under the other.
void read_about(const std::string& name, const Picture& p, const Glyphs& g, const Script::AboutState& a) {
    SCOPED_TRACE(name);
    const auto b = border_box(p);
    ASSERT_TRUE(b) << "no panel";
    const Scale s = scale_of(p);
    const st::Box panel = box(*b);
    const float size = 5.0f * static_cast<float>(s.y), pitch = 1.2f * size;
    std::vector<st::Reading> texts{
        st::find(p, zkr(g, client::font::FontKind::Big, "About", static_cast<float>(s.x), static_cast<float>(s.y),
                        client::hud::ORANGE_TOP, client::hud::ORANGE_BOTTOM), panel)};
    const std::string version = client::version::SOURCE.empty()
                                    ? fmt::format("brumak {}, GPL-3.0", client::version::VERSION)
                                    : fmt::format("brumak {}, GPL-3.0, source {}", client::version::VERSION, client::version::SOURCE);
    texts.push_back(st::find(p, st::engine_text(version, size, {204, 204, 204}), panel));
    const auto rows = about_rows(a);
    std::optional<std::pair<int, int>> column;  // where row 0's text box stands
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].text.find_first_not_of(' ') == std::string::npos) continue;
        const bool selected = a.top + i == a.selected;
        const st::Rgb colour = selected ? st::Rgb{255, 255, 255} : rows[i].header ? st::Rgb{255, 184, 77} : st::Rgb{204, 204, 204};
        const st::Template t = st::engine_text(rows[i].text, size, colour);
        const int dy = static_cast<int>(std::lround(pitch * static_cast<float>(i)));
        const st::Box area = column ? st::Box{column->first - 3, column->second + dy - 3, column->first + t.w + 3, column->second + dy + t.h + 3}
                                    : panel;
        st::Reading r = st::find(p, t, area);
        if (!column && r.read) column = std::pair{r.x, r.y - dy};
        texts.push_back(std::move(r));
    }
    expect_read(name, texts);
}

std::string time_text(std::int32_t t) {
    if (t < 1) t = 0;
    return fmt::format("{}:{:02}:{:02}", t / 60000, (t / 1000) % 60, (t % 1000) / 10);
}

// The finish of the lobby race: the placing, every finish toast in the column under the top, the
// time block (the label, the total and a row of label and time for every lap) at the top left,
// the lap counter at the top right and the standings board's place numbers down the left edge.
void read_finish(const Picture& p, const Glyphs& g, const Script::Finish& f) {
    using client::font::FontKind;
    using namespace client::hud;
    const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
    std::vector<st::Reading> texts;
    // The other racers' names float over the race: none may stand over a text the player reads,
    // neither green on a glyph of it (none of these texts is green) nor a name's own light green
    // anywhere on a toast's panel (what stands under the panel shows darkened through it).
    auto green = [](st::Rgb c) { return c.g > c.r + 40 && c.g > c.b + 40; };
    auto name_green = [](st::Rgb c) { return std::abs(c.r - 115) <= 40 && c.g >= 215 && std::abs(c.b - 89) <= 40; };
    auto look = [&](const st::Template& t, st::Box area, bool panel = false) {
        st::Reading r = st::find(p, t, area);
        if (const int n = !r.read ? 0 : panel ? st::covered(p, t, r, name_green, true) : st::covered(p, t, r, green))
            ADD_FAILURE() << "race-finish: an overhead name stands over \"" << r.text << "\" (" << n << " px)";
        return r;
    };
    texts.push_back(look(zkr(g, FontKind::Small, f.placing, 3.0f, 4.5f, {255, 230, 51}, {176, 158, 35}), {0, 60, w, h * 3 / 4}));
    for (const std::string& toast : f.toasts) {
        const auto [top, bottom] = client::toast::tints(1.0f, 0.9f, 0.2f);
        const auto [sx, sy] = client::toast::bitmap_scale(28.0f);
        const st::Template t = client::toast::bitmap_lines(toast) ? zkr(g, FontKind::Small, toast, sx, sy, top, bottom)
                                                                 : st::engine_text(toast, 28.0f, {top[0], top[1], top[2]});
        texts.push_back(look(t, {0, 100, w, h * 3 / 4}, true));
    }
    std::int32_t total = 0;
    for (std::int32_t t : f.laps) total += t;
    texts.push_back(look(zkr(g, FontKind::Small, "Time", 2, 3, ORANGE_TOP, ORANGE_BOTTOM), {0, 0, w / 2, 120}));
    texts.push_back(look(zkr(g, FontKind::Big, time_text(total), 2, 3, ORANGE_TOP, ORANGE_BOTTOM), {0, 0, w / 2, 150}));
    // A lap's time stands right of its label, on its line: two laps may take the same time.
    for (std::size_t i = 0; i < f.laps.size(); ++i) {
        st::Reading label = look(zkr(g, FontKind::Small, fmt::format("L{}", i + 1), 2, 3, RED_TOP, RED_BOTTOM), {0, 60, w / 2, h / 2});
        const st::Box beside = label.read ? st::Box{label.ink.x1, label.ink.y0 - 6, w / 2, label.ink.y1 + 6} : st::Box{0, 60, w / 2, h / 2};
        texts.push_back(std::move(label));
        texts.push_back(look(zkr(g, FontKind::Small, time_text(f.laps[i]), 2, 3, WHITE_TOP, WHITE_BOTTOM), beside));
    }
    texts.push_back(look(zkr(g, FontKind::Small, "Lap", 2, 3, WHITE_TOP, WHITE_BOTTOM), {w / 2, 0, w, 120}));
    texts.push_back(look(zkr(g, FontKind::Big, f.counter, 2, 3, WHITE_TOP, WHITE_BOTTOM), {w / 2, 0, w, 150}));
    for (std::size_t k = 0; k < std::min<std::size_t>(f.karts, 4); ++k) {
        const int top = 3 * (56 + 27 * static_cast<int>(k));
        const bool red = k < f.finished;
        texts.push_back(look(zkr(g, FontKind::Small, fmt::format("{}", k + 1), 2, 3, red ? RED_TOP : WHITE_TOP,
                                        red ? RED_BOTTOM : WHITE_BOTTOM),
                                 {90, top - 10, 160, top + 34}));
    }
    expect_read("race-finish", texts);
}

// The debug display's last line, the build, right of which the reserves stand a gap apart at the
// bottom right; the speedometer in its corner above them.
void read_debug(const Picture& p, std::int16_t reserves) {
    const int w = static_cast<int>(p.width), h = static_cast<int>(p.height);
    const st::Box corner{w / 2, h - 90, w, h};
    expect_read("race-debug", {st::find(p, st::engine_text(fmt::format("build {}", client::version::VERSION), 20.0f, {255, 255, 255}), corner),
                               st::find(p, st::engine_text(fmt::format("Reserves: {}", reserves), 20.0f, {255, 255, 255}), corner)});
    expect_ink(p, "the speedometer", {w - 214, h - 285, w - 4, h - 90}, 210u * 195 / 6);
}

void write_png(const fs::path& path, const Picture& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = p.width;
    image.height = p.height;
    image.format = PNG_FORMAT_RGB;
    png_image_write_to_file(&image, path.c_str(), 0, p.rgb.data(), 0, nullptr);
}

TEST(E2eScreens, Child) {
    if (std::getenv(child_flag) == nullptr) GTEST_SKIP() << "runs inside the virtual display only";
    client::set_data_dir_override(fs::path(std::getenv(data_var)));
    client::config::Config config = client::config::Config::load();
    client::assembly::Loads loads = client::assembly::start_up(config);
    config.vsync = false;

    engine::App app;
    client::assembly::assemble(app, std::move(config), std::move(loads));
    Script s;
    s.steps = script();
    app.insert_resource(std::move(s));
    app.add_systems(engine::Schedule::Last, &run_script);
    app.add_systems(engine::Schedule::PostUpdate,
                    engine::system(pin_names).after(client::names::show_names).before(engine::ui::UiSystems::Prepare));
    EXPECT_EQ(app.run(), 0);

    const Script& done = app.world().resource<Script>();
    for (const auto& f : done.failures) ADD_FAILURE() << f;
    const fs::path dir = BRUMAK_SCREENS_DIR;
    fs::create_directories(dir);
    for (const auto& [name, p] : done.shots) write_png(dir / (name + ".png"), p);

    const auto shot = [&](const std::string& name) -> const Picture* {
        auto it = done.shots.find(name);
        if (it == done.shots.end()) {
            ADD_FAILURE() << "no picture " << name;
            return nullptr;
        }
        return &it->second;
    };
    const Picture* race = shot("race-offline");
    const Picture* race_b = shot("race-offline-b");
    if (race && race_b) {
        const Mask still = moving(*race, *race_b);
        if (const Picture* p = shot("pause-main")) check_panel("pause-main", *race, still, *p, 6, true);
        if (const Picture* p = shot("pause-options")) check_panel("pause-options", *race, still, *p, 5, false);
        if (const Picture* p = shot("pause-controls")) check_panel("pause-controls", *race, still, *p, 8, false);
        if (const Picture* p = shot("pause-about")) check_about(*race, still, *p);
        if (const Picture* p = shot("pause-public-lobbies")) check_panel("pause-public-lobbies", *race, still, *p, 2, true);
    }
    if (const Picture* p = shot("console-track-panel")) check_track_panel(*p);
    const Picture* again = shot("race-offline-again");
    if (again) check_loading("loading-debug", *again, done.shots);
    const Picture* roster = shot("lobby-roster");
    if (again && roster) check_roster(*again, *roster);
    if (roster) check_loading("loading-lobby", *roster, done.shots);
    const Picture* lights = shot("race-start-lights");
    const Picture* hud = shot("race-hud");
    if (lights && hud) check_lights(*lights, *hud, done.lights_countdown);
    if (lights) check_names(*lights, done.tags_shot);
    if (const Picture* before = shot("race-weapon"))
        if (const Picture* p = shot("race-tracker"); p && done.tracker_shot) check_tracker(*before, *p, *done.tracker_shot);
    if (hud) {
        std::vector<const Picture*> all{hud};
        for (const char* more : {"race-hud-2", "race-hud-3"})
            if (const Picture* q = shot(more)) all.push_back(q);
        check_hud(*hud, all);
    }
    if (const Picture* p = shot("race-weapon"))
        expect_ink(*p, "the held weapon", {static_cast<int>(p->width) / 2 - 43, 24, static_cast<int>(p->width) / 2 + 43, 110}, 86u * 86 / 6);
    check_wrong_way(done.shots);

    // What the texts say.
    const auto& atlases = app.world().resource<client::font::FontAtlases>();
    const Glyphs glyphs{atlases.big, atlases.small};
    if (const Picture* p = shot("pause-main"))
        read_panel("pause-main", *p, glyphs, "Paused", {"Resume", "Restart", "Public lobbies", "Options", "About", "Quit"});
    if (const Picture* p = shot("pause-options"))
        read_panel("pause-options", *p, glyphs, "Options", {"FX", "Music", "Voice", "Controls", "Back"});
    if (const Picture* p = shot("pause-controls"))
        read_panel("pause-controls", *p, glyphs, "Controls", {"Gas", "Brake", "Left", "Right", "Hop", "Hop 2", "Item", "Aim up"});
    if (const Picture* p = shot("pause-public-lobbies"))
        read_panel("pause-public-lobbies", *p, glyphs, "Public lobbies", {"Could not reach the realm", "Try again", "Back"});
    EXPECT_GE(done.about.size(), 3u) << "the licence list was not read through";
    for (const auto& [name, state] : done.about)
        if (const Picture* p = shot(name)) read_about(name, *p, glyphs, state);
    if (const Picture* p = shot("race-debug")) {
        EXPECT_TRUE(done.reserves_shot) << "no reserves seen";
        if (done.reserves_shot) read_debug(*p, *done.reserves_shot);
    }
    if (const Picture* p = shot("race-finish")) {
        ASSERT_TRUE(done.finish);
        EXPECT_EQ(done.finish->laps.size(), 5u);
        EXPECT_GE(done.finish->toasts.size(), 3u) << "fewer than three finish toasts at the placing";
        read_finish(*p, glyphs, *done.finish);
    }
}

TEST(E2eScreens, EveryScreenAsAPlayerSeesIt) {
    if (std::getenv(child_flag) != nullptr) GTEST_SKIP();
    const auto dir = fs::temp_directory_path() / fmt::format("brumak-e2e-screens-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_EQ(support::e2e::run_program_child("E2eScreens.Child", child_flag, data_var, dir, test_disc::shared_default().bin), 0);
    fs::remove_all(dir);
}

}  // namespace
