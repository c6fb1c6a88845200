// The child-process owner that runs the extractor and ffmpeg.
#include "platform/child_process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace kelvora::platform;
using namespace std::chrono_literals;

// Exit status 3 is returned as given, and each stream is captured separately, newline included.
TEST(HdChildProcess, CapturesBothStreamsAndTheExitStatus) {
    ChildResult r = run_child({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.timed_out);
}

TEST(HdChildProcess, ArgumentsReachTheProgramUnchanged) {
    // No shell in between: quotes, blanks and semicolons arrive as written.
    ChildResult r = run_child({"/usr/bin/printf", "%s|", "a b", "'c'", "; rm -rf x", "$HOME"});
    // printf reuses its format for each argument, so each one appears once, followed by a bar.
    EXPECT_EQ(r.out, "a b|'c'|; rm -rf x|$HOME|");
}

TEST(HdChildProcess, LargeOutputOnBothStreamsDoesNotStall) {
    // Megabytes on both pipes exceed what a pipe holds, so the child can finish only if both are
    // drained while it runs.
    ChildResult r = run_child({"/bin/sh", "-c", "head -c 3000000 /dev/zero; head -c 2000000 /dev/zero >&2"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.size(), 3000000u);
    EXPECT_EQ(r.err.size(), 2000000u);
    ChildOptions small;
    small.output_limit = 1000;
    // With output_limit 1000 the child still exits 0, and only the first 1000 bytes are kept.
    r = run_child({"/bin/sh", "-c", "head -c 3000000 /dev/zero"}, small);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.size(), 1000u);
}

TEST(HdChildProcess, MissingProgramThrows) {
    // A missing program or working folder surfaces as std::system_error, not as an exit status.
    EXPECT_THROW(run_child({"/nonexistent/ffmpeg", "-version"}), std::system_error);
    ChildOptions bad_dir;
    bad_dir.working_dir = "/nonexistent/folder";
    EXPECT_THROW(run_child({"/bin/true"}, bad_dir), std::system_error);
}

TEST(HdChildProcess, BelowNormalPriorityIsNicePlusTen) {
    auto niceness = [](bool lower) {
        ChildOptions o;
        o.below_normal_priority = lower;
        // nice with no arguments prints its own niceness; the lowered run must read ten higher,
        // capped at 19.
        return std::stoi(run_child({"/usr/bin/nice"}, o).out);
    };
    int normal = niceness(false);
    EXPECT_EQ(niceness(true), std::min(19, normal + 10));
}

TEST(HdChildProcess, WorkingFolderAndEmptyInput) {
    ChildOptions o;
    o.working_dir = fs::temp_directory_path();
    // The canonical form is used because the temp folder may be reached through a symbolic link.
    EXPECT_EQ(run_child({"/bin/pwd"}, o).out, fs::canonical(fs::temp_directory_path()).string() + "\n");
    ChildResult cat = run_child({"/bin/cat"});  // stdin is the null device: ends at once
    EXPECT_EQ(cat.exit_status, 0);
    EXPECT_EQ(cat.out, "");
}

TEST(HdChildProcess, ServerDescriptorsDoNotLeak) {
    // A descriptor opened without close-on-exec, like a socket of the server.
    std::FILE* leaked = std::fopen("/proc/self/status", "r");
    ASSERT_NE(leaked, nullptr);
    // fopen sets no close-on-exec, so the child inherits this descriptor unless run_child closes
    // extra ones.
    ChildResult r = run_child({"/bin/ls", "/proc/self/fd"});
    std::fclose(leaked);
    std::istringstream lines(r.out);
    std::vector<std::string> fds;
    for (std::string fd; std::getline(lines, fd);) fds.push_back(fd);
    // 0, 1, 2 and the folder that ls itself reads.
    EXPECT_LE(fds.size(), 4u) << r.out;
}

TEST(HdChildProcess, TimeLimitKills) {
    auto started = std::chrono::steady_clock::now();
    // A 30 s sleep under a 200 ms limit must end well within 10 s; the second run checks the limit
    // without captured output.
    ChildResult r = run_child({"/bin/sleep", "30"}, {}, 200ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ChildOptions quiet;
    quiet.capture_output = false;
    r = run_child({"/bin/sleep", "30"}, quiet, 200ms);
    EXPECT_TRUE(r.timed_out);
}

TEST(HdChildProcess, OwnerKillsAndReapsItsChild) {
    int pid;
    {
        ChildProcess child({"/bin/sleep", "30"});
        pid = child.pid();
        EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
    }
    // Leaving scope destroys the owner, and the missing /proc entry shows the child was both
    // killed and waited for.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));  // not even a zombie
}

TEST(HdChildProcess, ExitBySignal) {
    ChildResult r = run_child({"/bin/sh", "-c", "kill -9 $$"});
    // Death by signal 9 is reported as 128 plus the signal number, as shells do.
    EXPECT_EQ(r.exit_status, 128 + 9);
}
