// The limit of open descriptors. Every connection the gateway holds costs one,
// so a start raises the soft limit to the hard one (which the operator's
// system sets); programs Kyv starts get the soft limit Kyv started with back,
// since some of them still assume the customary one (select() cannot watch a
// descriptor above 1023).
#pragma once

#include <sys/resource.h>

#include <optional>

namespace kyv::platform {

// Raises this process's soft limit of open descriptors to its hard limit and
// remembers the soft limit it had. Does nothing when they are equal or the
// limit cannot be read or changed.
void raise_descriptor_limit();

// The soft limit before raise_descriptor_limit raised it; nothing when it was
// not raised. Safe to read in a forked child.
std::optional<rlim_t> inherited_descriptor_limit();

}  // namespace kyv::platform
