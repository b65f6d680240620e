// The dialog runner against stand-in programs: what each way of ending means.
#include "engine/dialog/file_dialog.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using engine::platform::DialogAnswer;
using End = DialogAnswer::End;

// Writes the body as a shell script that can be run straight away. The stream is a temporary,
// closed at the end of its statement, so no writer holds the file when it is started; Linux
// refuses to execute a file still open for writing.
fs::path script(const support::TempDir& dir, const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// Each filter is a single argument, its label and patterns together, with an extension such as bin
// turned into *.bin.
TEST(FileDialog, ZenityArguments) {
    EXPECT_EQ(engine::platform::zenity_arguments("Select your disc", {{"Disc image", {"bin", "iso", "chd"}}}),
              (std::vector<std::string>{"--file-selection", "--title=Select your disc",
                                        "--file-filter=Disc image | *.bin *.iso *.chd"}));
}

TEST(FileDialog, EndsOfTheProgram) {
    support::TempDir dir;
    struct Case {
        const char* name;
        std::string body;
        End end;
        fs::path path;
    };
    // A zero exit with nothing printed is a failure, while exit 1 means cancelled even if a path
    // was printed. Of two line feeds at the end just the last is cut. In the stdin case read meets
    // the end of input, so line stays empty and the path is /d/.bin.
    const std::vector<Case> cases{
        // The arguments arrive unsplit and no shell sees them: the stand-in echoes its second one.
        {"chosen", "printf '%s\\n' \"/discs/$2 (x).bin\"", End::Chosen, "/discs/--title=a b;$(x) (x).bin"},
        {"chosen_without_line_feed", "printf /d/x.chd", End::Chosen, "/d/x.chd"},
        {"only_one_line_feed_cut", "printf '/d/x\\n\\n'", End::Chosen, "/d/x\n"},
        {"empty_output", "exit 0", End::Failed, {}},
        {"cancelled", "echo /d/ignored; exit 1", End::Cancelled, {}},
        {"exit_255", "exit 255", End::Failed, {}},
        {"killed", "kill -9 $$", End::Failed, {}},
        {"stderr_and_stdin_are_not_ours", "echo noise >&2; read line; printf '%s' \"/d/$line.bin\"", End::Chosen,
         "/d/.bin"},
        {"too_much_output", "head -c 70000 /dev/zero | tr '\\0' a", End::Failed, {}},
    };
    for (const Case& c : cases) {
        const fs::path program = script(dir, c.name, c.body);
        const DialogAnswer a = engine::platform::run_dialog_program(program.string(), {"--file-selection", "--title=a b;$(x)"});
        EXPECT_EQ(a.end, c.end) << c.name;
        EXPECT_EQ(a.path, c.path) << c.name;
    }
    // A program that cannot be started, by path or by bare name, also answers Failed instead of
    // throwing.
    EXPECT_EQ(engine::platform::run_dialog_program((dir / "not-there").string(), {}).end, End::Failed);
    EXPECT_EQ(engine::platform::run_dialog_program("brumak-no-such-dialog-program", {}).end, End::Failed);
}

TEST(FileDialog, ReplacedDialogIsUsedThenRestored) {
    int calls = 0;
    engine::platform::set_file_dialog([&](std::string_view title, const std::vector<engine::platform::FileFilter>&) {
        ++calls;
        return DialogAnswer{End::Chosen, fs::path(std::string(title))};
    });
    EXPECT_EQ(engine::platform::open_file_dialog("t", {}).path, fs::path("t"));
    // The replacement refers to the local counter, so it has to be removed before the test
    // returns.
    engine::platform::set_file_dialog({});
    EXPECT_EQ(calls, 1);
}

}  // namespace
