// The one run of the screens' test: the steps that play the program through its screens with keys
// and console commands, and take a picture of each once it shows what it is to show.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "client/common/accordion.hpp"
#include "client/common/figures.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/lobby.hpp"
#include "client/common/pause.hpp"
#include "client/common/pixel.hpp"
#include "client/common/pose.hpp"
#include "client/common/race.hpp"
#include "client/common/toast.hpp"
#include "client/console/window.hpp"
#include "client/drive/overlay.hpp"
#include "client/data/config.hpp"
#include "client/data/racer_names.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/split_toasts.hpp"
#include "client/drive/tick.hpp"
#include "client/hud/laps.hpp"
#include "client/hud/leaderboard.hpp"
#include "client/hud/names.hpp"
#include "client/hud/place.hpp"
#include "client/hud/speedometer.hpp"
#include "client/hud/tracker.hpp"
#include "client/lobby/hud.hpp"
#include "client/lobby/systems.hpp"
#include "client/menus/notices.hpp"
#include "client/scene/loading.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/text/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/ui/layout.hpp"
#include "engine/window/window.hpp"
#include "math/fixed.hpp"
#include "net/names.hpp"
#include "screens.hpp"
#include "support/sdl_events.hpp"
#include "vehicle/pose.hpp"
#include "weapon/weapon.hpp"

