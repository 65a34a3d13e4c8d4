// Under a virtual display: the WebKitGTK backend opens the three windows, the
// main window's page answers through the bridge, and a screenshot is kept.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

// Runs the host program as a child process and judges it by the lines it prints. start_host
// connects the child's stdout to a pipe, Child::wait_for reads that pipe until an expected line
// arrives, screenshot captures the display, and stop_host terminates and reaps the child.
// Successive waits must follow the order of the host's output, because wait_for consumes lines as
// it goes. When DISPLAY is unset, main tries to re-execute the binary under xvfb-run; the fixture
// skips its tests if there is still no display.
extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string artifacts_dir() {
    // An empty variable counts as unset, so the compiled-in directory is used.
    if (const char* d = std::getenv("PARLANTO_ARTIFACTS_DIR"); d && *d) return d;
    return SHELL_ARTIFACTS_DIR;
}

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string buf;

    // Waits for a line containing `needle`; collects every line seen.
    bool wait_for(const std::string& needle, std::chrono::seconds timeout, std::vector<std::string>& seen) {
        // One deadline covers the whole call, so unrelated output cannot extend the wait.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Buffered lines are checked before polling, since an earlier read may already hold
            // the match. With "a\nready\nb" and needle "ready", "a" and "ready" go to seen, and
            // "b" stays in buf for the next call.
            for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
                seen.push_back(buf.substr(0, nl));
                buf.erase(0, nl + 1);
                if (seen.back().find(needle) != std::string::npos) return true;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char tmp[4096];
            ssize_t n = ::read(out, tmp, sizeof tmp);
            // Zero means end of file: no process holds the write end any more, so the line can't
            // come.
            if (n <= 0) return false;
            buf.append(tmp, static_cast<std::size_t>(n));
        }
    }
};

int run(const std::vector<std::string>& argv) {
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal gives -1, the same as a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Child start_host(const std::vector<std::string>& args) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    std::vector<std::string> all{SHELL_WEBKIT_HOST};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into the strings of `all`, which must therefore not change until the
    // spawn.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child child;
    EXPECT_EQ(posix_spawn(&child.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(pipefd[1]);
    child.out = pipefd[0];
    return child;
}

void stop_host(Child& child) {
    ::kill(child.pid, SIGTERM);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.out);
}

void screenshot(const std::string& name) {
    // Let the page paint, then keep a picture of the screen.
    std::this_thread::sleep_for(1500ms);
    fs::create_directories(artifacts_dir());
    const std::string shot = artifacts_dir() + "/" + name;
    // An older picture would otherwise satisfy the existence check below even if this capture
    // failed.
    fs::remove(shot);
    EXPECT_EQ(run({"import", "-window", "root", shot}), 0);
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000) << shot;
}

class ShellWebKit : public ::testing::Test {
protected:
    // The variables must be set before start_host, which passes this process's environment to the
    // child; the first test expects the LANG value back from the page.
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (run under xvfb-run)";
        ::setenv("LANG", "zh_CN.UTF-8", 1);
        ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    }
};

TEST_F(ShellWebKit, ThreeWindowsAndTheBridgeAnswer) {
    Child child = start_host({"--placeholder"});
    std::vector<std::string> seen;
    ASSERT_TRUE(child.wait_for("[host] ready", 60s, seen)) << "host did not start";
    // wait_for returns right after storing the match, so seen.back() is the matching line and can
    // be compared in full.
    EXPECT_EQ(seen.back(), "[host] ready windows=main,subtitle,meeting-recap main_visible=true");
    bool answered = child.wait_for("[placeholder] main get_system_locale answered", 90s, seen);
    EXPECT_TRUE(answered) << "the main page did not answer through the bridge";
    if (answered) {
        EXPECT_EQ(seen.back(), "[placeholder] main get_system_locale answered \"zh_CN.UTF-8\"");
    }
    screenshot("shell-webkit-main.png");
    stop_host(child);
}

TEST_F(ShellWebKit, EmbeddedUiReachesTheHost) {
    Child child = start_host({});
    std::vector<std::string> seen;
    ASSERT_TRUE(child.wait_for("[host] assets=", 60s, seen));
    if (seen.back() != "[host] assets=ui") {
        stop_host(child);
        GTEST_SKIP() << "this build embeds no UI build output";
    }
    EXPECT_TRUE(child.wait_for("[host] command get_deployment_config from main", 90s, seen))
        << "the UI's main page made no call through the bridge";
    screenshot("shell-webkit-ui.png");
    stop_host(child);
}

// PARLANTO_XVFB_CHILD survives the exec and prevents an endless relaunch if DISPLAY is still
// missing. execvp returns only on failure, and then the tests run here and are skipped.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Without a display, run again under a virtual one.
    if (!std::getenv("DISPLAY") && !std::getenv("PARLANTO_XVFB_CHILD") && access("/usr/bin/xvfb-run", X_OK) == 0) {
        ::setenv("PARLANTO_XVFB_CHILD", "1", 1);
        std::vector<char*> a = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                                const_cast<char*>("-screen 0 1280x1024x24"), argv[0]};
        for (int i = 1; i < argc; ++i) a.push_back(argv[i]);
        a.push_back(nullptr);
        ::execvp("xvfb-run", a.data());
    }
    return RUN_ALL_TESTS();
}
