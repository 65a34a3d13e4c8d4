/*
 * Works out per-user base directories from an injected environment. Blank and relative XDG values
 * count as unset, so a path never comes to depend on the working directory through them.
 */
#include "support/dirs.h"

#include <unistd.h>

#include <string>

namespace parlanto::support {

std::optional<Dirs> resolve_dirs(const EnvFn& env) {
    auto home = non_blank(env, "HOME");
    // An absolute variable wins; otherwise the default is joined to HOME, and without HOME there
    // is no answer.
    auto pick = [&](const char* var, const char* below_home) -> std::optional<fs::path> {
        if (auto v = non_blank(env, var); v && fs::path(*v).is_absolute()) return fs::path(*v);
        if (home) return fs::path(*home) / below_home;
        return std::nullopt;
    };
    auto config = pick("XDG_CONFIG_HOME", ".config");
    auto cache = pick("XDG_CACHE_HOME", ".cache");
    auto data = pick("XDG_DATA_HOME", ".local/share");
    // HOME may be missing as long as all three variables hold absolute paths.
    if (!config || !cache || !data) return std::nullopt;
    Dirs d{*config, *cache, *data, std::nullopt, "/tmp"};
    if (auto r = non_blank(env, "XDG_RUNTIME_DIR"); r && fs::path(*r).is_absolute()) d.runtime_dir = *r;
    if (auto t = non_blank(env, "TMPDIR"); t && fs::path(*t).is_absolute()) d.temp_dir = *t;
    return d;
}

fs::path default_runtime_dir(const EnvFn& env) {
    if (auto r = non_blank(env, "XDG_RUNTIME_DIR"); r && fs::path(*r).is_absolute())
        return fs::path(*r) / "parlanto-audio";
    fs::path tmp = "/tmp";
    if (auto t = non_blank(env, "TMPDIR"); t && fs::path(*t).is_absolute()) tmp = *t;
    // The effective user id keeps users who share one temporary directory apart.
    return tmp / ("parlanto-audio-" + std::to_string(::geteuid()));
}

}  // namespace parlanto::support
