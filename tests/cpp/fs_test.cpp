#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// A NUL would cut the path short at the system call: every operation refuses
// it before touching the disk, and the file the short path names survives.
TEST(FileSystem, PathsWithNulAreRefused) {
    TempDir dir;
    FileSystem fs(dir.path());
    const std::string victim = (dir / "victim").native();
    std::ofstream(victim) << "keep";
    const FileSystem::Path nul(victim + std::string("\0.bak", 5));
    using R = zorv::Result<void>;
    auto drop = [](auto r) { return r ? R{} : R{std::unexpected(r.error())}; };
    struct Case {
        const char* name;
        std::function<R()> call;
    } cases[] = {
        {"remove_file", [&] { return fs.remove_file(nul); }},
        {"remove_dir_all", [&] { return fs.remove_dir_all(nul); }},
        {"read_text", [&] { return drop(fs.read_text(nul)); }},
        {"atomic_write_text", [&] { return fs.atomic_write_text(nul, "x"); }},
        {"atomic_write_bytes", [&] { return fs.atomic_write_bytes(nul, "x"); }},
        {"write_json", [&] { return fs.write_json(nul, nlohmann::json(1)); }},
        {"append_text", [&] { return fs.append_text(nul, "x"); }},
        {"copy_file from", [&] { return fs.copy_file(nul, dir / "copy"); }},
        {"copy_file to", [&] { return fs.copy_file(dir / "other", nul); }},
        {"safe_mkdir", [&] { return drop(FileSystem::safe_mkdir(nul)); }},
        {"ensure_parent_dir", [&] { return drop(fs.ensure_parent_dir(FileSystem::Path(victim + std::string("\0/x", 3)))); }},
        {"ensure_category_path", [&] { return drop(fs.ensure_category_path("logs", std::string("..\0", 3))); }},
    };
    std::ofstream(dir / "other") << "other";
    for (const auto& c : cases) {
        R r = c.call();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), zorv::ErrorKind::InvalidInput) << c.name;
        EXPECT_EQ(r.error().field(0), "embedded null byte") << c.name;
        EXPECT_EQ(slurp(victim), "keep") << c.name;
    }
    EXPECT_FALSE(fs.exists(nul));
    EXPECT_FALSE(stdfs::exists(dir / "copy"));
    EXPECT_EQ(slurp(dir / "other"), "other");
}
