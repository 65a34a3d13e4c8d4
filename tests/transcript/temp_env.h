#pragma once
// Test helpers of the transcript suites: a pinned local time zone and the
// fixtures; temporary directories come from tests/support.
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/temp_files.h"

namespace parlanto::transcript::ttest {

namespace fs = std::filesystem;

using test::read_text;
using test::TempDir;

// Sets TZ for the scope, restoring it afterwards.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> old_;
};

inline fs::path fixture_path(const std::string& name) {
    const char* src = std::getenv("PARLANTO_SOURCE_DIR");
    return fs::path(src ? src : ".") / "tests" / "transcript" / "fixtures" / name;
}

}  // namespace parlanto::transcript::ttest
