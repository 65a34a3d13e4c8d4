#pragma once
// The audio host on the macOS-style audio platform: process-tap capture of
// meeting applications, HAL microphones and their listing, output devices and
// output units, and the virtual microphone as the speak output.
#include <memory>

#include "audio/host.h"

namespace parlanto::audio_platform::macos {

std::unique_ptr<audio::AudioHost> make_audio_host();

}  // namespace parlanto::audio_platform::macos
