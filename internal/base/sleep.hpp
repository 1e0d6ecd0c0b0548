// A wait that the context cuts short: for the pauses between tries of an
// outside call and between polls.
#pragma once

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"
#include "internal/base/time.hpp"

namespace tesk::base {

// Waits `d`, or until `ctx` ends (its error), whichever comes first.
Status Sleep(const Context& ctx, Duration d);

}  // namespace tesk::base
