#pragma once
// Scrubbing of everything the diagnostics store keeps or ships: credentials,
// the user's home and temporary paths, line breaks and over-long text are
// removed from free text; event metadata is reduced to a fixed set of scalar
// facts. Both functions are pure apart from reading the environment.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/env.h"

namespace parlanto::diagnostics {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::size_t kSanitizedMaxChars = 500;

// (path, label) pairs replaced in text, in order: temporary directory first,
// then the home directory.
using PathMasks = std::vector<std::pair<std::string, std::string>>;

// The masks of an environment: TMPDIR (else "/tmp") as "[TEMP]", HOME and
// USERPROFILE as "[HOME]". Values that are not valid UTF-8 are skipped.
PathMasks path_masks_from(const support::EnvFn& env);

std::string sanitize_text(std::string_view text);
std::string sanitize_text(std::string_view text, const PathMasks& masks);

// Nothing when the value is absent, not an object, or no allowed entry survives.
std::optional<nlohmann::json> sanitize_metadata(const std::optional<nlohmann::json>& metadata);
std::optional<nlohmann::json> sanitize_metadata(const std::optional<nlohmann::json>& metadata, const PathMasks& masks);

// UTF-8 helpers shared by the diagnostics store.
bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view text);
// Length in bytes of the Unicode White_Space character starting at `pos`, or 0.
std::size_t white_space_len(std::string_view text, std::size_t pos);
// Trims Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace parlanto::diagnostics
