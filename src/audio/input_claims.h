#pragma once
// Who else holds the audio inputs. The realtime side registers this in the
// application's state; the input checks refuse while `held` answers true (a
// pipeline or a push-to-talk recording runs).
#include <functional>

namespace parlanto::audio {

struct InputClaims {
    std::function<bool()> held;
};

}  // namespace parlanto::audio
