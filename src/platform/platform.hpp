#pragma once
// The operating-system layer. Nothing outside src/platform includes OS headers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::platform {

// Folder of the running executable.
std::filesystem::path executable_dir();
// The user's home folder ($HOME), and the temporary folder ($TMPDIR, else /tmp).
std::filesystem::path home_dir();
std::filesystem::path temp_dir();
// The Documents folder that the system registry names; none on this platform.
std::optional<std::filesystem::path> registry_documents_dir();

// Points standard output and error at the null device when they are not open.
void ensure_standard_streams();
// Raises the open-file limit to its hard maximum: one socket per connection.
void raise_open_file_limit();

// Waits until a socket can be read (or written); false on time-out or error.
bool wait_socket(int fd, bool for_write, std::chrono::milliseconds timeout);

// A file opened for reading; closed with the object. Throws when it cannot be opened.
class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::filesystem::path& path);
    ~ReadOnlyFile();
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Copies up to `count` bytes of the file from `offset` straight to a non-blocking
// socket, waiting at most `timeout` for it to take them. Returns the bytes sent,
// 0 at the end of the file, -1 on failure or time-out.
long long send_file_part(int socket_fd, const ReadOnlyFile& file, std::uint64_t offset, std::size_t count,
                         std::chrono::milliseconds timeout);

// Looks for a program: BASE_DIR/tools/NAME, BASE_DIR/NAME, then the search path.
std::optional<std::filesystem::path> find_program(const std::filesystem::path& base_dir, const std::string& name);

// The PC's IPv4 address on its LAN, learned anew at every call by connecting a
// UDP socket towards a public address (which sends nothing); "127.0.0.1" when
// no route exists. Throws std::system_error when no socket can be created.
std::string get_local_ip();

// Creates `path` (which must not exist yet), writes `bytes`, and flushes it to
// the disk before closing. Throws std::system_error on any failure.
void write_new_file(const std::filesystem::path& path, std::string_view bytes);
// Flushes a folder's entries (a rename inside it) to the disk; best effort.
void sync_directory(const std::filesystem::path& folder);

// Sets a file's access and modification times to now; false when that fails.
bool touch_file(const std::filesystem::path& path);

// Ends the process at once with the status, running no destructors.
[[noreturn]] void exit_now(int status);

}  // namespace kelvora::platform
