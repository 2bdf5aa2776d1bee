// Real RabbitMQ brokers for the tests: the shared one (ZORV_TEST_AMQP_URL, or
// one started here for the process) and brokers of a test's own, which it
// may take down and bring back. Both run through scripts/rabbitmq.sh.
#pragma once

#include <string>
#include <string_view>

namespace zorv::test {

class RabbitProcess {
public:
    RabbitProcess();  // waits until the broker takes connections
    ~RabbitProcess();
    RabbitProcess(const RabbitProcess&) = delete;
    RabbitProcess& operator=(const RabbitProcess&) = delete;

    const std::string& url() const { return url_; }
    // The node stays up; its listener and every connection go away.
    void stop_app();
    void start_app();

private:
    std::string dir_;
    std::string url_;
};

const std::string& test_amqp_url();

// A queue name no other test process uses.
std::string unique_queue_name(std::string_view base);

// Number of AMQP I/O threads running in this process, once it has come down
// to `expected` (or after a while).
int settled_amqp_threads(int expected);

}  // namespace zorv::test
