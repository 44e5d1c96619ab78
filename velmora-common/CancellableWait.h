// A thread that waits for the stitch (a tile, a finished subtree, the final
// notes) can give up on its own: it passes its progress callback, and an
// abort requested on that callback ends the wait with vw::Aborted while the
// stitch and every other waiter go on untouched.
//
// The image library's callback cannot wake a sleeper, so such a wait sleeps
// in slices of cancel_poll_interval and reads the abort flag between them: a
// cancel ends it within one slice plus the scheduler's delay. The slices cost
// the waiter a wake-up now and then and the stitch nothing. The process-wide
// dummy callback can never be aborted: a wait given it sleeps in one piece.
#pragma once

#include <chrono>

#include <vw/Core/ProgressCallback.h>

namespace velmora {

inline constexpr std::chrono::milliseconds cancel_poll_interval{20};

inline bool can_give_up(vw::ProgressCallback const& waiter) {
  return &waiter != &vw::ProgressCallback::dummy_instance();
}

}  // namespace velmora
