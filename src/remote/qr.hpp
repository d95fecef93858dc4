// QR codes of pairing texts, as SVG images.
//
// encode_svg: the text as a QR code at error-correction level M, the
// smallest standard version that holds it (no Micro QR), the encoder
// choosing its segment modes (numeric, alphanumeric, 8-bit; never Kanji).
// The image: a quiet zone of 4 modules on every side, square modules of the
// smallest whole number of pixels m >= 1 with m * (n + 8) >= min_pixels (n
// modules per side), dark "#0b0709" on light "#e8dfe3". One <rect> paints
// the light background and one <path> the dark modules, in module units
// scaled by the viewBox, with crisp edges.
// Errors: "data too long" for a text beyond a QR code's capacity; else the
// system's text for the encoder's failure.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kyv::remote::qr {

inline constexpr int kQuietZone = 4;
inline constexpr std::string_view kDark = "#0b0709";
inline constexpr std::string_view kLight = "#e8dfe3";

// The side of a module in pixels for `modules` modules per side (see above).
int module_pixels(int modules, int min_pixels);

Result<std::string> encode_svg(std::string_view text, int min_pixels);

}  // namespace kyv::remote::qr
