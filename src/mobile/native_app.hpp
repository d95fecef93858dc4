// The native phone app's part of the command server (remote/server.hpp): a
// typed Pair redeems a native-app offer (pairing.hpp), a device paired that
// way is one whose consumed offer names it, and its frames are answered by the
// request gate (gateway.hpp). The setup hook hands it to remote access.
#pragma once

#include <memory>

#include "remote/server.hpp"

namespace kyv::mobile {

// Keeps no state; one for the life of the server.
std::shared_ptr<const remote::server::NativeApp> native_app();

}  // namespace kyv::mobile
