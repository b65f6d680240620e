/*
 * Feeds spellings of one setting through the parser and applies each result to an app, expecting
 * the same executor kind on the three schedules it samples; case, padding or a suffix is enough to
 * fall back to single-threaded.
 */
#include <gtest/gtest.h>

#include "client/startup/executor.hpp"

namespace {

TEST(Executor, OnlyExactlyMultiKeepsTheMultiThreadedExecutor) {
    struct Case {
        std::optional<std::string_view> value;
        bool multi;
    } cases[] = {
        {std::nullopt, false}, {"", false},      {"Multi", false}, {"MULTI", false},
        {"multi ", false},     {" multi", false}, {"multi2", false}, {"multi", true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(client::executor::multi_requested(c.value), c.multi) << (c.value ? *c.value : "(unset)");
        // A fresh app for each case, so an earlier choice cannot carry over.
        engine::App app;
        client::executor::choose(app, c.multi);
        for (auto s : {engine::Schedule::Startup, engine::Schedule::FixedUpdate, engine::Schedule::Last})
            EXPECT_EQ(app.schedule(s).executor(),
                      c.multi ? engine::ExecutorKind::MultiThreaded : engine::ExecutorKind::SingleThreaded);
    }
}

}  // namespace
