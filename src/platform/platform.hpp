#pragma once
// The operating-system layer. Nothing outside src/platform includes OS headers.
#include <chrono>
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
