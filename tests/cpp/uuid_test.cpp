#include "core/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "fork_support.hpp"
#include "observability/tracer.hpp"

namespace zorv {
namespace {

TEST(Uuid, VersionFourTextAndUnique) {
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        std::string u = uuid_v4();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        for (size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(u[k], '-');
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 10000u);
}

// Pre-forked workers must not hand out their parent's next ids.
TEST(Uuid, ForkedChildDrawsItsOwn) {
    (void)uuid_v4();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string u = uuid_v4();
        (void)!write(fds[1], u.data(), u.size());
        _exit(0);
    }
    close(fds[1]);
    char buf[36] = {};
    ASSERT_EQ(read(fds[0], buf, sizeof buf), 36);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    EXPECT_NE(std::string(buf, 36), uuid_v4());
}

// The per-thread generator is seeded anew in a forked child, as the id
// source is: a tracer that samples half the traces must not make its
// parent's next decisions there (nor retry jitter run in step).
TEST(ForkedRandom, ATracerSamplingHalfDecidesAfreshInTheChild) {
    observability::Tracer tracer(0.5);
    // 64 sampling decisions, one character each.
    auto decide = [&] {
        std::string out;
        for (int i = 0; i < 64; ++i) {
            auto id = tracer.start_trace("t");
            out += id ? '1' : '0';
            if (id) (void)tracer.end_span(tracer.current_context()->span_id.value(), "Ok");
        }
        return out;
    };
    (void)decide();  // the generator is seeded before the fork
    test::ForkedWorkers child(1, [&](int) { return decide(); }, std::chrono::seconds(10));
    auto ends = child.finish();
    ASSERT_EQ(ends[0].trouble, "");
    ASSERT_EQ(ends[0].report.size(), 64u);
    EXPECT_NE(ends[0].report, decide());
}

}  // namespace
}  // namespace zorv
