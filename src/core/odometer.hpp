#pragma once
// The simulator's odometer file, cfg/extension/state/odometers.ini in one of its
// Documents folders. Only ever read: the simulator owns it.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvora {

// Folders that may hold the simulator's user data, in search order: the
// Documents folder the registry names (when known), then the OneDrive
// "Belgeler" and "Documents" folders and plain Documents under `home`.
std::vector<std::filesystem::path> simulator_documents_dirs(
    const std::optional<std::filesystem::path>& registry_documents, const std::filesystem::path& home);
// The same, from the platform's registry and home folder.
std::vector<std::filesystem::path> simulator_documents_dirs();

// The first line of `text` that holds, after optional blanks, `car_id` (literal,
// case-sensitive), "=" and decimal digits: the digits as kilometres (metres / 1000).
// Digits that run past the first non-digit ("800.5") count up to it. nullopt when
// no line matches or the digits overflow a double.
std::optional<double> match_odometer_line(std::string_view text, std::string_view car_id);

// Kilometres from the first folder whose odometers.ini has a line for the car;
// 0.0 when none has. Missing or unreadable files pass on to the next folder.
double find_odometer_km(const std::vector<std::filesystem::path>& dirs, std::string_view car_id);

}  // namespace kelvora
