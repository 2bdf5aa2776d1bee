// A copy of the environment, and the loads and tool runs that read it
// instead of the live one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "config/manager.hpp"
#include "core/environment.hpp"
#include "device/probe.hpp"

namespace {

using zorv::Environment;

// The prefixed copy is expected to list B before A, which is the order they were set in, and to
// keep A's empty value as "NAME=".
TEST(Environment, CaptureCopiesThePrefixedVariablesInTheirOrder) {
    ::setenv("ZORV_ENVTEST_B", "x=y", 1);
    ::setenv("ZORV_ENVTEST_A", "", 1);
    // A value containing '=' is kept whole, because only the first '=' ends the name.
    Environment some = Environment::capture("ZORV_ENVTEST_");
    Environment all = Environment::capture();
    ::setenv("ZORV_ENVTEST_B", "changed", 1);  // the copy keeps what it took
    ::unsetenv("ZORV_ENVTEST_A");
    ::unsetenv("ZORV_ENVTEST_B");
    EXPECT_EQ(some.entries(), (std::vector<std::string>{"ZORV_ENVTEST_B=x=y", "ZORV_ENVTEST_A="}));
    EXPECT_EQ(all.get("ZORV_ENVTEST_B"), "x=y");
    EXPECT_EQ(all.get("PATH").has_value(), std::getenv("PATH") != nullptr);
}

// The first entry of exactly that name wins, so PATH gives "/a" and not "/c". A prefix such as PAT
// never matches, and entries with no '=' or with an empty name are never found.
TEST(Environment, GetFindsTheFirstEntryOfExactlyThatName) {
    Environment e({"PATHX=/b", "PATH=/a", "PATH=/c", "EMPTY=", "NOEQ", "=v"});
    struct Case {
        const char* name;
        std::optional<std::string_view> want;
    } cases[] = {{"PATH", "/a"}, {"PATHX", "/b"}, {"PAT", std::nullopt}, {"EMPTY", ""},
                 {"NOEQ", std::nullopt}, {"", std::nullopt}, {"MISSING", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(e.get(c.name), c.want) << c.name;
}

TEST(Environment, LoadReadsTheCopyNotTheProcess) {
    ::setenv("ZORV_ENVTEST__LIVE", "1", 1);
    zorv::ConfigManager m;
    m.add_environment_source();
    // Only ZORV_ entries are loaded: a double underscore nests the key, a single one stays in the
    // key, and the live variable set above is never seen, which leaves two keys.
    ASSERT_TRUE(m.load(Environment({"ZORV_DB__HOST=db1", "OTHER=2", "ZORV_LOG_LEVEL=debug"})));
    ::unsetenv("ZORV_ENVTEST__LIVE");
    EXPECT_EQ(m.get("db.host"), "db1");
    EXPECT_EQ(m.get("log_level"), "debug");
    EXPECT_EQ(m.get("envtest.live"), std::nullopt);
    EXPECT_EQ(m.config().len(), 2u);
}

// The tool is looked up on the copy's PATH and sees only the copy.
TEST(Environment, ToolRunsWithTheCopy) {
    using zorv::device::CommandRun;
    // The tool is found only on the copy's PATH, so a PATH without it means the tool never starts,
    // and the output printed by env is exactly the copy.
    struct Case {
        std::vector<std::string> entries;
        CommandRun::Outcome outcome;
        std::string output;
    } cases[] = {
        {{"PATH=/usr/bin:/bin", "ZORV_ONLY=1"}, CommandRun::Exited, "PATH=/usr/bin:/bin\nZORV_ONLY=1\n"},
        {{"PATH=/nonexistent"}, CommandRun::NotStarted, ""},
        {{}, CommandRun::Exited, ""},  // no PATH: the usual directories
    };
    for (const Case& c : cases) {
        Environment env(c.entries);
        CommandRun r = zorv::device::run_command({"env"}, std::chrono::seconds(10), &env);
        EXPECT_EQ(r.outcome, c.outcome) << c.entries.size();
        EXPECT_EQ(r.output, c.output) << c.entries.size();
    }
}

}  // namespace
