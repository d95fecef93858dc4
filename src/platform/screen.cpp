/*
 * Converts packed pixel buffers to four 8-bit channels, gives ScreenFacility its default grouping
 * and judged capture, and words and recognises the texts about a silent display. convert_pixels
 * checks layout and sizes before it reads any pixel, then takes a bytewise path or the general one
 * through read_pixel and Channel. judged_window_pixels passes what window_groups gives to the
 * judge and asks for pixels only after a yes. The text builders and is_display_silent share their
 * opening constants, so a reworded start is still recognised.
 */
#include "platform/screen.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include <fmt/format.h>

#include "util/checked.hpp"

namespace kyv::platform {
namespace {

// Reads one channel out of a pixel value and scales it to 8 bits.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    // The width is the count of set bits, so the mask has to be one unbroken run: 0x07E0 gives
    // shift 5 and 6 bits. A zero mask gets shift 0, and read() answers `absent` for it before
    // shifting.
    explicit Channel(std::uint32_t m)
        : mask(m), shift(m == 0 ? 0 : std::countr_zero(m)), bits(std::popcount(m)) {}

    std::uint8_t read(std::uint32_t pixel, std::uint8_t absent) const {
        if (bits == 0) return absent;
        const std::uint32_t value = (pixel & mask) >> shift;
        // Wide channels keep their top 8 bits: 1023 in 10 bits becomes 1023 >> 2 = 255.
        if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
        const std::uint32_t max = (1U << bits) - 1;
        // Adding max / 2 rounds to the nearest value: 16 in 5 bits gives (4080 + 15) / 31 = 132,
        // where plain division would give 131. Zero stays 0 and the maximum becomes 255.
        return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
    }
};

// Takes the most significant byte first, so the bytes 0x34 0x12 read as little-endian give 0x1234.
std::uint32_t read_pixel(const std::uint8_t* p, int bytes, bool big_endian) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        const std::uint32_t byte = p[big_endian ? i : bytes - 1 - i];
        value = (value << 8) | byte;
    }
    return value;
}

}  // namespace

Result<std::vector<std::uint8_t>> convert_pixels(const PixelLayout& layout,
                                                 std::span<const std::uint8_t> data,
                                                 std::uint32_t width, std::uint32_t height,
                                                 ChannelOrder order) {
    const int bpp = layout.bits_per_pixel;
    if (bpp != 16 && bpp != 24 && bpp != 32) {
        return fail(fmt::format("cannot read pixels of {} bits", bpp));
    }
    // One colour mask is enough, and a colour without a mask then reads as 0; an alpha mask alone
    // is refused.
    if ((layout.red_mask | layout.green_mask | layout.blue_mask) == 0) {
        return fail("cannot read pixels without colour masks");
    }
    const int bytes = bpp / 8;
    const auto row_bytes = util::checked_mul<std::size_t>(width, static_cast<std::size_t>(bytes));
    const auto total = util::checked_mul<std::size_t>(layout.bytes_per_line, height);
    const auto out_size = util::checked_mul<std::size_t>(std::size_t{width} * 4, height);
    // Rows may carry padding, and the last row's padding has to be there too: two rows of 3 pixels
    // at 24 bits with 12 bytes per line need 24 bytes, though the last pixel ends at 21.
    if (!row_bytes || !total || !out_size || *row_bytes > layout.bytes_per_line ||
        *total > data.size()) {
        return fail(fmt::format("the pixel buffer is smaller than {}x{} pixels", width, height));
    }
    const Channel red(layout.red_mask), green(layout.green_mask), blue(layout.blue_mask),
        alpha(layout.alpha_mask);
    const bool rgba = order == ChannelOrder::Rgba;
    std::vector<std::uint8_t> out(*out_size);
    std::uint8_t* dst = out.data();
    // The common layout, bytes B, G, R, (A) in memory, is copied bytewise.
    const bool common = bpp == 32 && !layout.big_endian && layout.red_mask == 0xFF0000 &&
                        layout.green_mask == 0xFF00 && layout.blue_mask == 0xFF &&
                        (layout.alpha_mask == 0 || layout.alpha_mask == 0xFF000000);
    // This path has to give the same bytes as the general loop below, so a change to channel order
    // or alpha belongs in both.
    if (common) {
        const bool opaque = layout.alpha_mask == 0;
        for (std::uint32_t y = 0; y < height; ++y) {
            const std::uint8_t* src = data.data() + y * layout.bytes_per_line;
            for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 4) {
                dst[0] = rgba ? src[2] : src[0];
                dst[1] = src[1];
                dst[2] = rgba ? src[0] : src[2];
                dst[3] = opaque ? 255 : src[3];
            }
        }
        return out;
    }
    for (std::uint32_t y = 0; y < height; ++y) {
        // Each row starts from its own offset, because after the last pixel `src` may stand on
        // padding; `dst` runs on, as the output has none.
        const std::uint8_t* src = data.data() + y * layout.bytes_per_line;
        for (std::uint32_t x = 0; x < width; ++x, src += bytes, dst += 4) {
            const std::uint32_t pixel = read_pixel(src, bytes, layout.big_endian);
            const std::uint8_t r = red.read(pixel, 0), b = blue.read(pixel, 0);
            dst[0] = rgba ? r : b;
            dst[1] = green.read(pixel, 0);
            dst[2] = rgba ? b : r;
            dst[3] = alpha.read(pixel, 255);
        }
    }
    return out;
}

