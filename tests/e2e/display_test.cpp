// The virtual display the end-to-end runs share: a run's watcher connects right after the previous
// run's program and watcher left, and must get in.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include "support/e2e.hpp"

namespace {

TEST(E2eDisplay, TakesAConnectionRightAfterTheLastOneLeft) {
    const support::e2e::Display display;
    // A server that resets when its last client leaves refuses about one such connection in six.
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        ::Display* dpy = XOpenDisplay(display.name().c_str());
        if (dpy == nullptr) {
            ++refused;
            continue;
        }
        XSync(dpy, False);
        XCloseDisplay(dpy);
    }
    EXPECT_EQ(refused, 0);
}

}  // namespace
