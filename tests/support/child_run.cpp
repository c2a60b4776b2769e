/*
 * Forks a child that runs the given function, measures it and sends one fixed-size Report back
 * through a pipe, while the parent waits against a deadline. The parent gathers bytes until the
 * report is whole, the pipe ends or the time runs out, then kills the child if it overran and
 * reaps it in every case. Both sides can pass the struct as raw memory because they are the same
 * binary.
 */
#include "support/child_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kwtest {

namespace {

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"), -1 when unknown.
int64_t StatusBytes(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    int64_t value = -1;
    const size_t n = strlen(field);
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            // The kernel gives these figures in kB: a line with 1234 becomes 1263616 bytes.
            value = int64_t(strtoll(line + n + 1, nullptr, 10)) * 1024;
            break;
        }
    }
    fclose(f);
    return value;
}

struct Report {
    int value;
    int64_t peak;
    double seconds;
};

[[noreturn]] void ChildMain(const std::function<int()> &fn, int fd) {
    // Resets the kernel's peak to the present resident size (Linux 4.0 and later).
    if (int c = open("/proc/self/clear_refs", O_WRONLY); c >= 0) {
        (void)!write(c, "5", 1);
        close(c);
    }
    const int64_t start = StatusBytes("VmRSS");
    const double t0 = Now();
    Report r{};
    r.value = fn();
    r.seconds = Now() - t0;
    const int64_t peak = StatusBytes("VmHWM");
    r.peak = peak >= 0 && start >= 0 && peak > start ? peak - start : 0;
    (void)!write(fd, &r, sizeof(r));
    close(fd);
    // Leaves without exit(), so that exit handlers and stdio buffers inherited from the parent are
    // not run or flushed a second time.
    _exit(0);
}

}  // namespace

bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

ChildResult RunInChild(const std::function<int()> &fn, double bound_seconds) {
    ChildResult result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        ChildMain(fn, fds[1]);
    }
    // With this copy left open, read() would never see the end of the pipe after the child dies,
    // and a crash would pass for a hang.
    close(fds[1]);
    Report r{};
    size_t got = 0;
    const double deadline = Now() + bound_seconds;
    while (got < sizeof(r)) {
        const double left = deadline - Now();
        if (left <= 0) {
            result.timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        // Adding 1 rounds up: with 0.0004 s left the wait is 1 ms, not a busy poll of 0.
        const int ready = poll(&p, 1, int(left * 1000) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = read(fds[0], reinterpret_cast<char *>(&r) + got, sizeof(r) - got);
        if (n <= 0) break;  // the child ended without reporting
        got += size_t(n);
    }
    close(fds[0]);
    if (result.timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // After a timeout the SIGKILL is the parent's own, so it is not given as the child's signal.
    if (WIFSIGNALED(status) && !result.timed_out) result.signal = WTERMSIG(status);
    if (got == sizeof(r)) {
        result.finished = true;
        result.value = r.value;
        result.peak_rss_bytes = r.peak;
        result.seconds = r.seconds;
    }
    return result;
}

}  // namespace kwtest
