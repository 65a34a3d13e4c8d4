/*
 * Drives the application shell end to end through its headless backend and checks exact replies,
 * event lines and exit codes. A HeadlessHost runs the App on its own thread, a Client talks to it
 * in JSON lines over a Unix socket, and TestHandler answers a few commands under the window grants
 * of the product's command table. Configuration such as plugins, handlers and state goes in before
 * the loop starts, and the client connects afterwards. Smaller tests call argument extraction, the
 * resolver, the state registry, link parsing and the opener directly, without a socket.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app_context/description.h"
#include "audio/playback_manager.h"
#include "commands/command_table.h"
#include "commands/wire_tables.h"
#include "platform/shell/command_grants.h"
#include "platform/shell/app.h"
#include "platform/shell/backends.h"
#include "platform/shell/plugins.h"
#include "platform/shell/wire.h"
#include "support/temp_files.h"

namespace shell = parlanto::platform::shell;
namespace fs = std::filesystem;
using shell::Json;
using namespace std::chrono_literals;

namespace {
// An event line of the headless socket against its row of the event table.
std::optional<std::string> event_row_mismatch(const std::string& line) {
    // The ordered parser keeps the payload's keys as they stood on the wire, so the comparison can
    // see their order. A line without "event" or "payload" makes at() throw, which fails the
    // calling test.
    const auto j = nlohmann::ordered_json::parse(line);
    return parlanto::commands::payload_mismatch(j.at("event").get<std::string>(), j.at("payload"));
}
}  // namespace

namespace headless_suite {

struct Registered {};  // a state type that is managed
// Not passed to manage() anywhere here, so a lookup by this type shows what a command or a caller
// gets for missing state.
struct NeverRegistered {};

// Stands in for the application's dispatcher: a few commands with the
// parameter shapes of the command table.
class TestHandler : public shell::CommandHandler, public shell::CommandGrants {
public:
    // Asks the command table itself which windows may call a command, so the ACL replies tested
    // below follow the real grants and not a copy kept here.
    unsigned granted_windows(std::string_view command) const override {
        return parlanto::commands::granted_windows(command);
    }
    // True means the command was known and its resolver is taken care of, even when the answer is
    // an error. False makes the shell reply "not found". The form "return fail(...), true" rejects
    // first and then reports the command as handled.
    bool handle(shell::Invoke c) override {
        auto fail = [&](const std::string& e) { c.resolver.reject(e); };
        if (c.command == "get_system_locale") return c.resolver.resolve("en-US"), true;
        if (c.command == "get_audio_platform_capabilities") {
            // A record in its declared order holding a generic map.
            shell::OrderedJson record{{"zeta", 1}, {"alpha", Json{{"b", 2}, {"a", 1}}}, {"mid", nullptr}};
            // The reply shows two orders at once: the record keeps zeta, alpha, mid as written,
            // while the map inside alpha, written b then a, comes out as a then b.
            c.resolver.resolve(std::move(record));
            return true;
        }
        if (c.command == "export_transcript") {
            // path, format, headerLang, sourceLang, targetLang, meetingSource?, segments, options?
            auto path = c.arg<std::string>("path");
            if (!path) return fail(path.error()), true;
            // Arguments are read one at a time and the first failure ends the call. A request with
            // only a path is therefore told about the missing "format", and "segments" is not
            // mentioned although it is missing too.
            auto format = c.arg<std::string>("format");
            if (!format) return fail(format.error()), true;
            auto segments = c.arg<std::vector<Json>>("segments");
            if (!segments) return fail(segments.error()), true;
            c.resolver.resolve(nullptr);
            return true;
        }
        if (c.command == "cancel_input_level") {
            // Keys that are not asked for go unnoticed: {"requestId":3,"extra":true} succeeds,
            // while a null or a differently cased "RequestId" is refused with its own text.
            auto id = c.arg<std::uint64_t>("requestId");
            if (!id) return fail(id.error()), true;
            c.resolver.resolve(nullptr);
            return true;
        }
        if (c.command == "set_transcript_retention_days") {
            // Unsigned on purpose of the test: -30 has to be refused as an invalid value and must
            // not wrap round to a huge number of days.
            auto days = c.arg<std::uint32_t>("days");
            if (!days) return fail(days.error()), true;
            c.resolver.resolve(*days);
            return true;
        }
        if (c.command == "open_transcript_file") {
            auto name = c.arg<std::string>("fileName");
            if (!name) return fail(name.error()), true;
            // Two layers come back: the outer result fails on a wrong type, and the inner optional
            // is empty for a missing or null argument. With "revealInFolder":null the call passes
            // the check and answers false.
            auto reveal = c.optional_arg<bool>("revealInFolder");
            if (!reveal) return fail(reveal.error()), true;
            c.resolver.resolve(reveal->value_or(false));
            return true;
        }
        if (c.command == "set_voice_selection") {
            auto voices = c.arg<std::map<std::string, std::string>>("voices");
            if (!voices) return fail(voices.error()), true;
            c.resolver.resolve(Json(*voices));
            return true;
        }
        if (c.command == "did_previous_session_exit_abnormally") {
            // The lookup fails because nothing registered this type, so the reply carries the
            // "state not managed" text with the field name given here, "state".
            auto s = c.state<NeverRegistered>("state");
            if (!s) return fail(s.error()), true;
            return true;
        }
        if (c.command == "check_consent") {
            auto s = c.state<Registered>("state");
            if (!s) return fail(s.error()), true;
            c.resolver.resolve(true);
            return true;
        }
        // The thread takes its own copy of the resolver, since the Invoke is a by-value parameter
        // that ends when handle returns. The copy still answers the original request, as copies
        // share one answer.
        if (c.command == "translate") {
            // Answered later from another thread, like an asynchronous command.
            std::thread([r = c.resolver]() mutable {
                // Lets handle return first, so that the reply really comes after the dispatch and
                // from another thread.
                std::this_thread::sleep_for(20ms);
                r.resolve("later");
                r.resolve("twice");  // ignored: a call is answered once
            }).detach();
            return true;
        }
        return false;  // e.g. get_deployment_config: granted, but unknown here
    }
};

using parlanto::test::TempDir;

// A blocking line client for one connection. It is used from one thread at a time: line() keeps
// unread bytes in buf_ between calls without a lock.
class Client {
public:
    explicit Client(const fs::path& sock) {
        // The host binds its socket on another thread, so the first attempts may find nothing
        // there. 500 attempts with 10 ms between them give it about five seconds. Each attempt
        // takes a new descriptor and closes it on failure; if all fail, fd_ stays -1 and
        // connected() is false.
        for (int i = 0; i < 500 && fd_ < 0; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            // Copies at most one byte less than the field holds. The structure was zeroed above,
            // so the path stays terminated even when it is cut.
            std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                fd_ = fd;
            else {
                ::close(fd);
                std::this_thread::sleep_for(10ms);
            }
        }
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    void send(const std::string& line) {
        std::string l = line + "\n";
        // A partial write counts as a failure, not as something to continue. ASSERT_EQ returns
        // from the function it stands in, which is why send returns void.
        ASSERT_EQ(::write(fd_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // The next line, or "" after the time-out.
    std::string line(std::chrono::milliseconds timeout = 3000ms) {
        // Fixed once for the whole call, so a line that arrives in several pieces does not get a
        // new time-out with each piece.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The buffer is searched before the socket is polled: one read can bring several
            // lines, and those after the first would otherwise wait for new data that may not
            // come.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string out = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return out;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The rest is cut to whole milliseconds, so under 1 ms counts as expired. Returning
            // here also keeps a negative value from poll, which would take it as a wait without
            // end.
            if (left.count() <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char tmp[4096];
            ssize_t n = ::read(fd_, tmp, sizeof tmp);
            // End of stream and a read error give "" just like a time-out, so callers cannot tell
            // a closed connection from a silent one. An unfinished line stays in buf_.
            if (n <= 0) return "";
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }
    // Sends a request and answers its reply line (skipping event lines).
    std::string call(const std::string& request) {
        send(request);
        for (;;) {
            auto l = line();
            // Skipped event lines are lost, so a test that wants to see them must use send() and
            // line() itself. The test relies on "event" being the first key of such a line. Dialog
            // lines are not skipped and would be returned as the reply.
            if (l.empty() || !l.starts_with("{\"event\"")) return l;
        }
    }

private:
    int fd_ = -1;
    std::string buf_;
};

// Owns an App and the thread its loop runs on. Plugins and other settings must be added to app
// before start(), because from then on the loop thread uses it.
class HeadlessHost {
public:
    explicit HeadlessHost(const fs::path& dir) : sock_(dir / "headless.sock") {
        app.set_command_handler(std::make_shared<TestHandler>());
        app.manage(std::make_shared<Registered>());
        app.set_run_event_handler([this](shell::App&, shell::RunEvent e) {
            // The handler runs while the loop does, on the host's thread when start() was used,
            // and tests read events from their own thread; both sides take mu.
            std::lock_guard lock(mu);
            events.push_back(e);
        });
    }
    void start() {
        // Replaces arguments a test has set before. A test that needs its own arguments has to
        // call run_with itself, as the first-launch deep link test does.
        app.set_args({"parlanto"});
        thread_ = std::thread([this] {
            code = app.run_with(parlanto::app_context::run_inner(), shell::make_headless_backend(sock_.string()));
        });
    }
    // Asks the loop to end and waits for the thread, so code and events are final when it returns.
    // A second call finds nothing to join and just gives the code again; without start() or a
    // direct run it is still -1.
    int stop() {
        if (thread_.joinable()) {
            app.exit(0);
            thread_.join();
        }
        return code;
    }
    // Needed even when a test returns early on a failed assertion: destroying a std::thread that
    // is still joinable terminates the process.
    ~HeadlessHost() { stop(); }
    const fs::path& socket() const { return sock_; }

    shell::App app;
    std::mutex mu;
    std::vector<shell::RunEvent> events;
    int code = -1;

private:
    fs::path sock_;
    std::thread thread_;
};

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Order matters here: the plugins are added while the App is idle, then the loop starts,
        // then the client connects and waits for the socket to appear.
        host = std::make_unique<HeadlessHost>(dir.path());
        host->app.add_plugin(shell::make_dialog_plugin());
        host->app.add_plugin(shell::make_process_plugin());
        // The channel offers the running version: no update.
        host->app.add_plugin(shell::make_updater_plugin([](const shell::updater::FetchRequest& r) -> parlanto::Status {
            // The version offered equals the one plugin:app|version reports, 1.0.1, so an update
            // check has to answer null. The whole manifest is delivered as a single chunk.
            r.on_chunk(
                R"({"version":"1.0.1","platforms":{"linux-x86_64":{"url":"https://u.test/p.zip","signature":""}}})");
            return {};
        }));
        host->start();
        client = std::make_unique<Client>(host->socket());
        // A fatal failure in SetUp keeps the test body from running, so the tests can use client
        // without checking it again.
        ASSERT_TRUE(client->connected());
    }
    // Members are destroyed in reverse order: the client disconnects, the host stops its loop and
    // joins, and only then is the directory holding the socket removed.
    TempDir dir;
    std::unique_ptr<HeadlessHost> host;
    std::unique_ptr<Client> client;
};

}  // namespace headless_suite
using namespace headless_suite;

TEST(Invoke, ArgumentExtractionTexts) {
    shell::Invoke c;
    c.command = "cancel_input_level";
    // One key per kind of mismatch. 5000000000 is above the 32-bit limit of 4294967295 but fits 64
    // bits, so "big" serves for both a failure and a success.
    c.args = Json::parse(R"({"requestId":"7","neg":-1,"big":5000000000,"n":null,"f":1.5,"list":[1,"a"],"m":{"a":1}})");
    EXPECT_EQ(c.arg<std::uint64_t>("requestId").error(),
              "invalid args `requestId` for command `cancel_input_level`: invalid type: string \"7\", expected u64");
    // Keys are matched with their case: "requestid" is reported as missing although "requestId" is
    // there.
    EXPECT_EQ(c.arg<std::uint64_t>("requestid").error(),
              "invalid args `requestid` for command `cancel_input_level`: command cancel_input_level missing "
              "required key requestid");
    EXPECT_EQ(c.arg<std::uint64_t>("neg").error(),
              "invalid args `neg` for command `cancel_input_level`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(c.arg<std::uint32_t>("big").error(),
              "invalid args `big` for command `cancel_input_level`: invalid value: integer `5000000000`, expected u32");
    EXPECT_EQ(*c.arg<std::uint64_t>("big"), 5000000000u);
    EXPECT_EQ(c.arg<std::string>("n").error(),
              "invalid args `n` for command `cancel_input_level`: invalid type: null, expected a string");
    EXPECT_EQ(
        c.arg<bool>("f").error(),
        "invalid args `f` for command `cancel_input_level`: invalid type: floating point `1.5`, expected a boolean");
    // The first element, 1, converts and the second, "a", does not. The text describes the failing
    // element but names the whole argument, without an index.
    EXPECT_EQ(c.arg<std::vector<std::uint64_t>>("list").error(),
              "invalid args `list` for command `cancel_input_level`: invalid type: string \"a\", expected u64");
    using StringMap = std::map<std::string, std::string>;
    EXPECT_EQ(c.arg<StringMap>("m").error(),
              "invalid args `m` for command `cancel_input_level`: invalid type: integer `1`, expected a string");
    // Optional: missing or null is none; a wrong type is still an error.
    EXPECT_EQ(*c.optional_arg<std::string>("n"), std::nullopt);
    // The first dereference opens the result, which holds a success; what it contains is an empty
    // optional. The line after it checks the outer result instead, where 1.5 is no string.
    EXPECT_EQ(*c.optional_arg<std::string>("absent"), std::nullopt);
    EXPECT_FALSE(c.optional_arg<std::string>("f"));
    EXPECT_EQ(c.state_missing("llm"),
              "state not managed for field `llm` on command `cancel_input_level`. You must call `.manage()` before "
              "using this command");
}

// A second launch's message: text arguments and a text working directory
// are taken, anything else is skipped or read as empty, never thrown.
TEST(SecondLaunch, MessageLinesAndDeepLinks) {
    // An empty args means the message as a whole must be refused. An empty list means it was
    // accepted but held no usable text, as with "args":[] where a wrong cwd reads as "".
    struct Case {
        std::string_view line;
        std::optional<std::vector<std::string>> args;
        std::string cwd;
    } cases[] = {
        {R"({"args":["/bin/p","parlanto://a"],"cwd":"/home"})", std::vector<std::string>{"/bin/p", "parlanto://a"},
         "/home"},
        {R"({"args":[1,null,"x"],"cwd":5})", std::vector<std::string>{"x"}, ""},
        {R"({"args":[],"cwd":{"a":1}})", std::vector<std::string>{}, ""},
        {R"({"args":"x"})", std::nullopt, ""},
        {R"([1])", std::nullopt, ""},
        {"not json", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto got = shell::parse_second_launch(c.line);
        // Compared before anything is dereferenced; the fatal check protects the accesses below
        // when only one side has a value.
        ASSERT_EQ(got.has_value(), c.args.has_value()) << c.line;
        if (!got) continue;
        EXPECT_EQ(got->args, *c.args) << c.line;
        EXPECT_EQ(got->cwd, c.cwd) << c.line;
    }
    // Only the second of the five is a link. The first stands where a command line has the program
    // name, "parlanto:" has no "//" part, https is another scheme, and the last contains a tab.
    // The scheme matches in any case, and the link is returned as it was typed.
    EXPECT_EQ(shell::deep_links_in({"parlanto://first", "PARLANTO://open", "parlanto:", "https://x", "parlanto://a\tb"},
                                   {"parlanto"}),
              std::vector<std::string>{"PARLANTO://open"});
}

TEST(Invoke, ResolverAnswersOnce) {
    int answers = 0;
    Json last;
    shell::Resolver r([&](bool ok, Json v) {
        ++answers;
        last = Json{{"ok", ok}, {"v", v}};
    });
    // Copies share the answer, not just the callback: once the copy has rejected, the original
    // refuses both resolve and reject, and its answered() is true although it sent nothing.
    shell::Resolver copy = r;
    EXPECT_TRUE(copy.reject("first"));
    EXPECT_FALSE(r.resolve(1));
    EXPECT_FALSE(r.reject("again"));
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(last, (Json{{"ok", false}, {"v", "first"}}));
    EXPECT_TRUE(r.answered());
}

TEST(StateRegistry, TypeKeyedOnceEach) {
    shell::App app;
    struct A {
        int v;
    };
    struct B {};
    EXPECT_TRUE(app.manage(std::make_shared<A>(A{7})));
    EXPECT_TRUE(app.manage(std::make_shared<B>()));
    EXPECT_FALSE(app.manage(std::make_shared<A>(A{8})));  // a second registration is refused
    // Still 7: the refused registration must not replace the value that users of the state may
    // already hold.
    EXPECT_EQ(app.try_state<A>()->v, 7);
    EXPECT_EQ(app.try_state<NeverRegistered>(), nullptr);
    // The order is that of registration, and the refused second A adds no entry, so there are two.
    auto order = app.state_order();
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], std::type_index(typeid(A)));
    EXPECT_EQ(order[1], std::type_index(typeid(B)));
}

TEST_F(HeadlessTest, SocketIsPrivate) {
    struct stat st {};
    ASSERT_EQ(::stat(host->socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(HeadlessTest, CommandsAclAndArgumentTextsAreExact) {
    // All cases run over one connection, in this order, and each reply is compared byte for byte.
    // The id comes back as sent, number or string, and is null when the request could not be
    // parsed. Command names are matched exactly: "translate " with a trailing space and
    // "Translate" are both refused.
    struct Case {
        const char* request;
        const char* reply;
    } cases[] = {
        {R"({"id":1,"window":"main","cmd":"get_system_locale","args":{}})", R"({"id":1,"ok":"en-US"})"},
        {R"({"id":2,"window":"subtitle","cmd":"get_system_locale"})", R"({"id":2,"ok":"en-US"})"},
        {R"({"id":3,"window":"subtitle","cmd":"check_consent","args":{}})",
         R"({"id":3,"err":"Command check_consent not allowed by ACL"})"},
        {R"({"id":4,"window":"main","cmd":"stop_listen_pipeline","args":{}})",
         R"({"id":4,"err":"Command stop_listen_pipeline not allowed by ACL"})"},
        {R"({"id":5,"window":"main","cmd":"translate ","args":{}})",
         R"({"id":5,"err":"Command translate  not allowed by ACL"})"},
        {R"({"id":6,"window":"main","cmd":"Translate","args":{}})",
         R"({"id":6,"err":"Command Translate not allowed by ACL"})"},
        {R"({"id":7,"window":"main","cmd":"get_deployment_config","args":{}})",
         R"({"id":7,"err":"Command get_deployment_config not found"})"},
        {R"({"id":8,"window":"main","cmd":"plugin:window|no_such","args":{}})",
         R"({"id":8,"err":"Command plugin:window|no_such not found"})"},
        {R"({"id":9,"window":"main","cmd":"cancel_input_level","args":{"RequestId":1}})",
         R"({"id":9,"err":"invalid args `requestId` for command `cancel_input_level`: command cancel_input_level missing required key requestId"})"},
        {R"({"id":10,"window":"main","cmd":"cancel_input_level","args":{"requestId":null}})",
         R"({"id":10,"err":"invalid args `requestId` for command `cancel_input_level`: invalid type: null, expected u64"})"},
        {R"({"id":11,"window":"main","cmd":"cancel_input_level","args":{"requestId":3,"extra":true}})",
         R"({"id":11,"ok":null})"},
        {R"({"id":12,"window":"main","cmd":"export_transcript","args":{"path":"/tmp/x"}})",
         R"({"id":12,"err":"invalid args `format` for command `export_transcript`: command export_transcript missing required key format"})"},
        {R"({"id":13,"window":"subtitle","cmd":"export_transcript","args":{"path":"/tmp/x","format":"txt","segments":[]}})",
         R"({"id":13,"ok":null})"},
        {R"({"id":14,"window":"main","cmd":"open_transcript_file","args":{"fileName":"a.md","revealInFolder":null}})",
         R"({"id":14,"ok":false})"},
        {R"({"id":15,"window":"main","cmd":"set_transcript_retention_days","args":{"days":-30}})",
         R"({"id":15,"err":"invalid args `days` for command `set_transcript_retention_days`: invalid value: integer `-30`, expected u32"})"},
        {R"({"id":16,"window":"main","cmd":"did_previous_session_exit_abnormally","args":{}})",
         R"({"id":16,"err":"state not managed for field `state` on command `did_previous_session_exit_abnormally`. You must call `.manage()` before using this command"})"},
        {R"({"id":17,"window":"main","cmd":"check_consent"})", R"({"id":17,"ok":true})"},
        {R"({"id":"s","window":"main","cmd":"translate","args":{}})", R"({"id":"s","ok":"later"})"},
        {R"({"id":18,"window":"evil","cmd":"get_system_locale","args":{}})",
         R"({"id":18,"err":"Command get_system_locale not allowed by ACL"})"},
        {R"({"id":19,"window":"main","cmd":"set_voice_selection","args":{"voices":{"en":"v1","zh":"\u4e2d"}}})",
         R"({"id":19,"ok":{"en":"v1","zh":"中"}})"},
        {R"({"id":22,"window":"main","cmd":"get_audio_platform_capabilities"})",
         R"({"id":22,"ok":{"zeta":1,"alpha":{"a":1,"b":2},"mid":null}})"},
        {R"({"id":20,"window":"main","cmd":"get_system_locale","args":[1]})",
         R"({"id":20,"err":"invalid args for command `get_system_locale`: the arguments must be a JSON object"})"},
        {R"({"id":21,"cmd":"get_system_locale"})", R"({"id":21,"err":"invalid request: missing \"window\""})"},
        {R"(not json)", R"({"id":null,"err":"invalid request: not a JSON object"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(client->call(c.request), c.reply) << c.request;
}

TEST_F(HeadlessTest, PluginCommandsAndWindowGrants) {
    // The grants differ by command for the same window: subtitle may not minimize, yet below it
    // may ask whether main is minimized and restore it.
    EXPECT_EQ(
        client->call(R"({"id":1,"window":"subtitle","cmd":"plugin:window|minimize","args":{"label":"subtitle"}})"),
        R"({"id":1,"err":"Command plugin:window|minimize not allowed by ACL"})");
    // The steps from here on build on each other: main is minimized, subtitle sees true, restores
    // it and then sees false.
    EXPECT_EQ(client->call(R"({"id":2,"window":"main","cmd":"plugin:window|minimize","args":{"label":"main"}})"),
              R"({"id":2,"ok":null})");
    EXPECT_EQ(
        client->call(R"({"id":3,"window":"subtitle","cmd":"plugin:window|is_minimized","args":{"label":"main"}})"),
        R"({"id":3,"ok":true})");
    EXPECT_EQ(client->call(R"({"id":4,"window":"subtitle","cmd":"plugin:window|unminimize","args":{"label":"main"}})"),
              R"({"id":4,"ok":null})");
    EXPECT_EQ(
        client->call(R"({"id":5,"window":"subtitle","cmd":"plugin:window|is_minimized","args":{"label":"main"}})"),
        R"({"id":5,"ok":false})");
    EXPECT_EQ(client->call(R"({"id":6,"window":"main","cmd":"plugin:window|get_all_windows"})"),
              R"({"id":6,"ok":["main","subtitle","meeting-recap"]})");
    EXPECT_EQ(client->call(R"({"id":7,"window":"main","cmd":"plugin:window|is_visible","args":{"label":"subtitle"}})"),
              R"({"id":7,"ok":false})");
    // No label is given, so the call acts on the window that made it. The next request proves it:
    // meeting-recap can no longer be found.
    EXPECT_EQ(client->call(R"({"id":8,"window":"meeting-recap","cmd":"plugin:window|destroy"})"),
              R"({"id":8,"ok":null})");
    EXPECT_EQ(client->call(R"({"id":9,"window":"main","cmd":"plugin:window|show","args":{"label":"meeting-recap"}})"),
              R"({"id":9,"err":"window not found"})");
    // The recap window comes back from its description row.
    EXPECT_EQ(
        client->call(
            R"({"id":10,"window":"main","cmd":"plugin:webview|create_webview_window","args":{"options":{"label":"meeting-recap","url":"/","title":"Professional Meeting Recap","width":920,"height":720,"visible":false}}})"),
        R"({"id":10,"ok":null})");
    EXPECT_EQ(
        client->call(
            R"({"id":11,"window":"main","cmd":"plugin:webview|create_webview_window","args":{"options":{"label":"x","url":"https://evil.example/"}}})"),
        R"({"id":11,"err":"remote URLs are not allowed for application windows"})");
    EXPECT_EQ(client->call(R"({"id":12,"window":"main","cmd":"plugin:app|version"})"), R"({"id":12,"ok":"1.0.1"})");
    // Null stands for no update, since the fixture's channel offers just the running version.
    EXPECT_EQ(client->call(R"({"id":13,"window":"main","cmd":"plugin:updater|check","args":{}})"),
              R"({"id":13,"ok":null})");
    EXPECT_EQ(client->call(R"({"id":14,"window":"main","cmd":"plugin:path|join","args":{"paths":["a","b"]}})"),
              R"({"id":14,"ok":"a/b"})");
    EXPECT_EQ(client->call(R"({"id":15,"window":"main","cmd":"plugin:tray|new","args":{}})"),
              R"({"id":15,"err":"plugin:tray|new is not supported on this platform"})");
    EXPECT_EQ(
        client->call(R"({"id":16,"window":"main","cmd":"plugin:window|set_title","args":{"value":"Parlanto 翻译"}})"),
        R"({"id":16,"ok":null})");
    EXPECT_EQ(client->call(R"({"id":17,"window":"main","cmd":"plugin:window|title"})"),
              R"({"id":17,"ok":"Parlanto 翻译"})");
}

TEST_F(HeadlessTest, EventsReachWindowsAndTheClient) {
    // To one window; to an absent window it fails.
    ASSERT_TRUE(host->app.emit_to("main", "server-auth-refresh-required", nullptr));
    const std::string refresh = client->line();
    EXPECT_EQ(refresh, R"({"event":"server-auth-refresh-required","window":"main","payload":null})");
    EXPECT_EQ(event_row_mismatch(refresh), std::nullopt);
    auto missing = host->app.emit_to("nowhere", "x", 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "window `nowhere` not found");
    // The name is refused before anything is sent: the next line the client reads is
    // playback-done, with no line of this event in between.
    EXPECT_FALSE(host->app.emit("bad name!", 1));

    // Payloads as written: a record in its declared order, a generic map
    // with its keys ascending.
    namespace audio = parlanto::audio;
    audio::PlaybackDoneEvent done{7, audio::PlaybackOwner::SpeakVoice, audio::PlaybackEndReason::Interrupted};
    ASSERT_TRUE(host->app.emit_to("main", "playback-done", done.to_json()));
    const std::string played = client->line();
    EXPECT_EQ(
        played,
        R"({"event":"playback-done","window":"main","payload":{"playbackId":7,"owner":"speakVoice","reason":"interrupted"}})");
    EXPECT_EQ(event_row_mismatch(played), std::nullopt);
    // A generic map written as zeta, alpha arrives as alpha, zeta, unlike the playback record
    // above, which keeps its declared order.
    ASSERT_TRUE(host->app.emit_to("main", "x", Json{{"zeta", 1}, {"alpha", 2}}));
    EXPECT_EQ(client->line(), R"({"event":"x","window":"main","payload":{"alpha":2,"zeta":1}})");

    // To every window: one line per window.
    ASSERT_TRUE(host->app.emit("realtime-segment", Json{{"id", 1}}));
    EXPECT_EQ(client->line(), R"({"event":"realtime-segment","window":"main","payload":{"id":1}})");
    EXPECT_EQ(client->line(), R"({"event":"realtime-segment","window":"subtitle","payload":{"id":1}})");
    EXPECT_EQ(client->line(), R"({"event":"realtime-segment","window":"meeting-recap","payload":{"id":1}})");

    // A window-to-window event carries the sender's label, stamped by the shell.
    client->send(
        R"({"id":1,"window":"subtitle","cmd":"plugin:event|emit_to","args":{"target":{"kind":"AnyLabel","label":"main"},"event":"parlanto-conversation-host","payload":{"type":"hello","source":"forged"}}})");
    // The event and the reply may come in either order, so both are read and then sorted. '{"e'
    // sorts before '{"i', which puts the event at index 0. call() could not be used here, as it
    // would drop the event line.
    std::vector<std::string> lines{client->line(), client->line()};
    std::sort(lines.begin(), lines.end());
    // The "source" inside the payload is passed on as plain data. The one that counts stands
    // outside it and names the window that made the call.
    EXPECT_EQ(
        lines[0],
        R"({"event":"parlanto-conversation-host","window":"main","payload":{"source":"forged","type":"hello"},"source":"subtitle"})");
    EXPECT_EQ(lines[1], R"({"id":1,"ok":null})");
    EXPECT_EQ(
        client->call(R"({"id":2,"window":"main","cmd":"plugin:event|emit_to","args":{"target":"gone","event":"x"}})"),
        R"({"id":2,"err":"window `gone` not found"})");
}

TEST_F(HeadlessTest, DialogsAreAnsweredByTheClient) {
    // Sent without waiting for a reply: the command is answered only after the dialog is, and the
    // dialog line comes first.
    client->send(
        R"({"id":1,"window":"main","cmd":"plugin:dialog|message","args":{"title":"T","message":"Sure?","buttons":"OkCancel"}})");
    EXPECT_EQ(
        client->line(),
        R"({"dialog":{"buttons":"OkCancel","kind":"message","message":"Sure?","title":"T","window":"main"},"id":"d1"})");
    // The answer is tied to the dialog by its id, "d1", and its value becomes the result of the
    // command that waits.
    client->send(R"({"dialog_answer":"d1","value":"Ok"})");
    EXPECT_EQ(client->line(), R"({"id":1,"ok":"Ok"})");

    // A native dialog the application opens itself.
    std::promise<Json> answered;
    // Posted so that the dialog is opened on the application's thread. The references captured
    // here stay valid because the test waits on the promise before it ends.
    host->app.post([&] {
        host->app.dialog(Json{{"kind", "save"}}, [&](parlanto::Result<Json> v) { answered.set_value(*v); });
    });
    // Dialog ids count on across both sources: the page's dialog was d1, so the application's own
    // is d2.
    EXPECT_EQ(client->line(), R"({"dialog":{"kind":"save"},"id":"d2"})");
    client->send(R"({"dialog_answer":"d2","value":"/tmp/export.txt"})");
    EXPECT_EQ(answered.get_future().get(), "/tmp/export.txt");
    EXPECT_EQ(client->call(R"({"id":2,"window":"subtitle","cmd":"plugin:dialog|open","args":{}})"),
              R"({"id":2,"err":"Command plugin:dialog|open not allowed by ACL"})");
}

TEST_F(HeadlessTest, ExitRunsTheExitEventAndEndsTheLoop) {
    // A full round trip first, so the exit below is asked of a loop that is known to be running.
    EXPECT_EQ(client->call(R"({"id":1,"window":"main","cmd":"get_system_locale"})"), R"({"id":1,"ok":"en-US"})");
    EXPECT_EQ(host->stop(), 0);
    std::lock_guard lock(host->mu);
    // Fatal, because the checks below index into the list. Only the first and the last event are
    // fixed here; the exact sequence is checked in the test that exits before the loop runs.
    ASSERT_GE(host->events.size(), 3u);
    EXPECT_EQ(host->events[0], shell::RunEvent::Ready);
    EXPECT_EQ(host->events.back(), shell::RunEvent::Exit);
    // The socket file has to be gone after a normal exit.
    EXPECT_FALSE(fs::exists(host->socket()));
}

TEST(Headless, AnExitAskedFromAnotherThreadBeforeTheLoopRunsEndsItAfterStartUp) {
    // Posted while the application thread is still starting: kept, and run
    // after the start-up work, in order.
    TempDir dir;
    HeadlessHost host(dir.path());
    std::thread asker([&] {
        host.app.post([&] {
            std::lock_guard lock(host.mu);
            host.events.push_back(shell::RunEvent::Reopen);  // a marker
        });
        host.app.exit(3);
    });
    // Joined before run_with is called, so the posted marker and the exit request are certain to
    // be older than the loop.
    asker.join();
    host.app.set_args({"parlanto"});
    // Runs on the test's own thread, since start() was not called. The result is the code given to
    // exit(), 3, and the host's destructor then finds no thread to join.
    EXPECT_EQ(
        host.app.run_with(parlanto::app_context::run_inner(), shell::make_headless_backend(host.socket().string())), 3);
    std::lock_guard lock(host.mu);
    // Ready comes first although both requests were made before it. Then the kept work runs in the
    // order it was asked for, marker before exit.
    EXPECT_EQ(host.events, (std::vector<shell::RunEvent>{shell::RunEvent::Ready, shell::RunEvent::Reopen,
                                                         shell::RunEvent::ExitRequested, shell::RunEvent::Exit}));
}

TEST(Headless, OneClientAtATimeAndSetupFailureEndsTheApp) {
    TempDir dir;
    {
        HeadlessHost host(dir.path());
        host.start();
        auto first = std::make_unique<Client>(host.socket());
        ASSERT_TRUE(first->connected());
        EXPECT_EQ(first->call(R"({"id":1,"window":"main","cmd":"get_system_locale"})"), R"({"id":1,"ok":"en-US"})");
        // The kernel completes the connection before the server accepts it, so connecting and
        // sending both succeed while the first client is still being served.
        Client second(host.socket());  // waits in the backlog
        second.send(R"({"id":2,"window":"main","cmd":"get_system_locale"})");
        // Kept short because silence is the expected result; the whole time is spent waiting.
        EXPECT_EQ(second.line(300ms), "");
        first.reset();  // the next client is served once the first leaves
        // The request sent earlier was held in the socket and is answered now, without being sent
        // again.
        EXPECT_EQ(second.line(), R"({"id":2,"ok":"en-US"})");
    }
    {
        shell::App app;
        // A failed setup has to end the run with code 1 and leave no socket file behind.
        app.set_setup([](shell::App&) -> parlanto::Status { return parlanto::err("diagnostics unavailable"); });
        int code = app.run_with(parlanto::app_context::run_inner(),
                                shell::make_headless_backend((dir.path() / "s2.sock").string()));
        EXPECT_EQ(code, 1);
        EXPECT_FALSE(fs::exists(dir.path() / "s2.sock"));
    }
}

TEST(Headless, RefusesToReplaceAFileThatIsNotASocket) {
    TempDir dir;
    auto planted = dir.path() / "planted";
    { std::ofstream(planted) << "keep me"; }
    shell::App app;
    int code = app.run_with(parlanto::app_context::run_inner(), shell::make_headless_backend(planted.string()));
    // Start-up fails instead of clearing the path for the socket; the content read back below
    // shows the file was left as it was.
    EXPECT_EQ(code, 1);
    std::ifstream in(planted);
    std::string s;
    std::getline(in, s);
    EXPECT_EQ(s, "keep me");
}

TEST(SingleInstance, SecondLaunchHandsOverArgumentsAndDeepLinks) {
    TempDir dir;
    auto runtime = dir.path() / "run";
    // Declared before the host so that it outlives the host's thread, whose callback sets it. A
    // promise can be set once, which fits the single second launch below.
    std::promise<std::vector<std::string>> forwarded;
    HeadlessHost host(dir.path());
    host.app.add_plugin(shell::make_single_instance_plugin(
        [&](shell::App&, const std::vector<std::string>& args, const std::string&) { forwarded.set_value(args); },
        runtime));
    host.app.add_plugin(shell::make_deep_link_plugin({"parlanto"}));
    host.start();
    Client client(host.socket());
    ASSERT_TRUE(client.connected());
    struct stat st {};
    ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
    // The test only names this directory and does not create it, so these owner-only permissions
    // come from the plugin.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(client.call(R"({"id":1,"window":"main","cmd":"plugin:deep-link|get_current"})"), R"({"id":1,"ok":null})");

    // The second launch ends at once with code 0 and never opens a window.
    shell::App second;
    second.set_args({"parlanto", "--flag", "parlanto://auth/callback?code=abc&state=xyz"});
    second.add_plugin(shell::make_single_instance_plugin(nullptr, runtime));
    second.add_plugin(shell::make_deep_link_plugin({"parlanto"}));
    EXPECT_EQ(second.run_with(parlanto::app_context::run_inner(),
                              shell::make_headless_backend((dir.path() / "second.sock").string())),
              0);
    // The second launch ended before its backend made a socket.
    EXPECT_FALSE(fs::exists(dir.path() / "second.sock"));

    auto fut = forwarded.get_future();
    // Bounded, so a hand-over that does not happen fails the test instead of blocking it in get().
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    // The program name is included: "parlanto", "--flag" and the link make three.
    EXPECT_EQ(fut.get().size(), 3u);
    // Each window hears the new deep link.
    const std::string heard = client.line();
    EXPECT_EQ(
        heard,
        R"({"event":"deep-link://new-url","window":"main","payload":["parlanto://auth/callback?code=abc&state=xyz"]})");
    EXPECT_EQ(event_row_mismatch(heard), std::nullopt);
    // No page has asked to listen for the event, so the link is also kept for get_current.
    EXPECT_EQ(client.call(R"({"id":2,"window":"main","cmd":"plugin:deep-link|get_current"})"),
              R"({"id":2,"ok":["parlanto://auth/callback?code=abc&state=xyz"]})");
}

TEST(DeepLink, FirstLaunchArgumentsAreCurrent) {
    TempDir dir;
    HeadlessHost host(dir.path());
    host.app.add_plugin(shell::make_deep_link_plugin({"parlanto"}));
    // Only the second argument is a link to this application. It is returned with its scheme in
    // capitals, as it was given.
    host.app.set_args({"parlanto", "PARLANTO://auth/callback?x=1", "https://not-ours", "parlanto:"});
    // start() resets the arguments; run directly instead.
    std::thread t([&] {
        host.code =
            host.app.run_with(parlanto::app_context::run_inner(), shell::make_headless_backend(host.socket().string()));
    });
    Client client(host.socket());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.call(R"({"id":1,"window":"main","cmd":"plugin:deep-link|get_current"})"),
              R"({"id":1,"ok":["PARLANTO://auth/callback?x=1"]})");
    // Refused by the grants before the plugin is asked, so this call does not use up the one
    // delivery, which main has already had.
    EXPECT_EQ(client.call(R"({"id":2,"window":"subtitle","cmd":"plugin:deep-link|get_current"})"),
              R"({"id":2,"err":"Command plugin:deep-link|get_current not allowed by ACL"})");
    // Delivered once: a page built later (a rebuilt main window) does not get it again.
    EXPECT_EQ(client.call(R"({"id":3,"window":"main","cmd":"plugin:deep-link|get_current"})"), R"({"id":3,"ok":null})");
    // This thread belongs to the test, so the host's stop() knows nothing of it: the exit and the
    // join must both be done here, before the host is destroyed.
    host.app.exit(0);
    t.join();
}

// A later launch's link reaches a page that listens as the event and is not
// kept; one that arrives while no page listens waits for the next
// get_current, once.
TEST(DeepLink, LaterLinksAreDeliveredOnce) {
    TempDir dir;
    auto runtime = dir.path() / "run";
    HeadlessHost host(dir.path());
    host.app.add_plugin(shell::make_single_instance_plugin(nullptr, runtime));
    host.app.add_plugin(shell::make_deep_link_plugin({"parlanto"}));
    host.start();
    Client client(host.socket());
    ASSERT_TRUE(client.connected());
    // Runs a complete second instance, which hands over its link and returns 0, and then reads the
    // event line. The client sees that line whether or not a page listens; listening only decides
    // if the link is also kept.
    auto launch = [&](const std::string& link) {
        shell::App second;
        second.set_args({"parlanto", link});
        second.add_plugin(shell::make_single_instance_plugin(nullptr, runtime));
        second.add_plugin(shell::make_deep_link_plugin({"parlanto"}));
        EXPECT_EQ(second.run_with(parlanto::app_context::run_inner(),
                                  shell::make_headless_backend((dir.path() / "second.sock").string())),
                  0);
        EXPECT_EQ(client.line(), R"({"event":"deep-link://new-url","window":"main","payload":[")" + link + R"("]})");
    };
    const std::string current = R"({"id":9,"window":"main","cmd":"plugin:deep-link|get_current"})";

    launch("parlanto://auth/callback?code=a&state=unheard");
    // The first call takes the kept link and the second finds none.
    EXPECT_EQ(client.call(current), R"({"id":9,"ok":["parlanto://auth/callback?code=a&state=unheard"]})");
    EXPECT_EQ(client.call(current), R"({"id":9,"ok":null})");

    auto listening = client.call(
        R"({"id":1,"window":"main","cmd":"plugin:event|listen","args":{"event":"deep-link://new-url","target":{"kind":"Any"},"handler":1}})");
    ASSERT_TRUE(listening.starts_with(R"({"id":1,"ok":)")) << listening;
    launch("parlanto://auth/callback?code=b&state=heard");
    // The listening page has had the link as an event, so nothing may wait here; otherwise the
    // page would handle it twice.
    EXPECT_EQ(client.call(current), R"({"id":9,"ok":null})");

    // No page listens any more: the next link waits again.
    auto id = listening.substr(std::string_view(R"({"id":1,"ok":)").size());
    id.pop_back();
    EXPECT_EQ(
        client.call(
            R"({"id":2,"window":"main","cmd":"plugin:event|unlisten","args":{"event":"deep-link://new-url","eventId":)" +
            id + "}}"),
        R"({"id":2,"ok":null})");
    launch("parlanto://auth/callback?code=c&state=after");
    EXPECT_EQ(client.call(current), R"({"id":9,"ok":["parlanto://auth/callback?code=c&state=after"]})");
}

TEST(Opener, ScopeAndHandOver) {
    TempDir dir;
    auto script = dir.path() / "opener.sh";
    auto out = dir.path() / "opened.txt";
    {
        std::ofstream f(script);
        // The script writes each argument on its own line into a temporary file and then renames
        // it. The final name therefore appears only with complete content, and the wait below can
        // go by its existence alone.
        f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out.string() << ".tmp' && mv '" << out.string() << ".tmp' '"
          << out.string() << "'\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("PARLANTO_OPENER", script.c_str(), 1);

    auto r = shell::open_url("file:///etc/passwd");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not allowed to open url file:///etc/passwd");
    EXPECT_FALSE(shell::open_url("javascript:alert(1)"));
    EXPECT_FALSE(shell::open_path("/definitely/not/here"));
    // None of the refused calls has led to output from the opener script.
    EXPECT_FALSE(fs::exists(out));

    ASSERT_TRUE(shell::open_url("https://parlanto.app/support?q=a b;rm -rf /"));
    // The opener is a separate process that may still be running when open_url returns, so the
    // file is awaited for about three seconds.
    for (int i = 0; i < 300 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(out);
    std::string line;
    // The first line is enough: had the text been split at its space, this line would end at
    // "q=a".
    std::getline(in, line);
    // Handed over as one argument, never through a shell.
    EXPECT_EQ(line, "https://parlanto.app/support?q=a b;rm -rf /");
    ::unsetenv("PARLANTO_OPENER");
}

// Close requests: App keeps which pages listen for their own window's close
// request; only those get it, and forgetting happens on unlisten and when the
// window goes.
TEST_F(HeadlessTest, CloseRequestsGoOnlyToPagesThatListen) {
    // Runs fn on the application's thread and waits for its result, so App's listener records are
    // read where they are changed. The captured references hold because get() blocks until the
    // work is done. Calling it from the application's thread would block for ever.
    auto on_main = [&](auto fn) {
        std::promise<decltype(fn())> done;
        auto answer = done.get_future();
        host->app.post([&] { done.set_value(fn()); });
        return answer.get();
    };
    auto listens = [&](const char* label) { return on_main([&] { return host->app.listens_for_close(label); }); };
    // Registers a listener as the given page and returns its id, which unlisten needs later. The
    // target is inserted as raw JSON, so it must be a complete object.
    auto listen = [&](const char* window, const char* target) {
        auto reply = Json::parse(client->call(
            std::string(R"({"id":1,"window":")") + window +
            R"(","cmd":"plugin:event|listen","args":{"event":"window://close-requested","handler":1,"target":)" +
            target + "}}"));
        return reply.at("ok").get<std::uint64_t>();
    };

    // A listener aimed at another window does not make that page decide.
    listen("main", R"({"kind":"AnyLabel","label":"meeting-recap"})");
    // The page that listens is main and its target is meeting-recap. Neither counts, because a
    // page has to listen for its own window.
    EXPECT_FALSE(listens("main"));
    EXPECT_FALSE(listens("meeting-recap"));

    const auto id = listen("meeting-recap", R"({"kind":"AnyLabel","label":"meeting-recap"})");
    EXPECT_TRUE(listens("meeting-recap"));
    // True means the page has been told and decides about the closing; the event line below goes
    // to that window only. For main the answer is false and no event is expected.
    EXPECT_TRUE(on_main([&] { return host->app.close_requested("meeting-recap"); }));
    EXPECT_EQ(client->line(), R"({"event":"window://close-requested","window":"meeting-recap","payload":null})");
    EXPECT_FALSE(on_main([&] { return host->app.close_requested("main"); }));

    // Unlistened: the backend closes the window itself.
    client->call(
        R"({"id":2,"window":"meeting-recap","cmd":"plugin:event|unlisten","args":{"event":"window://close-requested","eventId":)" +
        std::to_string(id) + "}}");
    EXPECT_FALSE(listens("meeting-recap"));

    // A listener of any window counts for the page's own window; it goes with the window.
    listen("subtitle", R"({"kind":"Any"})");
    EXPECT_TRUE(listens("subtitle"));
    EXPECT_EQ(client->call(R"({"id":3,"window":"subtitle","cmd":"plugin:window|destroy","args":{}})"),
              R"({"id":3,"ok":null})");
    // The page did not unlisten; destroying its window was enough to forget the listener.
    EXPECT_FALSE(listens("subtitle"));
}
