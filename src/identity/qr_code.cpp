/*
 * Turns text into a QR code with libqrencode and draws it as a 1-bit grayscale PNG held in memory
 * through libpng. encode_qr_png packs every module row into pixel bytes first, then hands the rows
 * to write_png_rows, whose setjmp turns libpng errors into exceptions. QrCodeWriter runs its
 * encoder and the file write under one mutex, so concurrent calls queue.
 */
#include "identity/qr_code.hpp"

#include "util/atomic_file.hpp"
#include "util/log.hpp"

#include <png.h>
#include <qrencode.h>

#include <csetjmp>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kelvora::identity {

namespace {

// Each module is drawn as a 6 by 6 pixel square, inside a quiet border 2 modules wide on every
// side.
constexpr int MODULE_PIXELS = 6;
constexpr int BORDER_MODULES = 2;

struct QrFree {
    void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrOwner = std::unique_ptr<QRcode, QrFree>;

// Owns the libpng write structures.
struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngWriter() = default;
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;
    ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// A libpng error handler must not return; the jump lands at the setjmp in write_png_rows, which
// throws.
[[noreturn]] void png_fail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void png_ignore_warning(png_structp, png_const_charp) {}

void png_append(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    bool failed = false;
    try {
        out->append(reinterpret_cast<const char*>(data), length);
    } catch (...) {
        failed = true;  // no C++ exception may cross libpng; jump once the handler is left
    }
    if (failed) png_error(png, "out of memory");
}
void png_no_flush(png_structp) {}

// One pixel row per module row of the bitmap, packed 1 bit per pixel (1 = white).
std::vector<png_byte> packed_row(const QRcode& code, int module_row, int size_px) {
    // Example: a version 1 code is 21 modules wide, so 25 with the border, 150 pixels and 19 bytes
    // per row, with the 2 spare bits left 0. Pixel x lies in module column x / 6 minus 2, and
    // columns outside 0..20 stay white.
    std::vector<png_byte> row(static_cast<std::size_t>((size_px + 7) / 8), 0);
    for (int x = 0; x < size_px; ++x) {
        int mx = x / MODULE_PIXELS - BORDER_MODULES, my = module_row - BORDER_MODULES;
        bool black = mx >= 0 && my >= 0 && mx < code.width && my < code.width && (code.data[my * code.width + mx] & 1);
        if (!black) row[static_cast<std::size_t>(x / 8)] |= static_cast<png_byte>(0x80 >> (x % 8));
    }
    return row;
}

// The setjmp lives here alone: nothing with a destructor is created between it
// and the libpng calls that may jump back.
void write_png_rows(PngWriter& w, const std::vector<std::vector<png_byte>>& rows, int size_px, std::string& out) {
    png_set_error_fn(w.png, nullptr, png_fail, png_ignore_warning);
    // setjmp returns nonzero only when png_fail jumps back; throwing then lets PngWriter's
    // destructor free the structures.
    if (setjmp(png_jmpbuf(w.png))) throw std::runtime_error("PNG encoding failed");
    png_set_write_fn(w.png, &out, png_append, png_no_flush);
    png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(size_px), static_cast<png_uint_32>(size_px), 1,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w.png, w.info);
    // Pixel row y reuses the packed row of module row y / 6, so pixel rows 0 to 5 all draw module
    // row 0.
    for (int y = 0; y < size_px; ++y) png_write_row(w.png, rows[static_cast<std::size_t>(y / MODULE_PIXELS)].data());
    png_write_end(w.png, nullptr);
}

}  // namespace

std::string encode_qr_png(std::string_view text) {
    // QRcode_encodeString reads a C string, so a NUL would cut the text short.
    if (text.empty() || text.find('\0') != std::string_view::npos)
        throw std::invalid_argument("cannot encode this text");
    const std::string zstr(text);
    // The library picks the smallest version from 1 up that fits and returns null when none does,
    // which becomes the exception below.
    QrOwner code(QRcode_encodeString(zstr.c_str(), 1, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code) throw std::runtime_error("QR encoding failed");

    const int modules = code->width + 2 * BORDER_MODULES;
    const int size_px = modules * MODULE_PIXELS;
    std::vector<std::vector<png_byte>> rows;
    rows.reserve(static_cast<std::size_t>(modules));
    for (int my = 0; my < modules; ++my) rows.push_back(packed_row(*code, my, size_px));

    PngWriter w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!w.png) throw std::runtime_error("cannot start a PNG");
    w.info = png_create_info_struct(w.png);
    if (!w.info) throw std::runtime_error("cannot start a PNG");
    std::string out;
    write_png_rows(w, rows, size_px, out);
    return out;
}

QrCodeWriter::QrCodeWriter(std::filesystem::path image_path, Encoder encoder)
    : path_(std::move(image_path)), encoder_(std::move(encoder)) {}

bool QrCodeWriter::generate_qr_code(std::string_view target_url) {
    if (target_url.empty()) return false;
    std::lock_guard lock(write_mutex_);
    try {
        // Any throw from encoding or writing is logged and turns into false.
        write_file_atomically(path_, encoder_(target_url));
        return true;
    } catch (const std::exception& e) {
        log_debug(std::string("[QR] cannot write ") + path_.string() + ": " + e.what());
        return false;
    }
}

}  // namespace kelvora::identity
