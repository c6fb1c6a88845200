#pragma once
// Whole-file replacement that a crash cannot leave half done.
#include <filesystem>
#include <string_view>

namespace kelvora {

// Writes `bytes` to a new temporary file beside `path`, flushes it to the disk
// and renames it over `path`: at any moment the target holds either its old
// content or all of the new. Throws on failure, leaving the target unchanged and
// no temporary file behind. Writers of one file from several threads hold one
// mutex per file around the call (or around their read-modify-write).
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files that writes interrupted by a crash left beside
// `path`. Call only while nothing writes that file (at start-up).
void remove_leftover_temp_files(const std::filesystem::path& path);

}  // namespace kelvora
