#include "core/odometer.hpp"

#include "platform/platform.hpp"
#include "util/text.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <string>

namespace kelvora {

namespace fs = std::filesystem;

namespace {

constexpr const char* SIMULATOR_FOLDER = "Assetto Corsa";
constexpr const char* ODOMETER_FILE = "cfg/extension/state/odometers.ini";

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::size_t skip_blanks(std::string_view text, std::size_t i) {
    while (i < text.size() && is_blank(text[i])) ++i;
    return i;
}

// From just after the car id: blanks, "=", blanks, digits. The digits, or empty.
std::string_view distance_digits(std::string_view text, std::size_t i) {
    i = skip_blanks(text, i);
    if (i >= text.size() || text[i] != '=') return {};
    i = skip_blanks(text, i + 1);
    std::size_t end = i;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    return text.substr(i, end - i);
}

// The line starting at `start`: its leading blanks may also begin the car id,
// so every split of them is tried, the longest run of blanks first.
std::string_view match_at(std::string_view text, std::size_t start, std::string_view car_id) {
    std::size_t blanks_end = skip_blanks(text, start);
    for (std::size_t k = blanks_end + 1; k-- > start;) {
        if (text.substr(k).starts_with(car_id)) {
            std::string_view digits = distance_digits(text, k + car_id.size());
            if (!digits.empty()) return digits;
        }
    }
    return {};
}

// Metres in digits to kilometres, rounded once from the exact quotient.
std::optional<double> digits_to_km(std::string_view digits) {
    std::string scaled(digits);
    scaled += "e-3";
    double km = 0;
    auto r = std::from_chars(scaled.data(), scaled.data() + scaled.size(), km);
    if (r.ec != std::errc() || !std::isfinite(km)) return std::nullopt;
    return km;
}

// Regular files only: a pipe or device under that name would block the poll.
std::optional<std::string> read_whole(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    in.read(bytes.data(), size);
    bytes.resize(static_cast<std::size_t>(in.gcount()));  // the file may have shrunk meanwhile
    if (in.bad()) return std::nullopt;
    return bytes;
}

}  // namespace

std::vector<fs::path> simulator_documents_dirs(const std::optional<fs::path>& registry_documents,
                                               const fs::path& home) {
    std::vector<fs::path> dirs;
    dirs.reserve(4);
    if (registry_documents) dirs.push_back(*registry_documents / SIMULATOR_FOLDER);
    dirs.push_back(home / "OneDrive" / "Belgeler" / SIMULATOR_FOLDER);
    dirs.push_back(home / "OneDrive" / "Documents" / SIMULATOR_FOLDER);
    dirs.push_back(home / "Documents" / SIMULATOR_FOLDER);
    return dirs;
}

std::vector<fs::path> simulator_documents_dirs() {
    return simulator_documents_dirs(platform::registry_documents_dir(), platform::home_dir());
}

std::optional<double> match_odometer_line(std::string_view text, std::string_view car_id) {
    if (car_id.empty()) return std::nullopt;
    for (std::size_t start = 0; start < text.size(); ++start) {
        if (start > 0 && text[start - 1] != '\n' && text[start - 1] != '\r') continue;
        std::string_view digits = match_at(text, start, car_id);
        if (!digits.empty()) return digits_to_km(digits);
    }
    return std::nullopt;
}

double find_odometer_km(const std::vector<fs::path>& dirs, std::string_view car_id) {
    for (const fs::path& dir : dirs) {
        std::optional<std::string> bytes = read_whole(dir / ODOMETER_FILE);
        if (!bytes) continue;
        if (std::optional<double> km = match_odometer_line(drop_invalid_utf8(*bytes), car_id)) return *km;
    }
    return 0.0;
}

}  // namespace kelvora
