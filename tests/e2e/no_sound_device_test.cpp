// A machine without a sound device still plays: the program says so once and runs silent.
#include <gtest/gtest.h>

#include "support/e2e.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

#ifdef BRUMAK_EXE

namespace {

TEST(NoSoundDevice, OneWarningThenASilentGame) {
    support::TempDir tmp;
    support::e2e::Display display;
    auto o = support::e2e::program_options(BRUMAK_EXE, tmp.path(), test_disc::shared_default().bin, &display);
    o.env["BRUMAK_LOG"] = "warn";
    // A driver no SDL build has: opening the output fails the way a machine without sound does.
    o.env["SDL_AUDIODRIVER"] = "no-such-driver";
    o.close_after = std::chrono::milliseconds(500);
    const auto r = support::e2e::run(o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.title.has_value());
    const std::string warning = "no audio output: ";
    const auto at = r.err.find(warning);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(warning, at + 1), std::string::npos) << "said more than once:\n" << r.err;
}

}  // namespace

#endif
