/*
 * Lists the places a named data file lives, BASE_DIR first and then the per-user folder, and reads
 * or writes whole JSON files there. A write creates the parent folders first and replaces the file
 * through write_file_atomically. Also offers ICU-based trimming and case mapping and a UTF-8
 * code-point count.
 */
#include "identity/data_files.hpp"

#include "platform/platform.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fstream>
#include <iterator>

namespace kelvora::identity {

namespace fs = std::filesystem;

std::vector<Location> DataFolders::locations(std::string_view name) const {
    std::vector<Location> out;
    if (!base_dir.empty()) out.push_back({base_dir / name, 0});
    std::error_code ec;
    fs::create_directories(user_dir, ec);
    // The per-user folder is listed only when creating it raised no error and the path really is a
    // folder.
    if (!ec && fs::is_directory(user_dir, ec)) out.push_back({user_dir / name, 1});
    return out;
}

fs::path user_data_dir() {
    return platform::home_dir() / ".kelvora";
}

std::optional<boost::json::value> read_json_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Reads the whole file as bytes.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return json::parse(text);
}

void write_json_file(const fs::path& path, const boost::json::value& value) {
    // create_directories throws on failure, so the write is never attempted.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    write_file_atomically(path, json::to_file_text(value));
}

namespace {

icu::UnicodeString trimmed_unicode(std::string_view text) {
    std::string_view t = trim(text);
    // ICU takes 32-bit lengths.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(t.data(), static_cast<std::int32_t>(t.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace

std::string trimmed_upper(std::string_view text) {
    icu::UnicodeString u = trimmed_unicode(text);
    // The root locale gives language-independent mappings, so the result does not follow the
    // process locale's special cases.
    return to_utf8(u.toUpper(icu::Locale::getRoot()));
}

std::string trimmed_lower(std::string_view text) {
    icu::UnicodeString u = trimmed_unicode(text);
    return to_utf8(u.toLower(icu::Locale::getRoot()));
}

std::string unicode_lower(std::string_view text) {
    icu::UnicodeString u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    return to_utf8(u.toLower(icu::Locale::getRoot()));
}

// Counts every byte that is not a continuation byte (10xxxxxx). For example, "ğü" is 4 bytes and
// counts 2.
std::size_t code_point_count(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace kelvora::identity
