#pragma once
// Microphones for SimHAL worlds in the realtime and audio tests: a steady
// tone, a tone on one channel, or a spoken sentence from a WAV file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/simhal/simhal.h"
#include "platform/simhal/wav.h"

namespace parlanto::test {

// A mono 48 kHz microphone playing a 300 Hz tone at amplitude 0.2.
inline platform::simhal::DeviceDesc tone_microphone(const std::string& uid, const std::string& name) {
    namespace hal = platform::simhal;
    hal::DeviceDesc mic{uid, name, hal::kTransportUSB, 48000, 0, hal::InputDesc{}};
    mic.input->configs = {{1, 48000, 48000, hal::SampleFormat::F32}};
    mic.input->source.kind = hal::InputSource::Kind::Tone;
    mic.input->source.frequency = 300;
    mic.input->source.amplitude = 0.2;
    return mic;
}

// A stereo 48 kHz WAV `dir`/left-tone.wav: a 440 Hz sine at `amplitude` on
// the left, the right silent; one second of whole cycles, so it loops without
// a seam. Over both channels its RMS is amplitude / 2; the left channel alone,
// or every value summed but the frames counted, reads amplitude / sqrt(2).
inline std::filesystem::path left_tone_wav(const std::filesystem::path& dir, float amplitude) {
    namespace hal = platform::simhal;
    std::filesystem::create_directories(dir);
    const std::filesystem::path out = dir / "left-tone.wav";
    std::vector<float> values(2 * 48000, 0.0f);
    for (std::size_t i = 0; i < 48000; ++i)
        values[2 * i] = amplitude * float(std::sin(2 * M_PI * 440.0 * double(i) / 48000));
    EXPECT_TRUE(hal::write_wav(out, hal::WavData{48000, 2, values}));
    return out;
}

// `text` spoken by espeak-ng into `dir`/speech.wav; a 300 Hz tone when
// espeak-ng is not installed.
inline std::filesystem::path speech_wav(const std::filesystem::path& dir, const std::string& text) {
    namespace hal = platform::simhal;
    const std::filesystem::path out = dir / "speech.wav";
    const std::string cmd = "espeak-ng -w '" + out.string() + "' '" + text + "' 2>/dev/null";
    if (std::system(cmd.c_str()) == 0 && std::filesystem::exists(out)) return out;
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.2f * float(std::sin(2 * M_PI * 300.0 * double(i) / 48000));
    EXPECT_TRUE(hal::write_wav(out, hal::WavData{48000, 1, tone}));
    return out;
}

// Creates the shared world in `dir` whose default microphone, "Speech
// Microphone", plays `wav`; false, with a failure recorded, when it cannot.
inline bool speaking_world(const std::filesystem::path& dir, const std::filesystem::path& wav) {
    namespace hal = platform::simhal;
    std::filesystem::create_directories(dir);
    hal::WorldOptions o;
    o.dir = dir;
    o.clock = hal::ClockMode::Passive;
    auto w = hal::World::open(o);
    if (!w) {
        ADD_FAILURE() << w.error();
        return false;
    }
    hal::DeviceDesc mic{"SpeechMic", "Speech Microphone", hal::kTransportBuiltIn, 48000, 0, hal::InputDesc{}};
    mic.input->configs = {{1, 16000, 96000, hal::SampleFormat::F32}};
    mic.input->default_config = hal::InputStreamConfig{1, 48000, hal::SampleFormat::F32};
    mic.input->source.kind = hal::InputSource::Kind::Wav;
    mic.input->source.path = wav.string();
    const bool ok = (*w)->add_device(mic) && (*w)->set_default_input("SpeechMic");
    EXPECT_TRUE(ok) << "the speech microphone was not added";
    return ok;
}

}  // namespace parlanto::test
