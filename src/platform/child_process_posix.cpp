/*
 * Starts a program with fork and execv, with standard input on /dev/null and output on pipes or
 * /dev/null, and learns of a failed start through a close-on-exec report pipe. The constructor
 * returns only after exec succeeded, or reaps the child and throws. wait drains both pipes with
 * poll until they close, then reaps the child and decodes its status; reaped_ keeps kill and the
 * destructor from waiting on it twice.
 */
#include "platform/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace kelvora::platform {

namespace {

using Clock = std::chrono::steady_clock;

// A descriptor closed on scope exit unless released.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

void make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    // O_CLOEXEC keeps these ends out of any other program started meanwhile; dup2 clears the flag
    // on the copies the child uses as 0, 1 and 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_end.fd = fds[0];
    write_end.fd = fds[1];
}

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(char* const* argv, const char* cwd, int in_fd, int out_fd, int err_fd, bool lower_priority,
                             int report_fd) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // the server ignores it; the child must not inherit that
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
        // Every setup failure sends errno through the report pipe and exits with 127, which the
        // parent turns into an exception.
        int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        ::_exit(127);
    }
    // Sockets and files of the server must not leak into the child; the report
    // pipe is close-on-exec already and tells the parent about a failed exec.
    ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    if (lower_priority) (void)!::nice(10);
    // chdir runs after close_range, which only marks descriptors close-on-exec, so report_fd can
    // still carry this failure.
    if (cwd && ::chdir(cwd) != 0) {
        int e = errno;
        (void)!::write(report_fd, &e, sizeof e);
        ::_exit(127);
    }
    ::execv(argv[0], argv);
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Example: a child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options)
    : output_limit_(options.output_limit) {
    if (argv.empty()) throw std::invalid_argument("empty argument list");
    // The argument array and the cwd string are built before fork, since the child may only make
    // async-signal-safe calls.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string cwd = options.working_dir.string();

    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.fd < 0) throw std::system_error(errno, std::generic_category(), "/dev/null");
    Fd out_r, out_w, err_r, err_w, report_r, report_w;
    if (options.capture_output) {
        make_pipe(out_r, out_w);
        make_pipe(err_r, err_w);
    }
    make_pipe(report_r, report_w);

    pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        int out = options.capture_output ? out_w.fd : null_fd.fd;
        int err = options.capture_output ? err_w.fd : null_fd.fd;
        exec_child(args.data(), cwd.empty() ? nullptr : cwd.c_str(), null_fd.fd, out, err,
                   options.below_normal_priority, report_w.fd);
    }
    pid_ = pid;
    // The parent closes its copies of the write ends; otherwise reads would never reach end of
    // file once the child exits.
    out_w.reset();
    err_w.reset();
    report_w.reset();

    // The report pipe closes on a successful exec; an errno arrives otherwise.
    int child_errno = 0;
    ssize_t n;
    do {
        // Zero bytes means the report pipe closed on a successful exec; a full int is the errno
        // the child sent.
        n = ::read(report_r.fd, &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status;
        // Reaped here because the throw means no destructor runs for this object.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        throw std::system_error(child_errno, std::generic_category(), "cannot start " + argv[0]);
    }
    out_fd_ = out_r.release();
    err_fd_ = err_r.release();
}

ChildProcess::~ChildProcess() {
    kill();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

void ChildProcess::kill() {
    // pid_ <= 0 means nothing was started; reaped_ stops a second waitpid on a process id another
    // process may now hold.
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
}

int ChildProcess::reap(std::optional<Clock::time_point> deadline, bool& timed_out) {
    int status = 0;
    for (;;) {
        // With a deadline, waitpid is polled every 10 ms with WNOHANG; without one it blocks until
        // the child ends.
        pid_t r = ::waitpid(pid_, &status, deadline ? WNOHANG : 0);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) return -1;
        if (r == 0) {
            if (Clock::now() >= *deadline) {
                timed_out = true;
                kill();
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    reaped_ = true;
    return decode_status(status);
}

ChildResult ChildProcess::wait(std::optional<std::chrono::milliseconds> limit) {
    ChildResult result;
    std::optional<Clock::time_point> deadline;
    if (limit) deadline = Clock::now() + *limit;
    std::string* sinks[2] = {&result.out, &result.err};
    int* fds[2] = {&out_fd_, &err_fd_};
    char buf[65536];
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        pollfd p[2];
        nfds_t count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (*fds[i] >= 0) {
                // Only open pipes are polled; with capture off both are -1, so the loop is skipped
                // and the child reaped at once.
                p[count] = {*fds[i], POLLIN, 0};
                which[count++] = i;
            }
        int timeout_ms = -1;
        if (deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                result.timed_out = true;
                kill();
                return result;
            }
            // The time left is recomputed each pass and capped at 2^30 ms to fit poll's int
            // timeout.
            timeout_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        int n = ::poll(p, count, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (nfds_t k = 0; k < count; ++k) {
            if (!p[k].revents) continue;
            int i = which[k];
            ssize_t got = ::read(*fds[i], buf, sizeof buf);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // End of file or a read error closes that pipe; the loop ends once both are closed.
            if (got <= 0) {
                ::close(*fds[i]);
                *fds[i] = -1;
                continue;
            }
            std::string& sink = *sinks[i];
            // Bytes past output_limit_ are still read, then dropped, so the child never stalls on
            // a full pipe. Example: limit 100, 90 kept, 30 read gives keep = 10.
            std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(got), output_limit_ - std::min(output_limit_, sink.size()));
            sink.append(buf, keep);
        }
    }
    result.exit_status = reap(deadline, result.timed_out);
    return result;
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options,
                      std::optional<std::chrono::milliseconds> limit) {
    ChildProcess child(argv, options);
    return child.wait(limit);
}

}  // namespace kelvora::platform
