/*
 * Helpers shared by the identity test files. TempDir names a folder after two random_device draws,
 * creates it, and removes the whole tree on destruction with errors ignored. The file helpers work
 * in binary mode, so bytes are compared exactly. read_json records a non-fatal failure for an
 * absent file and returns a null value, so the test continues and its later comparison fails with
 * the real difference.
 */
#pragma once
// A temporary folder per test, and small file helpers for the identity tests.
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>

namespace identity_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        // Two draws joined as decimal text make a name collision between concurrent test runs
        // unlikely.
        path_ = fs::temp_directory_path() / ("kelvora-identity-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void write_text(const fs::path& p, const std::string& text) {
    // Parent folders are created first, so tests can write into the user folder before anything
    // else has made it.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

inline std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // An absent or unreadable file gives nullopt, which compares unequal to any expected text.
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline boost::json::value read_json(const fs::path& p) {
    auto text = read_text(p);
    if (!text) ADD_FAILURE() << "missing file " << p;
    // Text that is not valid JSON still makes boost::json::parse throw.
    return text ? boost::json::parse(*text) : boost::json::value();
}

// Names of the files in a folder that are not `keep` (temporary leftovers).
inline std::vector<std::string> other_files(const fs::path& folder, std::initializer_list<std::string> keep) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code form, a folder that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        std::string name = e.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
    }
    return out;
}

}  // namespace identity_test
