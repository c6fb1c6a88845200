#pragma once
// The pairing QR image qr.png in BASE_DIR.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace kelvora::identity {

// The text as a QR code in a PNG: the smallest version from 1 up at error
// correction level M, 6 pixels per module, a 2-module border, black on white.
// Throws when the text cannot be encoded (empty, too long, a NUL byte).
std::string encode_qr_png(std::string_view text);

// Writes qr.png on any thread (HTTP routes, later the relay thread). Writes run
// one at a time under write_mutex_ (encoding included) and replace the file
// through a rename, so the image route never reads a partial file.
class QrCodeWriter {
public:
    using Encoder = std::function<std::string(std::string_view)>;

    explicit QrCodeWriter(std::filesystem::path image_path, Encoder encoder = encode_qr_png);

    // True when the image for `target_url` was written; false for an empty link
    // or any failure, which leaves the previous image in place. Never throws.
    bool generate_qr_code(std::string_view target_url);

    const std::filesystem::path& image_path() const { return path_; }

private:
    const std::filesystem::path path_;
    const Encoder encoder_;
    std::mutex write_mutex_;
};

}  // namespace kelvora::identity
