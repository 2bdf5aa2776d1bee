#include "log/writer_life.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace zorv::log_detail {

bool WriterLife::only_writers_left(int exiting) noexcept {
    int fd;
    do fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    char buf[1024];
    ssize_t n;
    do n = ::read(fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // The command name may hold anything: count fields after its last ')'.
    const char* p = std::strrchr(buf, ')');
    if (!p) return false;
    const char* end = buf + n;
    while (p < end && (*p == ')' || *p == ' ')) ++p;
    // A main thread that has ended while others run (pthread_exit) stays a
    // zombie, still counted, until the process ends.
    const bool main_gone = p < end && *p == 'Z';
    // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt
    // cmajflt utime stime cutime cstime priority nice num_threads
    for (int field = 0; field < 17; ++field) {
        while (p < end && *p != ' ') ++p;
        while (p < end && *p == ' ') ++p;
    }
    long threads = 0;
    auto r = std::from_chars(p, end, threads);
    if (r.ec != std::errc() || threads <= 0) return false;
    return threads - (main_gone ? 1 : 0) <= running_.load(std::memory_order_relaxed) + exiting;
}

}  // namespace zorv::log_detail