namespace screens {

namespace {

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
    if (auto p = s.reader->capture()) {
        s.shots[name] = std::move(*p);
        s.texts_at[name] = {s.recent_texts.begin(), s.recent_texts.end()};
        s.board_rest_at[name] = s.recent_rest.size() >= 2 && s.recent_rest[s.recent_rest.size() - 1] && s.recent_rest[s.recent_rest.size() - 2];
    } else {
        s.failures.push_back("no picture for " + name);
    }
}

// Every portrait of the standings board in its slot, none jumping aside.
bool board_at_rest(engine::Ctx& ctx) {
    for (auto [row] : ctx.query<const client::leaderboard::Row>())
        if (row.pulse > 0.001f || std::abs(row.y - 27.0f * std::round(row.y / 27.0f)) > 0.05f) return false;
    return true;
}

screen_text::Box window_box(const engine::ui::Rect& r) {
    return {static_cast<int>(std::lround(r.min.x)), static_cast<int>(std::lround(r.min.y)), static_cast<int>(std::lround(r.max.x)),
            static_cast<int>(std::lround(r.max.y))};
}

// Every text the window shows after this frame's layout: the game font's and the engine's, but not
// the other racers' names, which float under the HUD over their karts.
std::vector<HudText> shown_texts(engine::Ctx& ctx) {
    std::vector<HudText> out;
    auto parents = ctx.query<const engine::ChildOf>();
    auto nodes = ctx.query<const engine::ui::ComputedNode>();
    auto rows = ctx.query<engine::Entity, engine::With<client::toast::Showing>>();
    auto names = ctx.query<engine::Entity, engine::With<client::names::OverheadName>>();
    // The debug display's texts, wherever they stand, and what holds them.
    auto column = ctx.query<engine::Entity, engine::With<client::drive::overlay::DebugColumn>>();
    auto readout = ctx.query<engine::Entity, engine::With<client::drive::overlay::Hud>>();
    auto net = ctx.query<engine::Entity, engine::With<client::drive::overlay::NetHud>>();
    auto reward = ctx.query<engine::Entity, engine::With<client::drive::overlay::RewardHud>>();
    auto reserves = ctx.query<engine::Entity, engine::With<client::drive::overlay::ReservesHud>>();
    const auto is_debug = [&](engine::Entity e) {
        return column.get(e) || readout.get(e) || net.get(e) || reward.get(e) || reserves.get(e);
    };
    auto console = ctx.query<engine::Entity, engine::With<client::console::ConsoleWindow>>();
    auto spans = ctx.query<const engine::text::TextSpan>();
    auto images = ctx.query<const engine::ui::ImageNode>();
    const auto* scale = ctx.try_res<client::font::TextScale>();
    const auto w = [](float v) { return static_cast<int>(std::lround(v)); };
    // What a text belongs to, from its ancestors; false for a name over a kart.
    const auto place = [&](engine::Entity e, HudText& t) {
        t.group = e;
        for (std::optional<engine::Entity> at = e; at;) {
            t.root = *at;
            if (names.get(*at)) return false;
            if (rows.get(*at)) {
                t.part = HudText::Part::Toast;
                t.group = *at;
                if (auto n = nodes.get(*at)) t.panel = window_box(std::get<0>(*n).screen_rect());
            }
            if (is_debug(*at)) t.part = HudText::Part::Debug;
            if (console.get(*at)) t.part = HudText::Part::Console;
            const auto p = parents.get(*at);
            at = p ? std::optional<engine::Entity>(std::get<0>(*p).parent) : std::nullopt;
        }
        return true;
    };
    const auto cut = [](const engine::ui::ComputedNode& n) {
        if (!n.clip) return false;
        const engine::ui::Rect r = n.screen_rect();
        return r.min.x < n.clip->min.x || r.min.y < n.clip->min.y || r.max.x > n.clip->max.x || r.max.y > n.clip->max.y;
    };
    for (auto [e, node, z, children] :
         ctx.query<engine::Entity, const engine::ui::ComputedNode, const client::font::ZkrText, engine::Opt<const engine::Children>>()) {
        if (!node.visible || z.text.empty() || node.size.x <= 0.0f) continue;
        HudText t;
        t.entity = e;
        if (!place(e, t)) continue;
        t.bitmap = z;
        t.sx = z.scale ? z.scale->first : scale ? scale->x : 1.0f;
        t.sy = z.scale ? z.scale->second : scale ? scale->y : 1.0f;
        t.box = window_box(node.screen_rect());
        t.x = node.screen_rect().min.x;
        t.y = node.screen_rect().min.y;
        t.label = z.text;
        t.faded = t.cut = cut(node);
        if (children)
            for (engine::Entity g : children->entities)
                if (auto img = images.get(g)) t.faded = t.faded || std::get<0>(*img).color.a < 0.99f;
        out.push_back(std::move(t));
    }
    for (auto [e, node, text, children] :
         ctx.query<engine::Entity, const engine::ui::ComputedNode, const engine::text::Text, engine::Opt<const engine::Children>>()) {
        if (!node.visible || node.size.x <= 0.0f) continue;
        HudText t;
        t.entity = e;
        if (!place(e, t)) continue;
        t.spans = text.spans;
        if (children)
            for (engine::Entity c : children->entities)
                if (auto span = spans.get(c)) t.spans.push_back(std::get<0>(*span));
        for (const auto& span : t.spans) t.label += span.text;
        if (t.label.find_first_not_of(" \n") == std::string::npos) continue;
        t.justify = text.justify;
        t.linebreak = text.linebreak;
        t.line_height = text.line_height;
        const glm::vec2 at = node.translation + node.scale * node.position;
        t.x = at.x + node.border.x + node.padding.x;
        t.y = at.y + node.border.z + node.padding.z;
        t.width = node.size.x - node.border.x - node.border.y - node.padding.x - node.padding.y;
        t.box = {w(t.x), w(t.y), w(t.x + t.width), w(at.y + node.size.y - node.border.w - node.padding.w)};
        t.faded = t.cut = cut(node);
        for (const auto& span : t.spans) t.faded = t.faded || span.style.color.a < 0.99f;
        out.push_back(std::move(t));
    }
    // The HUD's pictures (the place's digit, the speedometer, the portraits, the lamps): the debug
    // display keeps a space from them as from its texts. A game-font text's glyphs are the text's,
    // and a picture over most of the window is the race's view.
    auto bitmaps = ctx.query<const client::font::ZkrText>();
    auto places = ctx.query<engine::Entity, engine::With<client::place::PlaceHud>>();
    const auto* window = ctx.try_res<engine::Window>();
    const float area = window ? static_cast<float>(window->physical_width) * static_cast<float>(window->physical_height) /
                                    (window->effective_scale_factor() * window->effective_scale_factor())
                              : 0.0f;
    for (auto [e, node, image] : ctx.query<engine::Entity, const engine::ui::ComputedNode, const engine::ui::ImageNode>()) {
        if (!node.visible || node.size.x <= 0.0f || node.size.y <= 0.0f || image.color.a < 0.01f) continue;
        if (const auto p = parents.get(e); p && bitmaps.get(std::get<0>(*p).parent)) continue;
        if (node.size.x * node.size.y * 2.0f > area) continue;
        HudText t;
        t.entity = e;
        if (!place(e, t) || t.part != HudText::Part::Hud) continue;
        t.part = HudText::Part::Picture;
        t.box = window_box(node.screen_rect());
        t.x = node.screen_rect().min.x;
        t.y = node.screen_rect().min.y;
        t.width = node.size.x;
        t.label = places.get(t.root) ? "the place's digit" : "a picture";
        out.push_back(std::move(t));
    }
    return out;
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

// The toast rows that tell a split time ("0:19.07", "+0:19.07"), held like the finish toasts once
// this player is in: the split of its finish comes with the toasts of the others' finishes.
std::size_t split_rows(engine::Ctx& ctx, bool hold) {
    const auto is_split = [](const std::string& t) {
        std::size_t i = t.starts_with('+') ? 1 : 0;
        const std::size_t colon = t.find(':', i);
        if (colon == std::string::npos || colon == i || t.size() != colon + 6 || t[colon + 3] != '.') return false;
        for (std::size_t k = i; k < t.size(); ++k)
            if (k != colon && k != colon + 3 && !std::isdigit(static_cast<unsigned char>(t[k]))) return false;
        return true;
    };
    auto bitmaps = ctx.query<const client::font::ZkrText>();
    auto texts = ctx.query<const engine::text::Text>();
    const engine::Duration now = ctx.res<engine::RealTime>().elapsed;
    std::size_t n = 0;
    for (auto [showing, children] : ctx.query<engine::Mut<client::toast::Showing>, const engine::Children>()) {
        bool split = false;
        for (engine::Entity c : children.entities) {
            if (auto z = bitmaps.get(c)) split = split || is_split(std::get<0>(*z).text);
            if (auto t = texts.get(c))
                for (const auto& span : std::get<0>(*t).spans) split = split || is_split(span.text);
        }
        if (!split) continue;
        ++n;
        if (hold && showing.read().expiry < now + std::chrono::seconds(2)) showing.write().expiry = now + std::chrono::seconds(2);
    }
    return n;
}

// This player's kart has crossed the line of its last lap, and the split of that crossing is in.
bool finish_split_in(const race::Race& r, std::uint32_t local) {
    return finished(r.karts.at(local)) && r.records.split_times.at(local).size() >= 2 * static_cast<std::size_t>(r.records.laps);
}

}  // namespace

namespace {

// The lobby race with the debug display's readout and the speedometer shown, the standings board at
// rest.
bool debug_shown(engine::Ctx& ctx) {
    if (!lobby_race(ctx) || !ctx.res<client::config::Config>().debug_hud || !ctx.res<client::speedometer::ShowSpeedometer>().show ||
        !board_at_rest(ctx))
        return false;
    for (auto [t] : ctx.query<const engine::text::Text, engine::With<client::drive::overlay::Hud>>())
        if (t.spans.empty() || t.spans[0].text.find("build") == std::string::npos) return false;
    // The network line, which the drive tick writes at its next step.
    for (auto [t] : ctx.query<const engine::text::Text, engine::With<client::drive::overlay::NetHud>>())
        if (t.spans.empty() || t.spans[0].text.rfind("NET ", 0) != 0) return false;
    return true;
}

}  // namespace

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
    // The lamps come and go in the game's time, as the screen leaves in it; however slowly frames
    // come, each shows at most a tenth of a second more of both (`cap_clock`), so that the wait is
    // for what the race shows and not for how fast frames come: at a frame a second no two frames
    // showed the same lamps, and the countdown ran out before a picture was taken.
    add(s, {[](engine::Ctx&, Script& sc) {
        sc.cap_clock = true;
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
            sc.cap_clock = false;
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
            sc.cap_clock = false;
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
    // The debug display at its longest, the speed line with every flag.
    add(s, {frames(10), [](engine::Ctx&, Script& sc) {
                sc.longest = true;
                return true;
            },
            shot_when("race-debug", debug_shown, nullptr, 600), [](engine::Ctx&, Script& sc) {
                sc.reserves_shot = std::numeric_limits<std::int16_t>::min();
                sc.longest = false;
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
            if (split_rows(ctx, false) > 0 && local) {
                std::uint64_t announced = r->records.split_times.at(*local).size() - 1;
                if (auto t = client::drive::split_toast(announced, r->records.split_times, *local, true)) {
                    f.split = t->text;
                    f.split_ahead = t->text.front() != '+';
                }
            }
            sc.finish = std::move(f);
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
                    lobby.race->announced == done && board_at_rest(ctx) &&
                    ((finish_split_in(*r, *local) && split_rows(ctx, false) > 0) || late);
        }
        sc.held = shows ? sc.held + 1 : 0;
        if (sc.frames < sc.step_start + 30000) return false;
        sc.failures.push_back(fmt::format("gave up waiting for the finish: {} of {} racers in", done, r->karts.size()));
        return true;
    }});
    // The same finish with the debug display at its longest, the toasts still held.
    add(s, {[](engine::Ctx& ctx, Script& sc) {
                ctx.res_mut<client::config::Config>().debug_hud = true;
                sc.longest = true;
                return true;
            },
            shot_when("race-finish-debug", debug_shown, [](engine::Ctx& ctx) { return lobby_race(ctx) == nullptr; }, 300),
            [](engine::Ctx& ctx, Script& sc) {
                if (!sc.shots.contains("race-finish-debug")) sc.failures.push_back("the lobby race closed before its finish was seen with the debug display");
                ctx.res_mut<client::config::Config>().debug_hud = false;
                sc.longest = false;
                sc.hold_toasts = false;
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
    if (s.hold_toasts) {
        finish_toasts(ctx, true);
        const race::Race* r = lobby_race(ctx);
        const auto* session = ctx.try_res<client::drive::RaceSession>();
        const auto local = session && session->rollback ? session->rollback->local_slot() : std::nullopt;
        if (r && local && finished(r->karts.at(*local))) split_rows(ctx, true);
    }
    if (!s.reader) {
        s.reader = std::make_shared<support::e2e::WindowReader>("brumak");
        // The pointer to a corner, off every panel, so that hovering selects no row.
        SDL_Event m{};
        m.type = SDL_MOUSEMOTION;
        m.motion.x = 1;
        m.motion.y = 1;
        SDL_PushEvent(&m);
    }
    if (s.next >= s.steps.size()) {
        s.quit_at = s.frames + 3;
    } else if (s.steps[s.next](ctx, s)) {
        if (std::getenv("BRUMAK_E2E_SCREENS_TRACE")) fmt::print(stderr, "step {} done at frame {}, {:.1f} s\n", s.next, s.frames,
                       std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
        ++s.next;
        s.step_start = s.frames;  // the next step begins in the next frame
    }
    s.recent_texts.push_back(shown_texts(ctx));
    if (s.recent_texts.size() > 3) s.recent_texts.pop_front();
    s.recent_rest.push_back(board_at_rest(ctx));
    if (s.recent_rest.size() > 3) s.recent_rest.pop_front();
}

void show_longest(engine::Ctx& ctx) {
    Script& s = ctx.res_mut<Script>();
    auto* session = ctx.try_res_mut<client::drive::RaceSession>();
    auto* lobby = ctx.try_res_mut<client::lobby::Lobby>();
    if (!s.longest || !session || !session->rollback || !lobby) return;
    auto& karts = session->rollback->race_mut().karts;
    if (session->viewed_slot >= karts.size()) return;
    vehicle::Driver& d = karts[session->viewed_slot].driver;
    s.saved = Script::Saved{d, lobby->public_name};
    d.speed_approx = std::numeric_limits<std::int16_t>::min();
    d.phys_state = vehicle::PhysState::PowerSlide;
    d.actions_flag_set &= ~1u;  // in the air
    d.wall_rub_timer = 1;
    d.turbo_meter_room_left = std::numeric_limits<std::int16_t>::min();
    d.num_boosts_success = std::numeric_limits<std::int8_t>::min();
    d.last_drift_end = vehicle::DriftEnd::SwitchWayLimit;  // as long as the longest
    d.reserves = std::numeric_limits<std::int16_t>::min();
    lobby->public_name = std::string(net::names::LOBBY_NAME_CHARS, 'W');
}

void put_back(engine::Ctx& ctx) {
    Script& s = ctx.res_mut<Script>();
    if (!s.saved) return;
    auto& session = ctx.res_mut<client::drive::RaceSession>();
    session.rollback->race_mut().karts.at(session.viewed_slot).driver = s.saved->driver;
    ctx.res_mut<client::lobby::Lobby>().public_name = s.saved->public_name;
    s.saved.reset();
}

void cap_clock(engine::Ctx& ctx) {
    if (!ctx.res<Script>().cap_clock) return;
    constexpr engine::Duration cap = std::chrono::milliseconds(100);
    if (auto* clock = ctx.try_res_mut<engine::VirtualTime>(); clock && clock->max_delta > cap) clock->max_delta = cap;
}

}  // namespace screens
