// A text sent to many sockets without a copy: its bytes are its pieces in
// order, read where they lie. With an owner, a socket that cannot send it at
// once holds the owner, not a copy, until its bytes are written, then lets go;
// without one the pieces live only for the call they are given to, and a
// socket copies what it could not send at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kyv::net {

struct SharedText {
    static constexpr std::size_t kMaxPieces = 3;

    std::array<std::string_view, kMaxPieces> pieces{};
    std::shared_ptr<const void> owner;  // keeps the pieces where they lie

    // `text`, lent for the call only.
    static SharedText lent(std::string_view text) { return SharedText{{text}, nullptr}; }
    // `text`, owned from now on.
    static SharedText owning(std::string text) {
        auto owned = std::make_shared<const std::string>(std::move(text));
        return SharedText{{std::string_view(*owned)}, owned};
    }

    std::size_t size() const {
        std::size_t bytes = 0;
        for (const auto piece : pieces) bytes += piece.size();
        return bytes;
    }
    // The text without its first `n` bytes: the pieces they were in emptied
    // or cut, the owner the same.
    SharedText after(std::size_t n) const {
        SharedText rest = *this;
        for (auto& piece : rest.pieces) {
            const std::size_t cut = std::min(n, piece.size());
            piece.remove_prefix(cut);
            n -= cut;
        }
        return rest;
    }
    // The pieces as one string (a copy).
    std::string joined() const {
        std::string out;
        out.reserve(size());
        for (const auto piece : pieces) out += piece;
        return out;
    }
};

}  // namespace kyv::net
