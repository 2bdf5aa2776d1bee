#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fs/file_system.hpp"
#include "test_util.hpp"

using zorv::FileSystem;
using zorv::testing::slurp;
using zorv::testing::TempDir;
namespace stdfs = std::filesystem;
namespace rules = zorv::path_rules;

TEST(PathRules, FileNameAndParent) {
    struct Case {
        const char* path;
        std::optional<std::string> name, parent;
    };
    const Case cases[] = {
        {"", std::nullopt, std::nullopt},
        {"/", std::nullopt, std::nullopt},
        {"a.txt", "a.txt", ""},
        {"a/b/c.log", "c.log", "a/b"},
        {"a/b/", "b", "a"},
        {"/a", "a", "/"},
        {"./a", "a", "."},
        {"a/.", "a", ""},
        {"a/..", std::nullopt, "a"},
        {".", std::nullopt, ""},
        {"a//b", "b", "a"},
        {"a/./b", "b", "a"},
        {"./a/./b/", "b", "./a"},
        {"/./a", "a", "/"},
        {"//x", "x", "/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rules::file_name(c.path), c.name) << c.path;
        EXPECT_EQ(rules::parent(c.path), c.parent) << c.path;
    }
}

TEST(PathRules, StaysInside) {
    for (const char* p : {"a", "a/b", "a/../b", "./a", "", "a/b/../..", "x/./y"}) EXPECT_TRUE(rules::stays_inside(p)) << p;
    for (const char* p : {"..", "../a", "a/../..", "/etc/passwd", "a/../../b", "//x"}) EXPECT_FALSE(rules::stays_inside(p)) << p;
}

TEST(FileSystem, CategoryPathsNeverLeaveTheDataRoot) {
    TempDir dir;
    FileSystem fs(dir.path() / "proj");
    for (const char* bad : {"../escape/x.txt", "a/../../escape/x.txt", "/tmp/abs.txt", ".."}) {
        auto r = fs.ensure_category_path("logs", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), zorv::ErrorKind::InvalidInput);
    }
    EXPECT_FALSE(stdfs::exists(dir / "proj/.zov/escape"));
    EXPECT_FALSE(stdfs::exists(dir / "proj/escape"));

    auto ok = fs.ensure_category_path("reports", "a/../b/c.txt");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->native(), (dir / "proj/.zov/reports/a/../b/c.txt").native());
    EXPECT_TRUE(stdfs::is_directory(dir / "proj/.zov/reports/a/../b"));
}

TEST(FileSystem, AtomicWriteFromManyThreadsAtOnce) {
    TempDir dir;
    FileSystem fs(dir.path());
    auto target = dir / "out/state.json";
    constexpr int kThreads = 8, kRounds = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string body(4096, static_cast<char>('a' + t));
            for (int i = 0; i < kRounds; ++i)
                if (!fs.atomic_write_text(target, body)) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // One writer's whole content, never a mix; no temporary file left.
    std::string got = slurp(target);
    ASSERT_EQ(got.size(), 4096u);
    EXPECT_EQ(got, std::string(4096, got[0]));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "out"), stdfs::directory_iterator{}), 1);
}

TEST(FileSystem, FailedAtomicWriteLeavesTargetAndNoTemporary) {
    TempDir dir;
    FileSystem fs(dir.path());
    // A non-empty directory in the target's place makes the rename fail.
    stdfs::create_directories(dir / "t/target/inner");
    auto r = fs.atomic_write_bytes(dir / "t/target", "data");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("atomic_write_bytes rename failed: ")) << r.error().display();
    EXPECT_TRUE(r.error().display().ends_with(")"));
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "t"), stdfs::directory_iterator{}), 1);
    EXPECT_TRUE(stdfs::is_directory(dir / "t/target/inner"));
}

TEST(FileSystem, AtomicWriteKeepsLongNamesWithinLimits) {
    TempDir dir;
    FileSystem fs(dir.path());
    std::string name(250, 'n');
    ASSERT_TRUE(fs.atomic_write_text(dir / name, "x"));
    EXPECT_EQ(slurp(dir / name), "x");
}

TEST(FileSystem, WriteJsonIsPrettyAndSorted) {
    TempDir dir;
    FileSystem fs(dir.path());
    nlohmann::json v = {{"b", 1}, {"a", {{"z", 0.5}}}};
    ASSERT_TRUE(fs.write_json(fs.observability_dir() / "s.json", v));
    EXPECT_EQ(slurp(dir / ".zov/observability/s.json"), "{\n  \"a\": {\n    \"z\": 0.5\n  },\n  \"b\": 1\n}");
}

TEST(FileSystem, CopyOntoItselfKeepsTheFile) {
    TempDir dir;
    FileSystem fs(dir.path());
    ASSERT_TRUE(fs.append_text(dir / "f.txt", "keep me"));
    auto r = fs.copy_file(dir / "f.txt", dir / "./f.txt");
    ASSERT_FALSE(r);
    EXPECT_EQ(slurp(dir / "f.txt"), "keep me");
}
