#include "remote/qr.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace kyv::remote::qr {

int module_pixels(int modules, int min_pixels) {
    const int side = modules + 2 * kQuietZone;
    return std::max(1, (min_pixels + side - 1) / side);
}

Result<std::string> encode_svg(std::string_view text, int min_pixels) {
    const std::string input(text);
    errno = 0;
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), &QRcode_free);
    if (!code) {
        if (errno == ERANGE) return fail("data too long");
        return fail(std::strerror(errno != 0 ? errno : EINVAL));
    }
    const int n = code->width;
    const int side = n + 2 * kQuietZone;
    const int pixels = module_pixels(n, min_pixels) * side;
    std::string path;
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
