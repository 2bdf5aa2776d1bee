// Loading: source order, the environment, failures that keep the old map.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "config/manager.hpp"

namespace {

namespace fs = std::filesystem;
using zorv::ConfigManager;
using zorv::ErrorKind;

// TempDir gives each test its own directory under the system temp directory and deletes it, with
// everything written into it, when the test ends.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // The name joins two draws of std::random_device after a fixed prefix, so tests running at
        // the same time pick different directories.
        path_ = fs::temp_directory_path() / ("zorv-config-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload makes removal failures silent instead of throwing from a
        // destructor.
        fs::remove_all(path_, ec);
    }
    // Parent directories are created first, so nested names such as "config/zov.yaml" work. The
    // temporary ofstream is closed at the end of its statement, so the file is complete before the
    // path is returned. Binary mode writes the bytes unchanged, which the invalid UTF-8 cases rely
    // on.
    fs::path write(const std::string& name, const std::string& text) const {
        fs::path p = path_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets environment variables for one test and removes them afterwards.
class Env {
public:
    // Every name passed to set() is unset here, so no variable leaks into later tests.
    ~Env() {
        for (const auto& n : names_) ::unsetenv(n.c_str());
    }
    void set(const std::string& name, const std::string& value) {
        ::setenv(name.c_str(), value.c_str(), 1);
        // A name set twice is recorded twice; unsetting it a second time is harmless.
        names_.push_back(name);
    }

private:
    std::vector<std::string> names_;
};

// Sources apply in the order they were added, and a later source replaces only the keys it
// defines. For "shared", yaml gives way to toml and then to json. Nested YAML and JSON maps become
// dotted keys, and "__" in an environment name becomes a dot, so ZORV_LOG__LEVEL overrides
// log.level.
TEST(ConfigManager, LaterSourcesOverrideEarlierOnesKeyByKey) {
    TempDir dir;
    auto yaml = dir.write("base.yaml", "shared: yaml\nonly_yaml: 1\nlog:\n  level: info\n");
    auto toml = dir.write("mid.toml", "shared = \"toml\"\nonly_toml = 2\n");
    auto json = dir.write("top.json", R"({"shared": "json", "log": {"level": "warn"}})");
    Env env;
    env.set("ZORV_LOG__LEVEL", "debug");
    env.set("ZORV_ONLY__ENV", "3");

    ConfigManager m;
    m.add_file_source(yaml);
    m.add_file_source(toml);
    m.add_file_source(json);
    m.add_environment_source();
    ASSERT_TRUE(m.load());
    auto c = m.config();
    EXPECT_EQ(c.get("shared"), "json");
    EXPECT_EQ(c.get("only_yaml"), "1");
    EXPECT_EQ(c.get("only_toml"), "2");
    EXPECT_EQ(c.get("log.level"), "debug");  // the environment comes last
    EXPECT_EQ(c.get("only.env"), "3");

    // A file added after the environment overrides it.
    m.add_file_source(json);
    ASSERT_TRUE(m.load());
    EXPECT_EQ(m.get("log.level"), "warn");
}

// ZORV_Db__Host and ZORV_DB__HOST both map to db.host, and the test expects the one set later to
// win. A single "_" stays in the key, and values are stored untrimmed.
TEST(ConfigManager, EnvironmentVariables) {
    Env env;
    env.set("ZORV_DATABASE__HOST", "db1");
    env.set("ZORV_LOG_LEVEL", "debug");
    env.set("ZORV_Db__Host", "first");
    env.set("ZORV_DB__HOST", "second");  // listed later: wins
    // A bare prefix gives no key, and a lower-case prefix does not match, so neither value appears
    // under any key.
    env.set("ZORV_", "ignored");
    env.set("zorv_lower", "ignored");
    env.set("ZORV_SPACED", "  kept as is ");

    ConfigManager m;
    m.add_environment_source();
    ASSERT_TRUE(m.load());
    auto c = m.config();
    EXPECT_EQ(c.get("database.host"), "db1");
    EXPECT_EQ(c.get("log_level"), "debug");
    EXPECT_EQ(c.get("log.level"), std::nullopt);
    EXPECT_EQ(c.get("db.host"), "second");
    EXPECT_EQ(c.get(""), std::nullopt);
    EXPECT_EQ(c.get("lower"), std::nullopt);
    EXPECT_EQ(c.get("spaced"), "  kept as is ");
}

// The format comes from the extension, matched in any letter case. ".json" counts as a name with
// no extension, so it is skipped, as are "settings" and the unknown ".ini". The two existing files
// that count give the map its two keys.
TEST(ConfigManager, ExtensionChoosesTheFormat) {
    TempDir dir;
    ConfigManager m;
    m.add_file_source(dir.write("upper.JSON", R"({"from_upper_json": 1})"));
    m.add_file_source(dir.write("mixed.YmL", "from_yml: 1\n"));
    m.add_file_source(dir.write(".json", R"({"hidden": 1})"));
    m.add_file_source(dir.write("settings", R"({"no_ext": 1})"));
    m.add_file_source(dir.write("settings.ini", "[x]\ny=1\n"));
    // A missing file, even one inside a missing directory, is skipped rather than failing the
    // load.
    m.add_file_source(dir.path() / "missing.json");
    m.add_file_source(dir.path() / "no-such-dir" / "missing.yaml");
    ASSERT_TRUE(m.load());
    auto c = m.config();
    EXPECT_EQ(c.len(), 2u);
    EXPECT_EQ(c.get("from_upper_json"), "1");
    EXPECT_EQ(c.get("from_yml"), "1");
}

TEST(ConfigManager, FailedLoadKeepsTheCurrentMap) {
    TempDir dir;
    auto good = dir.write("good.yaml", "kept: yes\n");
    const fs::path fifo = dir.path() / "fifo.yaml", urandom_link = dir.path() / "random.json";
    const fs::path sparse = dir.path() / "sparse.toml";
    // Nothing ever opens the FIFO for writing, so reading it would block forever. The case only
    // passes if the loader rejects it before reading.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("/dev/urandom", urandom_link);
    { std::ofstream(sparse) << "a = 1\n"; }
    // 3 << 30 is 3221225472 bytes, well over the 67108864-byte limit named below. A hole keeps the
    // file from using disk space.
    fs::resize_file(sparse, uint64_t{3} << 30);  // a hole: no disk space taken
    struct Case {
        std::string name;
        fs::path path;
        ErrorKind kind;
        std::string text;  // the error's text, or a part of it
    } cases[] = {
        {"directory", dir.path(), ErrorKind::Io, "Is a directory (os error 21)"},
        {"not utf-8", dir.write("latin1.yaml", "name: caf\xe9\n"), ErrorKind::Io,
         "stream did not contain valid UTF-8"},
        {"not utf-8, unknown extension", dir.write("blob.bin", "\xff\xfe"), ErrorKind::Io,
         "stream did not contain valid UTF-8"},
        {"broken json", dir.write("bad.json", "{\"a\": }"), ErrorKind::Serde, "bad.json: "},
        {"broken toml", dir.write("bad.toml", "a = [1,\n"), ErrorKind::TomlError, "bad.toml: "},
        {"broken yaml", dir.write("bad.yaml", "a: [1\n"), ErrorKind::YamlError, "bad.yaml: "},
        // the shortened path names a readable file: it must not be read
        {"NUL in the path", fs::path(dir.write("cfg.json", R"({"wrong": 1})").native() + std::string("\0.yaml", 6)),
         ErrorKind::InvalidInput, "embedded null byte"},
        {"comma-only yaml", dir.write("comma.yaml", ","), ErrorKind::YamlError, "comma.yaml: line 1, column 1"},
        // Not read at all, and never waited for: a FIFO without a writer
        // would block the reader for good.
        {"fifo", fifo, ErrorKind::Io, fifo.native() + ": not a regular file"},
        {"device", "/dev/zero", ErrorKind::Io, "/dev/zero: not a regular file"},
        {"link to a device", urandom_link, ErrorKind::Io, urandom_link.native() + ": not a regular file"},
        {"sparse 3 GB file", sparse, ErrorKind::Io, sparse.native() + ": larger than 67108864 bytes"},
    };
    // Each case starts from a manager loaded with the good file and a copy that shares its map. It
    // then adds the failing source and a valid file after it.
    for (const auto& c : cases) {
        ConfigManager m;
        m.add_file_source(good);
        ASSERT_TRUE(m.load());
        // The copy is taken before the failing source is added. Comparing both maps afterwards
        // shows that the failed load published nothing, not even part of a map.
        ConfigManager copy = m;  // shares the map
        // The failing source stops the load: the file after it is not read.
        m.add_file_source(c.path);
        m.add_file_source(dir.write("after.json", R"({"after": 1})"));
        auto r = m.load();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        // Only a substring of the first error field is required, so path prefixes and any
        // OS-specific text around it do not matter.
        EXPECT_NE(r.error().field(0).find(c.text), std::string::npos) << c.name << ": " << r.error().display();
        EXPECT_EQ(m.config().keys(), copy.config().keys());
        EXPECT_EQ(m.config().values(), copy.config().values());
        EXPECT_EQ(m.get("kept"), "yes") << c.name;
        EXPECT_EQ(m.get("after"), std::nullopt) << c.name;
    }
}

TEST(ConfigManager, LoadReplacesTheWholeMapAndCopiesShareIt) {
    TempDir dir;
    auto file = dir.write("c.yaml", "old: 1\nsame: a\n");
    ConfigManager m;
    m.add_file_source(file);
    // The copy shares the map, so a load through either manager is seen by both.
    ConfigManager copy = m;
    EXPECT_TRUE(m.shares_map_with(copy));
    ASSERT_TRUE(m.load());
    EXPECT_EQ(copy.get("old"), "1");

    dir.write("c.yaml", "new: 2\nsame: b\n");
    ASSERT_TRUE(copy.load());
    // The reload through the copy builds a new map from scratch. "old" is gone from m, not merged
    // with the new keys.
    EXPECT_EQ(m.get("old"), std::nullopt);  // gone: nothing is merged
    EXPECT_EQ(m.get("new"), "2");
    EXPECT_EQ(m.get("same"), "b");

    // A copy handed out earlier is a snapshot.
    auto snapshot = m.config();
    dir.write("c.yaml", "same: c\n");
    ASSERT_TRUE(m.load());
    EXPECT_EQ(snapshot.get("same"), "b");
    EXPECT_EQ(copy.get("same"), "c");
}

// ma loads only a.json (x=1, y=1), and mb loads a then b (x=2, y=2) into the same shared map.
// Loads alternate on another thread while this thread reads. If a reader ever saw half of a
// replacement, x and y would differ.
TEST(ConfigManager, ReadersSeeWholeMaps) {
    TempDir dir;
    auto a = dir.write("a.json", R"({"x": "1", "y": "1"})");
    auto b = dir.write("b.json", R"({"x": "2", "y": "2"})");
    ConfigManager ma, mb;
    ma.add_file_source(a);
    // The assignment makes mb share ma's map, but mb's source list then grows on its own.
    mb = ma;
    mb.add_file_source(b);  // mb's sources: a then b
    ASSERT_TRUE(ma.load());
    std::atomic<bool> stop{false};
    std::thread loader([&] {
        // Odd rounds load through ma and even rounds through mb, 200 loads in all.
        for (int i = 0; i < 200; ++i) {
            (void)(i % 2 ? ma.load() : mb.load());
        }
        stop = true;
    });
    while (!stop) {
        auto c = ma.config();
        ASSERT_EQ(c.get("x"), c.get("y"));
    }
    loader.join();
}

// new_default() looks for config/zov with the .yaml, .yml, .toml and .json extensions under the
// current directory, then adds the environment: five sources in that order. json comes last among
// the files, so "order" ends as "json".
TEST(ConfigManager, DefaultSourcesUnderTheCurrentDirectory) {
    TempDir dir;
    dir.write("config/zov.yaml", "order: yaml\nfrom_yaml: 1\n");
    dir.write("config/zov.yml", "order: yml\n");
    dir.write("config/zov.toml", "order = \"toml\"\n");
    dir.write("config/zov.json", R"({"order": "json"})");
    Env env;
    env.set("ZORV_FROM__ENV", "1");
    fs::path before = fs::current_path();
    // The current directory is changed only around new_default() and restored before any check, so
    // the stored absolute paths and loaded values come from that call.
    fs::current_path(dir.path());
    ConfigManager m = ConfigManager::new_default();
    fs::current_path(before);

    ASSERT_EQ(m.sources().size(), 5u);
    EXPECT_EQ(m.sources()[0].path, dir.path() / "config" / "zov.yaml");
    EXPECT_EQ(m.sources()[3].path, dir.path() / "config" / "zov.json");
    EXPECT_EQ(m.sources()[4].kind, zorv::ConfigSource::Kind::Environment);
    EXPECT_EQ(m.get("order"), "json");
    EXPECT_EQ(m.get("from_yaml"), "1");
    EXPECT_EQ(m.get("from.env"), "1");
}

// The broken JSON makes the default load fail, so the manager keeps its initial empty map. Even
// the environment key is absent.
TEST(ConfigManager, DefaultWithABrokenFileStaysEmpty) {
    TempDir dir;
    dir.write("config/zov.json", "{");
    Env env;
    env.set("ZORV_FROM__ENV", "1");
    fs::path before = fs::current_path();
    fs::current_path(dir.path());
    ConfigManager m = ConfigManager::new_default();
    fs::current_path(before);
    EXPECT_EQ(m.config().len(), 0u);
}

}  // namespace
