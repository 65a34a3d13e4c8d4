/*
 * Checks that loading a module yields its entry point and path, or an error that says what went
 * wrong. The C library serves as the module that loads, a text file as one that can't, and a path
 * that doesn't exist as the missing one. The table covers each outcome, then a last load checks
 * the places named in the error.
 */
#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/program_module.h"

namespace fs = std::filesystem;
using parlanto::support::load_program_module;

namespace {

// The file libc was loaded from: a shared object that is surely there.
std::string libc_path() {
    Dl_info info{};
    // dladdr returns zero on failure, so a failed lookup gives an empty path, which the test
    // refuses before using it.
    return ::dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &info) && info.dli_fname ? info.dli_fname : "";
}

TEST(ProgramModule, LoadsTheEntryOrSaysWhyNot) {
    const std::string libc = libc_path();
    ASSERT_FALSE(libc.empty());
    // The process id keeps test runs at the same time from sharing the file.
    const fs::path junk = fs::temp_directory_path() / ("parlanto-junk-" + std::to_string(::getpid()) + ".so");
    // The unnamed stream closes at the end of this statement, so the text is on disk before the
    // load.
    std::ofstream(junk) << "not a shared object";

    struct Case {
        std::string file, build_path;
        const char* entry;
        bool loaded;
        // Only the start of the message; what follows it isn't compared.
        std::string error_start;
    } cases[] = {
        {"parlanto-libc-test.so", libc, "gnu_get_libc_version", true, ""},
        {"parlanto-libc-test.so", libc, "parlanto_no_such_entry", false,
         "the test module " + libc + " does not belong to this build"},
        {"parlanto-junk-test.so", junk.string(), "entry", false, "cannot load the test module " + junk.string() + ": "},
        {"parlanto-missing-test.so", "/nonexistent/parlanto-missing-test.so", "entry", false,
         "the test module parlanto-missing-test.so was not found (looked in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build_path + " " + c.entry);
        auto m = load_program_module(c.file, c.build_path, c.entry, "test");
        EXPECT_EQ(m.entry != nullptr, c.loaded) << m.error;
        if (c.loaded) {
            // The entry must be the very function this program already uses, not just some
            // non-null address.
            EXPECT_EQ(m.entry, reinterpret_cast<void*>(&gnu_get_libc_version));
            EXPECT_EQ(m.path, c.build_path);
        } else {
            EXPECT_EQ(m.error.rfind(c.error_start, 0), 0u) << m.error;
        }
    }
    // Every place looked in is named: beside the program, the installed
    // layout, then the build tree's path.
    auto missing =
        load_program_module("parlanto-missing-test.so", "/nonexistent/parlanto-missing-test.so", "e", "test");
    const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
    EXPECT_NE(missing.error.find((exe_dir / "parlanto-missing-test.so").string()), std::string::npos) << missing.error;
    EXPECT_NE(missing.error.find((exe_dir.parent_path() / "lib/parlanto/parlanto-missing-test.so").string()),
              std::string::npos);
    // The closing parenthesis ties the build path to the end of the list of places.
    EXPECT_NE(missing.error.find("/nonexistent/parlanto-missing-test.so)"), std::string::npos);
    fs::remove(junk);
}

}  // namespace
