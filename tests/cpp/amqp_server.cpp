/*
 * Starts and stops RabbitMQ brokers for tests by running scripts/rabbitmq.sh, giving each broker a
 * fresh temporary directory that is passed to every script command. RabbitProcess starts a broker
 * in its constructor and stops it, removing the directory, in its destructor. test_amqp_url
 * prefers a URL from the environment and otherwise keeps one RabbitProcess alive for the whole
 * process. unique_queue_name keeps tests from sharing queues, and settled_amqp_threads waits for
 * AMQP I/O threads to wind down.
 */
#include "amqp_server.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

#include "queue/backends/amqp_connection.hpp"

namespace zorv::test {

namespace {

std::string script() { return std::string(ZORV_SOURCE_DIR) + "/scripts/rabbitmq.sh"; }

// Collects all of the command's stdout. A nonzero status from pclose throws and discards the
// output. Trailing CR and LF are stripped, so a printed URL can be used as it is.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    std::array<char, 256> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    int rc = ::pclose(p);
    if (rc != 0) throw std::runtime_error(cmd + " failed");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace

RabbitProcess::RabbitProcess() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
    // literal.
    char tmpl[] = "/tmp/zorv-amqp-test.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    try {
        // The script's start command prints the broker's URL on stdout.
        url_ = run("bash " + script() + " start " + dir_);
    } catch (const std::exception& e) {
        // The script has stopped whatever it started, and said why here.
        std::ifstream in(dir_ + "/failure");
        std::string why((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove_all(dir_);
        throw std::runtime_error("the test's own RabbitMQ broker did not start: " + why);
    }
}

RabbitProcess::~RabbitProcess() {
    try {
        // The directory is removed only if stop succeeds (&&). Any failure is swallowed so the
        // destructor never throws.
        run("bash " + script() + " stop " + dir_ + " && rm -rf " + dir_);
    } catch (...) {
    }
}

void RabbitProcess::stop_app() {
    try {
        run("bash " + script() + " stop-app " + dir_);
    } catch (...) {
        // Its connections must end all the same: the whole broker goes.
        run("bash " + script() + " stop " + dir_);
        // Rethrows the stop-app failure once the whole broker is stopped; if that stop also fails,
        // its own exception escapes instead.
        throw;
    }
}
void RabbitProcess::start_app() { run("bash " + script() + " start-app " + dir_); }

const std::string& test_amqp_url() {
    static const std::string url = [] {
        // A non-empty variable wins, and then no broker is started.
        if (const char* u = std::getenv("ZORV_TEST_AMQP_URL"); u && *u) return std::string(u);
        // Kept for the life of the process; stopped at exit.
        static std::unique_ptr<RabbitProcess> own = std::make_unique<RabbitProcess>();
        return own->url();
    }();
    return url;
}

std::string unique_queue_name(std::string_view base) {
    static std::atomic<int> counter{0};
    // The pid separates test processes and the counter separates calls within one; base "jobs"
    // gives "zorv-test-jobs-<pid>-0", then "-1".
    return "zorv-test-" + std::string(base) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

int settled_amqp_threads(int expected) {
    // Polls at most 200 times, 10 ms apart (about two seconds). It returns the live count even if
    // that never reached expected, so the caller's comparison shows the mismatch.
    for (int i = 0; i < 200; ++i) {
        if (queue::AmqpConnection::live_threads() == expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return queue::AmqpConnection::live_threads();
}

}  // namespace zorv::test
