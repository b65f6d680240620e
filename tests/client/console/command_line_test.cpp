/*
 * Plays key scripts into a command line and checks the text, the cursor, the offers and what is
 * sent. Each press goes through track_modifiers() and then apply_key(), which edits the line or
 * marks it submitted; submit() then turns the text into an action or an error. The ghost is the
 * rest of a value shown after the cursor, the rows are the list of words or hints, and both are
 * computed from the line's state on demand. History, stash and name index live in the line, so
 * they carry over from one script step to the next.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "client/console/command/complete.hpp"
#include "client/console/command/line.hpp"
#include "client/common/console.hpp"
#include "client/console/suggest.hpp"
#include "command_fakes.hpp"

namespace {

using namespace client::command;
using engine::KeyCode;
using engine::input::KeyboardInput;
using engine::input::LogicalKey;
using engine::input::NamedKey;

// A command line driven by key scripts, with the made-up tracks and racer 0 driven.
struct Keys {
    CommandLine line;
    client::console::Console console;
    Modifiers mods;
    command_test::FakeLookups lookups;
    // Read by a callback at the time of the paste, so a test can change it between two presses or
    // set it to a failure.
    util::Result<std::string> clipboard = std::string();
    std::vector<Submission> sent;

    Keys() {
        line.open = true;
        for (const auto& t : command_test::FAKE_TRACKS) line.tracks.push_back({std::string(t.name), std::string(t.key), t.id});
        // The current values are offered first, so they decide which ghost a script meets and
        // where cycling starts.
        line.current[std::size_t(ValueKind::Racer)] = "Dusko";
        line.current[std::size_t(ValueKind::Track)] = "Rime Crest";
    }
    void press(KeyboardInput k) {
        k.pressed = true;
        // Before apply_key(), so that the press of a modifier already counts for itself and for
        // the keys after it.
        track_modifiers(mods, k);
        // 7.0 is the time of the key press, found again in the console's active_at.
        apply_key(line, mods, k, [this] { return clipboard; }, console, 7.0f, lookups);
        if (line.submitted) {
            // Cleared by hand, or the next key press would submit a second time.
            line.submitted = false;
            sent.push_back(submit(line, lookups));
            line.open = true;  // the next script goes on in an open line
        }
    }
    // Only the modifiers learn of a release; the line itself is not given the event.
    void release(NamedKey k) {
        KeyboardInput in{LogicalKey::of(k), std::nullopt, 0, false, false, std::nullopt};
        track_modifiers(mods, in);
    }
    void named(NamedKey k, int times = 1) {
        for (int i = 0; i < times; ++i) press({LogicalKey::of(k), std::nullopt, 0, true, false, std::nullopt});
    }
    // The modifier stays down for the keys that follow until release() is called for it.
    void hold(NamedKey k) { press({LogicalKey::of(k), std::nullopt, 0, true, false, std::nullopt}); }
    // A letter key with its code and text.
    void letter(char c, std::optional<KeyCode> code = std::nullopt) {
        // Shortcuts are tested with a key code as well as the text; type() sends text alone.
        press({LogicalKey::of(std::string(1, c)), code, 0, true, false, std::string(1, c)});
    }
    void type(std::string_view text) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            // One press for each character, not for each byte: an accented letter arrives as a
            // single two-byte text.
            const std::size_t len = char_at(text, pos).second;
            const std::string ch(text.substr(pos, len));
            press({LogicalKey::of(ch), std::nullopt, 0, true, false, ch});
            pos += len;
        }
    }
    std::string ghost_text() const { return ghost(line).value_or("<none>"); }
    std::vector<std::string> lefts() const {
        std::vector<std::string> out;
        for (const auto& r : suggestion_rows(line)) out.push_back(r.left);
        return out;
    }
};

TEST(CommandLineKeys, HistoryOfAHundred) {
    Keys k;
    for (int i = 0; i < 101; ++i) {
        k.type("line " + std::to_string(i));
        k.named(NamedKey::Enter);
    }
    ASSERT_EQ(k.line.history.size(), 100u);
    EXPECT_EQ(k.line.history.front(), "line 1");
    k.named(NamedKey::ArrowUp);
    EXPECT_EQ(k.line.text, "line 100");
    // 99 steps from the newest of 100 reach the oldest, and one more stays there instead of
    // wrapping.
    k.named(NamedKey::ArrowUp, 99);
    EXPECT_EQ(k.line.text, "line 1");
    k.named(NamedKey::ArrowUp);
    EXPECT_EQ(k.line.text, "line 1");

    Keys twice;
    for (const char* s : {"a", "a", "b", "a"}) {
        twice.type(s);
        twice.named(NamedKey::Enter);
    }
    // Only a repeat of the entry just before is left out; the later "a" is stored again.
    EXPECT_EQ(twice.line.history, (std::deque<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(std::holds_alternative<Say>(*twice.sent[0].action));

    // An empty line closes without a trace.
    Keys empty;
    empty.named(NamedKey::Enter);
    // Enter on an empty line is still a submission, but one with neither action nor error.
    ASSERT_EQ(empty.sent.size(), 1u);
    EXPECT_FALSE(empty.sent[0].action);
    EXPECT_FALSE(empty.sent[0].error);
    EXPECT_TRUE(empty.line.history.empty());
}

TEST(CommandLineKeys, StashBrowsingAndItsEnd) {
    Keys k;
    k.line.history = {"old one", "old two"};
    k.type("abc");
    // Leaving the typed text for the history puts it in the stash, and Down past the newest entry
    // brings it back with the cursor at its end.
    k.named(NamedKey::ArrowUp);
    EXPECT_EQ(k.line.text, "old two");
    k.named(NamedKey::ArrowDown);
    EXPECT_EQ(k.line.text, "abc");
    EXPECT_EQ(k.line.cursor, 3u);
    EXPECT_FALSE(k.line.history_pos);

    k.named(NamedKey::ArrowUp);
    k.type("x");  // an edit ends browsing
    EXPECT_FALSE(k.line.history_pos);
    // Browsing is over, so Down has nowhere to go: the edited text stays and the stash is not put
    // back over it.
    k.named(NamedKey::ArrowDown);
    EXPECT_EQ(k.line.text, "old twox");
    EXPECT_EQ(k.line.stash, "abc");

    k.named(NamedKey::ArrowUp);
    k.named(NamedKey::Home);
    k.named(NamedKey::Backspace);  // nothing removed, browsing ends all the same
    EXPECT_EQ(k.line.text, "old two");
    EXPECT_FALSE(k.line.history_pos);
}

TEST(CommandLineKeys, CharactersWordsAndDeletes) {
    Keys k;
    k.type("caf\u00e9");
    k.named(NamedKey::ArrowLeft);
    // The cursor counts bytes: the text is 5 bytes long and the step left crosses the last two.
    EXPECT_EQ(k.line.cursor, 3u);  // over both bytes
    k.named(NamedKey::End);
    k.named(NamedKey::Backspace);
    EXPECT_EQ(k.line.text, "caf");

    Keys w;
    w.type("ab  cd");
    w.hold(NamedKey::Control);
    // Word steps from 6: left to 4, the start of "cd", then over both spaces to 0, the start of
    // "ab". Right stops at 2, the end of a word and not the start of the next.
    w.named(NamedKey::ArrowLeft);
    EXPECT_EQ(w.line.cursor, 4u);
    w.named(NamedKey::ArrowLeft);
    EXPECT_EQ(w.line.cursor, 0u);
    w.named(NamedKey::ArrowRight);
    EXPECT_EQ(w.line.cursor, 2u);
    w.release(NamedKey::Control);
    w.hold(NamedKey::Super);
    w.named(NamedKey::ArrowRight);
    EXPECT_EQ(w.line.cursor, 6u);
    w.letter('a', KeyCode::KeyA);  // Super+A: nothing
    EXPECT_EQ(w.line.text, "ab  cd");
    w.release(NamedKey::Super);
    w.hold(NamedKey::Alt);
    w.letter('a', KeyCode::KeyA);  // Alt+A: not a binding, the text goes in
    EXPECT_EQ(w.line.text, "ab  cda");
    w.named(NamedKey::Backspace);  // Alt+Backspace: the word before the cursor
    EXPECT_EQ(w.line.text, "ab  ");
    w.release(NamedKey::Alt);

    Keys c;
    c.type("/track  skar");
    c.hold(NamedKey::Control);
    c.letter('w', KeyCode::KeyW);
    // Only the word goes, both spaces before it stay.
    EXPECT_EQ(c.line.text, "/track  ");
    c.letter('a', KeyCode::KeyA);
    EXPECT_EQ(c.line.cursor, 0u);
    // Control+K deletes from the cursor to the end, so after Control+A it empties the line.
    c.letter('k', KeyCode::KeyK);
    EXPECT_EQ(c.line.text, "");
    c.release(NamedKey::Control);
}

TEST(CommandLineKeys, PasteEscapeAndTheCap) {
    Keys k;
    // Line feed, tab and U+0085 are control characters and are dropped from a paste. U+0085 takes
    // two bytes in UTF-8, so the filter has to go by characters.
    k.clipboard = std::string("one\ntwo\t\u0085!");
    k.hold(NamedKey::Control);
    k.letter('v', KeyCode::KeyV);
    EXPECT_EQ(k.line.text, "onetwo!");
    k.clipboard = util::fail("no owner");
    // A clipboard that cannot be read leaves the line as it was.
    k.letter('v', KeyCode::KeyV);
    EXPECT_EQ(k.line.text, "onetwo!");
    k.release(NamedKey::Control);

    k.named(NamedKey::Escape);
    EXPECT_FALSE(k.line.open);
    EXPECT_EQ(k.line.text, "");
    EXPECT_EQ(k.line.cursor, 0u);

    Keys big;
    big.type("\u00e9");
    // The line already holds 2 bytes, so the last two x and the stray byte find no room: the paste
    // is cut to fill the line exactly.
    big.clipboard = std::string(MAX_LINE_BYTES, 'x') + "\xff";
    big.hold(NamedKey::Control);
    big.letter('v', KeyCode::KeyV);
    EXPECT_EQ(big.line.text.size(), MAX_LINE_BYTES);
    big.line.text.back() = 'x';
    big.named(NamedKey::End);
    big.release(NamedKey::Control);
    big.type("\u00e9");  // no room: nothing goes in, and no half character either
    EXPECT_EQ(big.line.text.size(), MAX_LINE_BYTES);
}

TEST(CommandLineKeys, SubmissionsChatAndPages) {
    Keys k;
    k.type("  /version");
    k.named(NamedKey::Enter);
    k.type("/version");
    k.named(NamedKey::Enter);
    k.type("/");
    k.named(NamedKey::Enter);  // a lone slash: the first word is offered... and accepted
    ASSERT_EQ(k.sent.size(), 2u);
    // A slash after leading spaces makes no command; the text is sent as chat with its spaces.
    EXPECT_EQ(std::get<Say>(*k.sent[0].action).text, "  /version");
    EXPECT_TRUE(std::holds_alternative<Version>(*k.sent[1].action));
    EXPECT_EQ(k.line.text, "/lobby ");

    Keys race;
    race.type("/race st");
    // One Enter both completes the word and sends, since the command needs nothing more.
    race.named(NamedKey::Enter);
    ASSERT_EQ(race.sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<StartRace>(*race.sent[0].action));
    EXPECT_EQ(race.line.history.back(), "/race start");

    Keys bad;
    bad.type("/nosuch");
    bad.named(NamedKey::Enter);
    ASSERT_EQ(bad.sent.size(), 1u);
    EXPECT_EQ(bad.sent[0].error, std::optional<std::string>("Unknown command: /nosuch"));

    Keys pages;
    for (int i = 0; i < 5; ++i) client::console::store(pages.console, client::console::Log::error("x"), 0.0f);
    pages.named(NamedKey::PageUp);
    // With five stored entries the offset ends at 4, the oldest one, and PageDown brings it back
    // to 0.
    EXPECT_EQ(pages.console.offset, 4u);
    EXPECT_EQ(pages.console.active_at, 7.0f);
    pages.named(NamedKey::PageDown);
    EXPECT_EQ(pages.console.offset, 0u);
}

TEST(Completion, WordOffersAndTheList) {
    Keys k;
    k.type("/");
    auto rows = suggestion_rows(k.line);
    ASSERT_EQ(rows.size(), 14u);
    EXPECT_EQ(rows[0].left, "lobby");
    EXPECT_EQ(rows[0].color, ORANGE);
    k.named(NamedKey::ArrowDown);
    EXPECT_EQ(suggestion_rows(k.line)[1].color, ORANGE);
    // Two steps up from row 1: to row 0, then around to the last of the 14.
    k.named(NamedKey::ArrowUp);
    k.named(NamedKey::ArrowUp);
    EXPECT_EQ(suggestion_rows(k.line)[13].color, ORANGE);
    EXPECT_EQ(suggestion_rows(k.line)[13].left, "debug");

    Keys lobby;
    lobby.type("/lobby cr");
    EXPECT_EQ(lobby.lefts(), std::vector<std::string>{"create"});
    // Tab adds a space here because more words follow "create", and the list moves on to them.
    // After "/race start" below nothing follows, so there is no space.
    lobby.named(NamedKey::Tab);
    EXPECT_EQ(lobby.line.text, "/lobby create ");
    EXPECT_EQ(lobby.lefts(), (std::vector<std::string>{"private", "public"}));

    Keys race;
    race.type("/race st");
    EXPECT_EQ(race.lefts(), (std::vector<std::string>{"start", "stop"}));
    race.named(NamedKey::Tab);
    EXPECT_EQ(race.line.text, "/race start");

    // No offers for a word in the wrong case, after an unknown word, or behind a command without
    // arguments.
    for (const char* none : {"/Lobby", "/lobby x cr", "/version "}) {
        Keys n;
        n.type(none);
        EXPECT_TRUE(n.lefts().empty()) << none;
    }
    Keys bots;
    bots.type("/bots ");
    rows = suggestion_rows(bots.line);
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows[0].left, "off");
    EXPECT_EQ(rows[0].color, ORANGE);
    // The last row is a hint for a number to type, not a word to pick, hence grey.
    EXPECT_EQ(rows[7], (SuggestionRow{"[0 to 7]", "Bots in the lobby's races (host only)", GREY}));
}

TEST(Completion, CharacterGhostsAndCycling) {
    Keys k;
    k.type("/character ");
    EXPECT_EQ(k.ghost_text(), "Dusko");
    EXPECT_EQ(k.lefts(), std::vector<std::string>{"[name, Up/Down]"});
    k.named(NamedKey::ArrowDown);
    EXPECT_EQ(k.ghost_text(), "Malvor");
    // The first step goes back to Dusko, the second wraps to the last racer.
    k.named(NamedKey::ArrowUp, 2);
    EXPECT_EQ(k.ghost_text(), "Zarkon");

    Keys bare;
    // Without the space after the command the ghost begins with one. Tab takes space and name
    // together, while Enter only adds the space and sends nothing, so a name is not chosen by
    // accident.
    bare.type("/character");
    EXPECT_EQ(bare.ghost_text(), " Dusko");
    bare.named(NamedKey::Tab);
    EXPECT_EQ(bare.line.text, "/character Dusko");
    Keys enter;
    enter.type("/character");
    enter.named(NamedKey::Enter);
    EXPECT_EQ(enter.line.text, "/character ");
    EXPECT_TRUE(enter.sent.empty());

    Keys m;
    m.type("/character m");
    EXPECT_EQ(m.ghost_text(), "alvor");
    // Only names that begin with the typed letter take part, here two, so the second step is back
    // at the first.
    m.named(NamedKey::ArrowDown);
    EXPECT_EQ(m.ghost_text(), "irri");
    m.named(NamedKey::ArrowDown);
    EXPECT_EQ(m.ghost_text(), "alvor");
    Keys upper;
    upper.type("/character MAL");
    EXPECT_EQ(upper.ghost_text(), "vor");
    upper.named(NamedKey::Tab);
    // Matching ignores case, and accepting appends the rest without changing what was typed.
    EXPECT_EQ(upper.line.text, "/character MALvor");

    Keys whole;
    // A name typed in full leaves nothing to complete, so Enter sends at once.
    whole.type("/character malvor");
    EXPECT_EQ(whole.ghost_text(), "<none>");
    whole.named(NamedKey::Enter);
    ASSERT_EQ(whole.sent.size(), 1u);
    EXPECT_EQ(std::get<Character>(*whole.sent[0].action).racer, 1u);
}

TEST(Completion, GeneratedLobbyNames) {
    EXPECT_EQ(lobby_name_of(0), "Angry Pomrus");
    EXPECT_EQ(lobby_name_of(1), "Turbo Masks");
    EXPECT_EQ(lobby_name_of(2), "Sacred Voda Voda");
    EXPECT_EQ(lobby_name_of(398), "Drifting Tumba");
    std::set<std::string> all;
    for (std::uint32_t i = 0; i < LOBBY_NAMES; ++i) all.insert(lobby_name_of(i));
    // Indices 0 to 398 give 399 different names; a repeated one would make the set smaller.
    EXPECT_EQ(all.size(), 399u);

    Keys k;
    k.line.name_index = 0;
    k.type("/lobby create public");
    EXPECT_EQ(k.ghost_text(), " Angry Pomrus");
    // Up from index 0 wraps to 398, and two steps down pass 0 again and end at 1.
    k.named(NamedKey::ArrowUp);
    EXPECT_EQ(k.line.name_index, 398u);
    k.named(NamedKey::ArrowDown, 2);
    EXPECT_EQ(k.ghost_text(), " Turbo Masks");
    k.type(" ");
    EXPECT_EQ(k.ghost_text(), "Turbo Masks");
    k.type("Fast");
    // Typed text that the offered name does not begin with removes the ghost, and the player's own
    // name stands.
    EXPECT_EQ(k.ghost_text(), "<none>");
}

TEST(Completion, TracksAndTheirKeys) {
    Keys k;
    k.type("/track skarn");
    EXPECT_EQ(k.ghost_text(), " Gulch");
    Keys key;
    key.type("/track skarn_");
    // /track completes names only, so the underscore of a key ends the offer. /cup create
    // completes keys as well as names.
    EXPECT_EQ(key.ghost_text(), "<none>");
    Keys cup;
    cup.type("/cup create fun skarn_");
    EXPECT_EQ(cup.ghost_text(), "gulch");
    Keys emb;
    emb.type("/cup create fun emb");
    EXPECT_EQ(emb.ghost_text(), "er Delves");

    Keys l;
    l.type("/track l");
    l.named(NamedKey::Enter);
    ASSERT_EQ(l.sent.size(), 1u);
    // The ghost is accepted and sent by the same Enter; the typed small l stays, which the lookup
    // tolerates because it ignores case.
    EXPECT_EQ(l.line.history.back(), "/track lissa Gardens");
    Keys list;
    list.type("/track l");
    list.named(NamedKey::ArrowDown);  // one offer cannot cycle: the word list takes it
    EXPECT_TRUE(list.line.navigating);
    list.named(NamedKey::Enter);
    ASSERT_EQ(list.sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ListTracks>(*list.sent[0].action));

    // While a history entry shows, Up and Down keep browsing.
    Keys h;
    // Both entries would offer values to cycle through, so this shows that browsing comes first
    // and that no rows are listed meanwhile.
    h.line.history = {"/track ", "/character "};
    h.named(NamedKey::ArrowUp);
    h.named(NamedKey::ArrowUp);
    EXPECT_EQ(h.line.text, "/track ");
    EXPECT_TRUE(h.lefts().empty());
    h.named(NamedKey::ArrowDown);
    EXPECT_EQ(h.line.text, "/character ");
}

TEST(CupEditor, TracksLapsAndRows) {
    Keys k;
    k.type("/cup create fun ");
    EXPECT_EQ(k.lefts(), std::vector<std::string>{"<tracks>"});
    EXPECT_EQ(k.ghost_text(), "Rime Crest");
    k.named(NamedKey::Tab);
    // The ghost shows the name, but accepting writes the key and a comma, ready for the next
    // track. A name with a space in it would be cut into two words here.
    EXPECT_EQ(k.line.text, "/cup create fun rime_crest,");
    EXPECT_EQ(k.ghost_text(), "Lissa Gardens");
    k.named(NamedKey::Tab);
    k.named(NamedKey::Tab);  // the last track, then the list wraps
    k.named(NamedKey::Tab);
    EXPECT_EQ(k.line.text, "/cup create fun rime_crest,lissa_gardens,fen_loop,skarn_gulch,");
    // The space takes the place of the trailing comma, which ends the track list and moves on to
    // the laps.
    k.type(" ");
    EXPECT_EQ(k.line.text, "/cup create fun rime_crest,lissa_gardens,fen_loop,skarn_gulch ");
    EXPECT_EQ(k.lefts(), std::vector<std::string>{"<laps>"});
    k.type("3");
    k.named(NamedKey::Enter);
    ASSERT_EQ(k.sent.size(), 1u);
    // The ids stand in the order in which the tracks were accepted, and Fen Loop brings its large
    // id and not its list number.
    EXPECT_EQ(std::get<CreateCup>(*k.sent[0].action), (CreateCup{"fun", {2, 3, 0x80001234u, 0}, 3}));

    Keys emb;
    emb.type("/cup create fun emb");
    // Enter completes the track to its key but does not send, as the laps are still to come.
    emb.named(NamedKey::Enter);
    EXPECT_EQ(emb.line.text, "/cup create fun ember_delves ");
    EXPECT_TRUE(emb.sent.empty());

    Keys xyz;
    xyz.type("/cup create fun xyz");
    EXPECT_EQ(xyz.lefts(), std::vector<std::string>{"<laps>"});
    // Nothing matches xyz, so Tab has nothing to accept and leaves the line alone.
    xyz.named(NamedKey::Tab);
    EXPECT_EQ(xyz.line.text, "/cup create fun xyz");

    Keys none;
    none.type("/cup start ");
    EXPECT_EQ(suggestion_rows(none.line),
              (std::vector<SuggestionRow>{{"<name>", "No cups yet: /cup create", GREY}}));
    Keys cups;
    cups.line.cups = {{"alpha", cup_description(2, 3), true, 1}, {"beta", cup_description(1, 1), false, 0}};
    cups.line.current[std::size_t(ValueKind::Cup)] = "beta";
    cups.type("/cup start ");
    // The current cup is marked although it is second in the list. Counts of one are written in
    // the singular.
    EXPECT_EQ(suggestion_rows(cups.line), (std::vector<SuggestionRow>{{"alpha", "2 tracks, 3 laps", LIGHT_GREY},
                                                                       {"beta", "1 track, 1 lap", ORANGE}}));
    const auto picture = offered_value(cups.line)->picture;
    EXPECT_EQ(picture, OfferPicture{});  // beta's first track is unknown
    // /cup delete needs a second Enter once the ghost completed the name.
    Keys del;
    del.line.cups = cups.line.cups;
    del.line.current[std::size_t(ValueKind::Cup)] = "beta";
    del.type("/cup delete be");
    // A ghost is not enough to delete: the first Enter only writes the name out, so the player
    // sees it whole before confirming. /track above sends on the first Enter.
    del.named(NamedKey::Enter);
    EXPECT_EQ(del.line.text, "/cup delete beta");
    EXPECT_TRUE(del.sent.empty());
    del.named(NamedKey::Enter);
    ASSERT_EQ(del.sent.size(), 1u);
    EXPECT_EQ(std::get<DeleteCup>(*del.sent[0].action).name, "beta");
}

}  // namespace
