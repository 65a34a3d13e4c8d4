#pragma once
// The audio cache: synthesised phrases kept as "{key}.wav" in the folder
// "audio" of the per-user application cache directory. Every path that comes
// from the UI is checked to name a plain ".wav" file directly in that folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/env.h"
#include "support/result.h"

namespace parlanto::audio {

namespace fs = std::filesystem;

// The key with only ASCII letters, digits, "-" and "_" kept.
std::string filter_cache_key(std::string_view key);

// "$XDG_CACHE_HOME/com.parlanto.desktop/audio", created (mode 0700) when
// missing.
Result<fs::path> audio_cache_dir(const support::EnvFn& env = support::process_env());

// The file the UI's path names inside the cache, or "音频文件路径无效" /
// "音频文件不在缓存目录内".
Result<fs::path> resolve_audio_cache_file(const fs::path& cache_dir, std::string_view path_text);

// The bytes of a resolved cache file, refused when a symbolic link leads out
// of the cache.
Result<std::vector<std::uint8_t>> read_cache_file_checked(const fs::path& cache_dir, const fs::path& file);

// The four cache commands.
Result<std::string> save_audio_file(std::string_view wav_base64, std::string_view key,
                                    const support::EnvFn& env = support::process_env());
Result<bool> audio_file_exists(std::string_view path_text, const support::EnvFn& env = support::process_env());
Status delete_audio_file(std::string_view path_text, const support::EnvFn& env = support::process_env());
Result<std::string> read_cached_audio(std::string_view path_text, const support::EnvFn& env = support::process_env());

}  // namespace parlanto::audio
