#pragma once
// Child processes started from an argument list, never through a shell.
// One owner per child: a child still running when its owner goes away is
// killed and reaped, so no process outlives the work that started it.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::platform {

struct ChildOptions {
    std::filesystem::path working_dir;   // empty: the server's own
    bool hidden = true;                  // no console window; nothing to hide on this platform
    bool below_normal_priority = false;  // nice +10 in the child
    bool capture_output = true;          // stdout and stderr kept in memory; else the null device
    std::size_t output_limit = 64u << 20;  // bytes kept per stream; the rest is read and dropped
};

struct ChildResult {
    int exit_status = -1;  // the exit code, or 128 + the signal that ended it
    bool timed_out = false;
    std::string out;
    std::string err;
};

class ChildProcess {
public:
    // argv[0] is the program's path; it is not searched for. Throws
    // std::system_error when the program cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    int pid() const { return pid_; }

    // Collects the output until the child has ended and reaps it. With a limit,
    // a child still running when it passes is killed (timed_out set). Call once.
    ChildResult wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // Kills a child that is still running (SIGKILL) and reaps it.
    void kill();

private:
    int reap(std::optional<std::chrono::steady_clock::time_point> deadline, bool& timed_out);

    int pid_ = -1;
    bool reaped_ = false;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::size_t output_limit_;
};

// Starts the program, waits for it (see ChildProcess::wait) and returns its result.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {},
                      std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace kelvora::platform
