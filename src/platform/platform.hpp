#pragma once
// The operating-system layer. Nothing outside src/platform includes OS headers.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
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

// Ends the process at once with the status, running no destructors.
[[noreturn]] void exit_now(int status);

}  // namespace kelvora::platform
