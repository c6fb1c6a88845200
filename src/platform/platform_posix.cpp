/*
 * Implements the platform layer on POSIX, using Linux paths and calls such as /proc/self/exe and
 * sendfile. Each function stands alone. Two file-local helpers are shared: Fd closes its
 * descriptor when it leaves scope, or reports the close result through close(), and throw_errno
 * turns the current errno into std::system_error. send_file_part relies on wait_socket to sleep
 * through EAGAIN on a non-blocking socket. write_new_file and sync_directory together let a new
 * file, and a rename made to it, reach the disk.
 */
#include "platform/platform.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvora::platform {

namespace fs = std::filesystem;

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // When the /proc/self/exe link cannot be read, the current working folder is returned instead
    // of an error.
    if (ec) return fs::current_path();
    return exe.parent_path();
}

fs::path home_dir() {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME gives the root folder rather than an empty path.
    return home && *home ? fs::path(home) : fs::path("/");
}

fs::path temp_dir() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
}

std::optional<fs::path> registry_documents_dir() { return std::nullopt; }

void ensure_standard_streams() {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        // Only a descriptor that is closed, where F_GETFD fails with EBADF, is replaced; an open
        // stream or any other fcntl failure is left alone.
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0) continue;
        // open returns the lowest free number, so the null device may land on the closed
        // descriptor directly and need no dup2; for example, with stdin open and stdout (1)
        // closed, open returns 1 and nothing more is done.
        if (null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

void raise_open_file_limit() {
    rlimit lim{};
    // Only the soft limit is raised, up to the hard one; a failing setrlimit is ignored.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

bool wait_socket(int fd, bool for_write, std::chrono::milliseconds timeout) {
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    // The deadline is fixed once, so a retry after EINTR waits only for the time left rather than
    // a fresh full timeout.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative remainder means the deadline has passed; a remainder of zero still makes one
        // poll that returns at once.
        if (left.count() < 0) return false;
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        // Error or hang-up events also make poll return a positive count, so the caller learns of
        // the failure from its next read or write.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

ReadOnlyFile::ReadOnlyFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
}

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_); }

long long send_file_part(int socket_fd, const ReadOnlyFile& file, std::uint64_t offset, std::size_t count,
                         std::chrono::milliseconds timeout) {
    for (;;) {
        // sendfile advances off, not offset; the caller moves on by the returned count itself.
        auto off = static_cast<off_t>(offset);
        ssize_t n = ::sendfile(socket_fd, file.fd(), &off, count);
        // A partial count is returned as is, without looping for the rest; 0 means offset is at or
        // past the end of the file.
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        // Only EAGAIN, a full socket buffer, waits for writability and retries; any other error or
        // an expired wait gives -1, and each retry waits the full timeout again.
        if (errno != EAGAIN || !wait_socket(socket_fd, true, timeout)) return -1;
    }
}

std::optional<fs::path> find_program(const fs::path& base_dir, const std::string& name) {
    auto runnable = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
    };
    // The tools subfolder is tried before the base folder itself, and both are tried before the
    // search path.
    for (const fs::path& p : {base_dir / "tools" / name, base_dir / name})
        if (runnable(p)) return p;
    const char* path = std::getenv("PATH");
    // Without PATH, a fixed default list is searched.
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry, such as one from a leading colon or "::", is skipped rather than read as
        // the current folder.
        if (!dir.empty() && runnable(fs::path(dir) / name)) return fs::path(dir) / name;
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

namespace {

// Owns one file descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the failure (a delayed write error shows here).
    int close() {
        int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::string get_local_ip() {
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) throw_errno("cannot create a UDP socket");
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
    // A datagram connect only picks the outgoing interface; nothing is sent.
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return "127.0.0.1";
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // getsockname reports the source address the kernel chose for the route to the remote address.
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return "127.0.0.1";
    char text[INET_ADDRSTRLEN] = {};
    // Every failure after the socket exists falls back to loopback rather than throwing.
    if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return "127.0.0.1";
    return text;
}

void write_new_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes an existing file fail with EEXIST instead of being overwritten;
    // write_file_atomically depends on this to pick another temporary name.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd.get() < 0) throw_errno("cannot create " + path.string());
    while (!bytes.empty()) {
        // write may store fewer bytes than asked; the loop resumes after them until all are
        // written.
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw_errno("cannot write " + path.string());
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // fsync comes before close, so the data is on the disk before any rename makes the file
    // visible under its final name.
    if (::fsync(fd.get()) != 0) throw_errno("cannot flush " + path.string());
    // Fd::close returns the close result, which the destructor would discard.
    if (fd.close() != 0) throw_errno("cannot close " + path.string());
}

void sync_directory(const fs::path& folder) {
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure to open or sync the folder is ignored.
    if (fd.get() >= 0) ::fsync(fd.get());
}

// A null times array sets both times to the current time; a relative path resolves against the
// working folder.
bool touch_file(const fs::path& path) { return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0; }

// _exit also skips atexit handlers and the flushing of stdio buffers.
void exit_now(int status) { ::_exit(status); }

}  // namespace kelvora::platform
