/*
 * Draws a text as an SVG QR code with libqrencode, whose functions are bound at run time on first
 * use. The encoder's grid becomes one path in module units, shifted by the quiet zone. The pixel
 * size affects only the outer width and height, which the viewBox scales to.
 */
#include "remote/qr.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "util/shared_library.hpp"

namespace kyv::remote::qr {
namespace {

constexpr const char* kQrLibrary = "libqrencode.so.4";

// libqrencode, loaded when the first code is drawn (a start draws none).
struct QrLibrary {
    decltype(&::QRcode_encodeString) encode_string = nullptr;
    decltype(&::QRcode_free) free = nullptr;
};

Result<void> fill_qr_library(QrLibrary& table) {
    TRY(util::bind_function(table.encode_string, kQrLibrary, "QRcode_encodeString"));
    TRY(util::bind_function(table.free, kQrLibrary, "QRcode_free"));
    return {};
}

}  // namespace

int module_pixels(int modules, int min_pixels) {
    const int side = modules + 2 * kQuietZone;
    // Rounds up: 21 modules and min_pixels 200 give side 29, then 228 / 29 = 7, so 203 pixels. The
    // max keeps 1 when min_pixels is 0.
    return std::max(1, (min_pixels + side - 1) / side);
}

Result<std::string> encode_svg(std::string_view text, int min_pixels) {
    const std::string input(text);
    const QrLibrary& library = *TRY(util::table_loaded_once(fill_qr_library));
    // Cleared so that an older errno is not taken for the encoder's failure below.
    errno = 0;
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        library.encode_string(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), library.free);
    if (!code) {
        if (errno == ERANGE) return fail("data too long");
        return fail(std::strerror(errno != 0 ? errno : EINVAL));
    }
    const int n = code->width;
    const int side = n + 2 * kQuietZone;
    const int pixels = module_pixels(n, min_pixels) * side;
    std::string path;
    // Only the lowest bit of a module's byte tells dark from light; the others hold its role.
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (code->data[y * n + x] & 1)
                path += fmt::format("M{} {}h1v1h-1z", x + kQuietZone, y + kQuietZone);
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" "
        "viewBox=\"0 0 {1} {1}\" shape-rendering=\"crispEdges\">"
        "<rect width=\"{1}\" height=\"{1}\" fill=\"{2}\"/>"
        "<path fill=\"{3}\" d=\"{4}\"/></svg>\n",
        pixels, side, kLight, kDark, path);
}

}  // namespace kyv::remote::qr