std::vector<WindowGroup> ScreenFacility::window_groups(std::int64_t handle) {
    const std::int64_t client = client_window(handle);
    const std::int64_t top = top_level_window(handle);
    const std::int64_t top_client = client_window(top);
    const bool top_stands = top_client == client;
    // The order decides which entry survives a repeat: the first one, with its flag. For handle 5
    // inside client 4 inside frame 3, the group is 4 and 3, both standing for the application,
    // then 5, which does not. If `handle` is its own client and top-level window, one standing
    // entry is left.
    const std::pair<std::int64_t, bool> in_order[] = {
        {client, true}, {top, top_stands}, {top_client, top_stands}, {handle, false}};
    WindowGroup group;
    for (const auto& [window, stands] : in_order) {
        if (std::ranges::any_of(group, [&](const WindowFacts& f) { return f.handle == window; }))
            continue;
        group.push_back({.handle = window,
                         .title = window_title(window),
                         .pid = window_pid(window),
                         .stands_for_application = stands});
    }
    return {std::move(group)};
}

Result<JudgedPixels> ScreenFacility::judged_window_pixels(std::int64_t handle,
                                                          const WindowJudge& may_capture) {
    auto groups = window_groups(handle);
    // A refusal is a successful result without pixels, so a caller has to check `pixels` before
    // using it. The groups come along to show what was refused.
    if (!may_capture(groups)) return JudgedPixels{.groups = std::move(groups)};
    auto pixels = TRY(window_pixels(handle));
    return JudgedPixels{.pixels = std::move(pixels), .groups = std::move(groups)};
}

namespace {
constexpr std::string_view kDisplayHeldStart = "the X display is held by another program: ";
constexpr std::string_view kDisplayUnansweredStart = "the X display has not answered for ";
constexpr std::string_view kOwnConnectionWaitingStart =
    "Kyv's own connection to the X display is still waiting for the server, which answers other "
    "connections: it has not answered it for ";
}  // namespace

std::string display_held(std::chrono::seconds silence) {
    // A silence shorter than a second counts as 0 here and is told as 1 s; the two builders below
    // do the same.
    return fmt::format("{}it has not answered for {} s", kDisplayHeldStart,
                       std::max<std::int64_t>(silence.count(), 1));
}

std::string display_unanswered(std::chrono::seconds silence) {
    return fmt::format("{}{} s", kDisplayUnansweredStart,
                       std::max<std::int64_t>(silence.count(), 1));
}

std::string own_connection_waiting(std::chrono::seconds silence) {
    return fmt::format("{}{} s", kOwnConnectionWaitingStart,
                       std::max<std::int64_t>(silence.count(), 1));
}

// Only the start is compared: a text with more after it still matches, one with words put in front
// does not.
bool is_display_silent(std::string_view text) {
    return text.starts_with(kDisplayHeldStart) || text.starts_with(kDisplayUnansweredStart) ||
           text.starts_with(kOwnConnectionWaitingStart);
}

}  // namespace kyv::platform
