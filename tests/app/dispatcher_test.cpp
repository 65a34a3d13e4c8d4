/*
 * Exercises a command's way from a window to its body and back: the grant check on the name, the
 * decoding of arguments, the thread that runs the body, and the form an error takes on its way
 * out. The dispatcher cases share a fixture that owns a runtime, an app and a dispatcher, and that
 * turns the resolver callback into a blocking answer through a promise. A test swaps in its own
 * body by binding a command name again, and supplies the state a command declares before it
 * expects to get past that parameter. The other cases check the tables behind this path, namely
 * the catalogue of texts for people and the command table, and also the lookup of the system
 * locale.
 */
#include "commands/command_table.h"
#include "app/commands.h"
#include "commands/dispatcher.h"
#include "support/error_keys.h"
#include "app/platform_locale.h"
#include "app_context/permissions.h"
#include "commands/person_texts.h"
#include "support/wav.h"
#include "audio_platform/commands.h"
#include "audio/speak_output.h"
#include "realtime/speak/speech_experiment.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <thread>

using namespace parlanto;
using namespace parlanto::app;
using namespace parlanto::commands;
namespace ac = parlanto::app_context;

namespace dispatcher_suite {

// What the resolver was given: `value` holds the result when `ok` is true and the error when it is
// false. The thread id is taken inside the resolver, so it tells where the command was answered,
// not where the test waited.
struct Answer {
    bool ok = false;
    Json value;
    std::thread::id thread;
};

// Drives calls through the shell's intake (grants, then the dispatcher).
class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() : dispatcher_(std::make_shared<Dispatcher>(rt_)) {
        // The environment is passed in rather than read from the process, so the locale that
        // DispatcherBodies expects does not depend on the machine running the tests.
        bind_app_commands(*dispatcher_, support::env_from({{"LC_ALL", "de_DE.UTF-8"}}));
        app_.set_command_handler(dispatcher_);
        // Managed for every test of the fixture. EveryCommandFromEveryWindow relies on this when
        // it passes over the SpeechExperiment parameter instead of expecting a state error.
        app_.manage(std::make_shared<realtime::SpeechExperiment>());
    }

    Answer call(const std::string& cmd, Json args = Json::object(), const std::string& window = "main") {
        // The resolver shares ownership of the promise because the answering thread may still be
        // inside set_value when get() returns here; a promise on this stack could be destroyed
        // under it.
        auto done = std::make_shared<std::promise<Answer>>();
        auto fut = done->get_future();
        app_.invoke(window, cmd, std::move(args), true, shell::Resolver([done](bool ok, Json v) {
                        done->set_value({ok, std::move(v), std::this_thread::get_id()});
                    }));
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << cmd;
        return fut.get();
    }
    // Straight into the dispatcher, past the grants (it routes every name,
    // including the ones no window is granted).
    Answer direct(const std::string& cmd, Json args) {
        auto done = std::make_shared<std::promise<Answer>>();
        auto fut = done->get_future();
        shell::Invoke invoke{cmd, "main", std::move(args), shell::Resolver([done](bool ok, Json v) {
                                 done->set_value({ok, std::move(v), std::this_thread::get_id()});
                             }),
                             &app_};
        // True means the dispatcher knew the name and took the call. An unknown name gives false,
        // as NamesAreExact shows, and then no answer should be waited for.
        EXPECT_TRUE(dispatcher_->handle(std::move(invoke))) << cmd;
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << cmd;
        return fut.get();
    }
    // Runs a command that must fail and returns its error text. An empty window name selects
    // direct(), which skips the grants; any other name goes through call(). An error that is not a
    // JSON string comes back as its dump, so a comparison still shows what arrived.
    std::string error(const std::string& cmd, Json args = Json::object(), const std::string& window = "main") {
        auto a = window.empty() ? direct(cmd, std::move(args)) : call(cmd, std::move(args), window);
        EXPECT_FALSE(a.ok) << cmd << " answered " << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }

    // Declared first so that it is destroyed last: the dispatcher is built on this runtime, and
    // the app also holds the dispatcher as its handler. Two blocking threads leave room for two
    // bodies to overlap, which gives the one-at-a-time test something to detect.
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 2}};
    shell::App app_;
    std::shared_ptr<Dispatcher> dispatcher_;
};

// An empty type is enough to satisfy the state parameter, because the calls that use it are
// refused on an argument before a body could read the state.
struct FakeTranscriptConfig {};

}  // namespace dispatcher_suite
using namespace dispatcher_suite;

// Each row of the catalogue of texts that reach a person makes its text
// from its details in the row's order, and keeps the code and each detail
// whole beside it: a detail that holds the row's own words (": ", a "{}")
// stays one detail.
TEST(PersonTexts, EveryRowKeepsItsCodeAndItsDetailsWhole) {
    for (const auto& t : kPersonTexts) {
        std::vector<ErrorDetail> details;
        std::string text;
        std::string_view rest = t.text;
        // Cuts the row at each "{}": the words before it and a fresh detail go to `text`, then
        // everything through the braces is dropped from `rest`. A row "a {}: {}" would take two
        // rounds and expect "a /home/u/Notes: Q1/{}: x: /home/u/Notes: Q2/{}: x".
        for (std::size_t at; (at = rest.find("{}")) != std::string_view::npos; rest.remove_prefix(at + 2)) {
            // The doubled braces come out as a literal "{}" inside the detail, so filling the row
            // must not search text it has already filled in. The running number keeps details
            // distinct, which makes a swapped order visible.
            details.push_back({fmt::format("/home/u/Notes: Q{}/{{}}: x", details.size() + 1), {}});
            text += std::string(rest.substr(0, at)) + details.back().text;
        }
        // The tail after the last placeholder. For a row without placeholders this is the whole
        // text, and `details` stays empty.
        text += rest;
        const Error e = row_error(t.code, t.text, details);
        EXPECT_EQ(e.text(), text) << t.code;
        EXPECT_EQ(e.code(), t.code);
        EXPECT_EQ(e.details(), details) << t.code;
    }
    // The errno yields two things, the system's words for the text and the symbolic name kept
    // beside them. The path holds ": " itself, so the details could not be recovered by splitting
    // the finished text.
    const Error e = person_error("EXPORT_FAILED", "/home/u/Notes: Q3/export.md", system_reason(EACCES));
    EXPECT_EQ(e.text(), "导出文件失败 /home/u/Notes: Q3/export.md: Permission denied");
    EXPECT_EQ(e.details(),
              (std::vector<ErrorDetail>{{"/home/u/Notes: Q3/export.md", ""}, {"Permission denied", "EACCES"}}));
    // Passed on, the error keeps them; a text made around its words is a new
    // error without them.
    auto passed = [&]() -> Status { return err(e); }();
    EXPECT_EQ(passed.error().code(), "EXPORT_FAILED");
    EXPECT_EQ(passed.error().details(), e.details());
    EXPECT_TRUE(Error(fmt::format("wrapped: {}", e)).code().empty());
    // Only the system's own words are a reason: a text around them is not.
    EXPECT_EQ(person_detail(Error("failed to create /x.tmp: No space left on device", ENOSPC)).errno_name, "");
    EXPECT_EQ(person_detail(system_reason(ENOSPC)), (ErrorDetail{"No space left on device", "ENOSPC"}));
}

// Every text made below the catalogue (the WAV reader in support), each row
// from a real input: the error carries its row's code, and its text is the
// catalogue's own making of that row from the error's details. A row of the
// reader without a case here fails.
TEST(PersonTexts, TextsMadeBelowTheCatalogueAreRowsOfIt) {
    // A RIFF/WAVE file of `chunks` ("id", then the bytes of the chunk).
    auto wav = [](std::vector<std::pair<std::string, std::string>> chunks, std::size_t pad_to = 0) {
        // The explicit length is needed because the literal contains zero bytes; without it the
        // string would end after "RIFF". The size field stays zero in every file built here.
        std::string b("RIFF\0\0\0\0WAVE", 12);
        for (const auto& [id, body] : chunks) {
            const auto n = static_cast<std::uint32_t>(body.size());
            // The chunk length is written low byte first, so a body of "abcd" gives 4, 0, 0, 0. No
            // pad byte is added after a body of odd length; the bodies used below are all even.
            b += id + std::string{char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)} + body;
        }
        // Only ever lengthens the file. An empty "junk" chunk makes 12 + 8 = 20 bytes, filled up
        // to 44 with zeros, while the "fmt " and empty "data" pair is 12 + 24 + 8 = 44 already.
        b.resize(std::max(b.size(), pad_to), '\0');
        return std::vector<std::uint8_t>(b.begin(), b.end());
    };
    auto decode = [](const std::vector<std::uint8_t>& bytes) { return support::decode_wav(bytes); };
    // format 1 (integer PCM), one channel, 16 kHz, 8 bits: read, not played.
    const std::string fmt_8bit{1, 0, 1, 0, char(0x80), 0x3e, 0, 0, char(0x80), 0x3e, 0, 0, 1, 0, 8, 0};
    // Each row pairs the expected code with the result of a real decode. The check of the exact
    // text further down picks a row by index, so a row inserted before WAV_FORMAT_UNSUPPORTED has
    // to move that index too.
    const struct {
        std::string_view code;
        Result<support::DecodedWav> got;
    } cases[] = {
        {"WAV_INVALID", decode({'R', 'I', 'F', 'X'})},
        // A "fmt " chunk whose fields run past the end.
        {"WAV_FMT_INCOMPLETE", decode(wav({{"junk", "abcd"}, {"fmt ", std::string(12, '\0')}}))},
        {"WAV_NO_DATA", decode(wav({{"junk", ""}}, 44))},
        {"WAV_NO_DATA", decode(wav({{"fmt ", fmt_8bit}, {"data", ""}}, 44))},
        {"WAV_FORMAT_UNSUPPORTED", decode(wav({{"fmt ", fmt_8bit}, {"data", "abcd"}}))},
        {"BASE64_DECODE_FAILED", support::decode_wav_base64("!!!")},
    };
    auto catalogued = [](std::string_view code) -> const PersonText* {
        for (const auto& t : kPersonTexts)
            if (t.code == code) return &t;
        return nullptr;
    };
    std::set<std::string_view> made;
    for (const auto& c : cases) {
        // Fatal rather than an expectation, because a decode that succeeded has no error for the
        // next lines to read.
        ASSERT_FALSE(c.got) << c.code;
        const Error& e = c.got.error();
        EXPECT_EQ(e.code(), c.code) << e.text();
        const PersonText* row = catalogued(e.code());
        ASSERT_TRUE(row) << e.code() << " is not a row of the catalogue";
        EXPECT_EQ(e.text(), row_error(row->code, row->text, e.details()).text()) << e.code();
        made.insert(e.code());
    }
    EXPECT_EQ(cases[4].got.error().text(), "不支持的 WAV 格式: format=1, bits=8");
    for (const auto& row : support::kWavTexts) {
        EXPECT_TRUE(made.contains(row.code)) << row.code << " is made below the catalogue and has no case here";
        const PersonText* catalogue_row = catalogued(row.code);
        ASSERT_TRUE(catalogue_row) << row.code << " is not a row of the catalogue";
        // The reader and the catalogue each hold the wording, so a matching code is not enough: a
        // change to one text has to be made in the other as well.
        EXPECT_EQ(catalogue_row->text, row.text) << row.code;
    }
}

// A body's error made from the catalogue is answered with its text as it is
// and, beside it, the row's code and details; any other error, and the
// shell's own argument errors, carry no code.
TEST_F(DispatcherTest, CataloguedErrorsGoOutWithTheirCode) {
    struct Coded {
        bool ok = false;
        std::string text;
        std::optional<Error> error;
    };
    // Like call(), but with the resolver form that also receives the Error, so the code and
    // details can be checked and not just the text.
    auto coded = [&](const std::string& cmd, Json args) {
        auto done = std::make_shared<std::promise<Coded>>();
        auto fut = done->get_future();
        app_.invoke("main", cmd, std::move(args), true,
                    shell::Resolver([done](bool ok, shell::OrderedJson v, const Error* error) {
                        // The error is copied out of the pointer because the test examines it
                        // after the callback has returned. A null pointer becomes an empty
                        // optional, which the assertions below tell apart from an error without a
                        // code.
                        done->set_value({ok, v.is_string() ? v.get<std::string>() : v.dump(),
                                         error ? std::optional(*error) : std::nullopt});
                    }));
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << cmd;
        return fut.get();
    };
    // Binding a name again replaces its body, so one real command can carry each error in turn.
    // This command is called with no arguments, so nothing is refused before the body runs.
    dispatcher_->bind_sync("get_system_locale", [](Call&) -> Result<OrderedJson> {
        return err(person_error("EXPORT_EXTENSION_MISMATCH", "md"));
    });
    dispatcher_->bind_async("play_wav_dual_from_path", [](Call) -> runtime::Task<Result<OrderedJson>> {
        co_return err(person_error("EXPORT_FAILED", "/home/u/Notes: Q3/export.md", system_reason(ENOSPC)));
    });
    auto sync = coded("get_system_locale", Json::object());
    EXPECT_FALSE(sync.ok);
    EXPECT_EQ(sync.text, "导出路径必须是 .md 文件");
    ASSERT_TRUE(sync.error);
    // The keys come as a fragment with a leading comma, ready to follow other keys inside a JSON
    // object. "reasons" is left out here, where no detail came from an errno; when present, it
    // lines up with "details" by position.
    EXPECT_EQ(error_keys_text(*sync.error), R"(,"code":"EXPORT_EXTENSION_MISMATCH","details":["md"])");
    // A path that holds the row's own separator stays one detail, and the
    // system reason goes with its errno's name.
    auto async = coded("play_wav_dual_from_path", {{"path", "/tmp/a.wav"}, {"playToSpeaker", false}});
    EXPECT_EQ(async.text, "导出文件失败 /home/u/Notes: Q3/export.md: No space left on device");
    ASSERT_TRUE(async.error) << async.text;
    EXPECT_EQ(error_keys_text(*async.error),
              R"(,"code":"EXPORT_FAILED","details":["/home/u/Notes: Q3/export.md","No space left on device"],)"
              R"("reasons":["","ENOSPC"])");
    // A plain error still reaches the resolver as an Error object, but it adds no keys at all.
    dispatcher_->bind_sync("get_system_locale", [](Call&) -> Result<OrderedJson> { return err("lock poisoned"); });
    auto plain = coded("get_system_locale", Json::object());
    EXPECT_EQ(plain.text, "lock poisoned");
    ASSERT_TRUE(plain.error);
    EXPECT_EQ(error_keys_text(*plain.error), "");
    // The same command without its arguments is refused before the body bound above can run, so
    // EXPORT_FAILED must not show up here.
    auto refused = coded("play_wav_dual_from_path", Json::object());
    EXPECT_FALSE(refused.ok);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(error_keys_text(*refused.error), "") << refused.text;
    // A capture failure the page tells apart carries its kind with the row.
    EXPECT_EQ(error_keys_text(capture_error(ErrorKind::TargetExited, person_error("MEETING_APP_EXITED"))),
              R"(,"code":"MEETING_APP_EXITED","details":[],"kind":"target_exited")");
    // A service's reply goes with any error that reports one, catalogued or not.
    dispatcher_->bind_sync("get_system_locale", [](Call&) -> Result<OrderedJson> {
        Error e("QUOTA: quota exhausted");
        // Status and server code are set on the error itself, not read out of its text. With no
        // catalogue row behind it, the error sends these two keys and neither "code" nor
        // "details".
        e.set_service_reply(503, "QUOTA");
        return err(std::move(e));
    });
    auto reply = coded("get_system_locale", Json::object());
    EXPECT_EQ(reply.text, "QUOTA: quota exhausted");
    ASSERT_TRUE(reply.error);
    EXPECT_EQ(error_keys_text(*reply.error), R"(,"httpStatus":503,"serverCode":"QUOTA")");
}

// Every row is found by its exact name and names its answer type.
TEST(CommandTable, EveryRowIsFoundByExactNameAndStatesItsAnswer) {
    const auto& table = command_table();
    ASSERT_FALSE(table.empty());
    for (const auto& c : table) {
        // Compares addresses, not names: if two rows shared a name, the lookup could return only
        // one of them, and the check would fail for the other.
        EXPECT_EQ(find_command(c.name), &c) << c.name << " (a second row with the same name?)";
        EXPECT_FALSE(c.answer.empty()) << c.name;
    }
    EXPECT_EQ(find_command("translate")->name, "translate");
    EXPECT_EQ(find_command("translate "), nullptr);
    EXPECT_EQ(find_command("Translate"), nullptr);
}

// The application binds a body to every row of the table: none answers
// "not available yet".
TEST(CommandTable, EveryRowIsBoundToABody) {
    runtime::Runtime rt{{.io_threads = 1, .blocking_threads = 1}};
    Dispatcher dispatcher(rt);
    bind_all_commands(dispatcher, support::env_from({}));
    // Names are collected and compared once at the end, so a failure lists every row without a
    // body instead of just the first.
    std::vector<std::string> unbound;
    for (const auto& entry : command_table())
        if (!dispatcher.is_bound(entry.name)) unbound.emplace_back(entry.name);
    EXPECT_EQ(unbound, std::vector<std::string>{}) << "rows without a body";
}

// Every name from every window: refused by the grants, or answered on the
// right thread with an argument, state or body answer (never silence).
TEST_F(DispatcherTest, EveryCommandFromEveryWindow) {
    for (auto& entry : command_table()) {
        for (const char* window : {"main", "subtitle", "meeting-recap"}) {
            std::string name(entry.name);
            // Called with no arguments on purpose: a required parameter then gives a known error,
            // and a command without one is checked only for having answered on the right thread.
            auto a = call(name, Json::object(), window);
            // `windows` is a set of bits, one for each window, so a command may be granted to
            // several windows at once.
            bool granted = (entry.windows & ac::window_bit(window)) != 0;
            if (!granted) {
                EXPECT_FALSE(a.ok);
                EXPECT_EQ(a.value, "Command " + name + " not allowed by ACL");
                continue;
            }
            // A synchronous command is answered while invoke() is still on the stack, so its
            // resolver runs on the test's own thread. The others answer from another thread even
            // when they are refused for a missing argument.
            if (entry.kind == CommandKind::Sync) {
                EXPECT_EQ(a.thread, std::this_thread::get_id()) << name;
            } else {
                EXPECT_NE(a.thread, std::this_thread::get_id()) << name;
            }
            // The first declared parameter that must come from the call decides the error.
            for (auto& p : entry.params) {
                // Parameters are walked in declared order, as the dispatcher resolves them, and
                // the walk stops at the first that must fail. Unmanaged state declared before a
                // missing key therefore wins over that key; optional keys are passed over.
                if (p.source == ParamSource::State) {
                    if (p.type_name == "SpeechExperiment") continue;
                    EXPECT_EQ(a.value, "state not managed for field `" + p.key + "` on command `" + name +
                                           "`. You must call `.manage()` before using this command");
                    break;
                }
                if (p.source == ParamSource::Body && !p.optional) {
                    EXPECT_EQ(a.value, "invalid args `" + p.key + "` for command `" + name + "`: command " + name +
                                           " missing required key " + p.key);
                    break;
                }
            }
        }
    }
}

TEST_F(DispatcherTest, NamesAreExact) {
    EXPECT_EQ(error("translate "), "Command translate  not allowed by ACL");
    EXPECT_EQ(error("Translate"), "Command Translate not allowed by ACL");
    // Goes around the grants to show that the dispatcher's own lookup is exact too. The resolver
    // ignores its answer because only the return value of handle() matters here.
    shell::Invoke raw{"Translate", "main", Json::object(), shell::Resolver([](bool, Json) {}), &app_};
    EXPECT_FALSE(dispatcher_->handle(std::move(raw)));
}

// Each row gives a command, its arguments and the one error expected. "Pilot test only" marks the
// rows whose arguments were accepted, since it names no argument: `id` 3 passes while -1, 1.5 and
// null do not, and a null `safe` or an unknown `extra` does no harm. Keys are matched by case, so
// "requestid" does not supply `requestId`.
TEST_F(DispatcherTest, ArgumentRules) {
    struct Case {
        std::string cmd;
        Json args;
        std::string error;
    } cases[] = {
        {"get_local_timing_probe",
         {},
         "invalid args `id` for command `get_local_timing_probe`: command get_local_timing_probe missing required key "
         "id"},
        {"get_local_timing_probe", {{"id", 3}}, "Pilot test only"},
        {"get_local_timing_probe",
         {{"id", nullptr}},
         "invalid args `id` for command `get_local_timing_probe`: invalid type: null, expected u64"},
        {"get_local_timing_probe",
         {{"id", -1}},
         "invalid args `id` for command `get_local_timing_probe`: invalid value: integer `-1`, expected u64"},
        {"get_local_timing_probe",
         {{"id", 1.5}},
         "invalid args `id` for command `get_local_timing_probe`: invalid type: floating point `1.5`, expected u64"},
        {"cancel_input_level",
         {{"requestid", 1}},
         "invalid args `requestId` for command `cancel_input_level`: command cancel_input_level missing required key "
         "requestId"},
        {"run_pcm_test_trial",
         {{"wavBase64", "x"}, {"chunkFrames", 1}, {"delaysMs", {1, "2"}}, {"finishDelayMs", 1}},
         "invalid args `delaysMs` for command `run_pcm_test_trial`: invalid type: string \"2\", expected u64"},
        {"run_speak_test_trial",
         {{"inputs", {"a"}}, {"combined", true}, {"safe", nullptr}, {"extra", 1}},
         "Pilot test only"},
        {"run_speak_test_trial",
         {{"inputs", {"a"}}, {"combined", "yes"}},
         "invalid args `combined` for command `run_speak_test_trial`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"set_voice_selection",
         {{"voices", {{"en", 1}}}},
         "invalid args `voices` for command `set_voice_selection`: invalid type: integer `1`, expected a string"},
        {"set_voice_selection",
         {{"voices", {{"en", "v"}}}, {"gender", 3}},
         "invalid args `gender` for command `set_voice_selection`: invalid type: integer `3`, expected a string"},
        {"start_listen_pipeline",
         {{"config", "x"}},
         "invalid args `config` for command `start_listen_pipeline`: invalid type: string \"x\", expected struct "
         "ListenConfig"},
        {"set_speech_experiment",
         {},
         "invalid args `enabled` for command `set_speech_experiment`: command set_speech_experiment missing required "
         "key enabled"},
        {"set_speech_experiment", {{"enabled", true}}, "Speech 实验仅在开发构建的同一 remote Server 上可用"},
    };
    // The empty window sends these calls past the grants, so the expected text is about the
    // arguments whichever window the command belongs to.
    for (auto& c : cases) EXPECT_EQ(error(c.cmd, c.args, ""), c.error) << c.cmd << " " << c.args.dump();
    // The last row asked to switch the experiment on and was refused, and the refusal must leave
    // the shared flag off. Switching it off is accepted and answers null.
    EXPECT_FALSE(app_.try_state<realtime::SpeechExperiment>()->enabled.load());
    auto ok = direct("set_speech_experiment", {{"enabled", false}});
    EXPECT_TRUE(ok.ok);
    EXPECT_TRUE(ok.value.is_null());
}

TEST_F(DispatcherTest, OnlyTheFirstFailingParameterIsReported) {
    // Registering ties the type to the name the command table uses, and manage() supplies the
    // instance. Both come first so that the errors below are about arguments, not about missing
    // state.
    dispatcher_->register_state<FakeTranscriptConfig>("TranscriptConfig");
    app_.manage(std::make_shared<FakeTranscriptConfig>());
    // The language keys and `segments` are missing as well, but only `format` is named.
    EXPECT_EQ(
        error("export_transcript", {{"path", "/tmp/x"}}),
        "invalid args `format` for command `export_transcript`: command export_transcript missing required key format");
    // All the string arguments are present now, so decoding gets as far as `segments` and fails on
    // its element 1, not on the list itself.
    EXPECT_EQ(error("export_transcript", {{"path", "/tmp/x"},
                                          {"format", "txt"},
                                          {"headerLang", "en"},
                                          {"sourceLang", "en"},
                                          {"targetLang", "zh"},
                                          {"segments", {1}}}),
              "invalid args `segments` for command `export_transcript`: invalid type: integer `1`, expected struct "
              "SegmentPair");
}

TEST_F(DispatcherTest, DispatcherBodies) {
    auto locale = call("get_system_locale");
    EXPECT_TRUE(locale.ok);
    EXPECT_EQ(locale.value, "de_DE.UTF-8");
    // These bodies are bound on top of those from the fixture, which makes the capabilities call
    // below reach a body.
    audio_platform::bind_audio_platform_commands(*dispatcher_);
    auto caps = call("get_audio_platform_capabilities", {}, "subtitle");
    ASSERT_TRUE(caps.ok) << caps.value;
    EXPECT_EQ(caps.value,
              Json::parse(R"({"platform":"macos","listenBackend":"processTap","listenUnsupportedReason":null,
        "speakBackend":"processTapAggregate","speakUnsupportedReason":null,"requiresExternalDriver":false,
        "meetingMicDeviceName":"Parlanto Microphone","speakOutputDeviceName":null})"));
    auto deployment = call("get_deployment_config");
    EXPECT_TRUE(deployment.ok);
    EXPECT_TRUE(deployment.value.is_null());  // not resolved in this process
}

// A synchronous body that may wait runs on the blocking pool; its arguments
// are still checked, and refused, on the calling thread.
TEST_F(DispatcherTest, BlockingSynchronousBody) {
    dispatcher_->register_state<audio::SpeakOutputState>("SpeakOutputState");
    app_.manage(std::make_shared<audio::SpeakOutputState>());
    // A default id stands for no thread, so finding it unchanged later proves the body did not
    // run. The body writes it before the answer is delivered, and waiting on the future makes that
    // write visible to the test.
    std::thread::id body_thread;
    dispatcher_->bind_sync_blocking("set_local_monitor_enabled", [&](Call& c) -> Result<OrderedJson> {
        body_thread = std::this_thread::get_id();
        // Turning false into an error lets one body cover both outcomes: a refusal by the body
        // carries its own words, unlike the refusal of "yes" while arguments are read.
        if (!c.boolean("enabled")) return err("refused by the body");
        return OrderedJson(nullptr);
    });
    const auto caller = std::this_thread::get_id();
    auto bad = direct("set_local_monitor_enabled", {{"enabled", "yes"}});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.thread, caller);
    EXPECT_EQ(body_thread, std::thread::id());

    auto ok = direct("set_local_monitor_enabled", {{"enabled", true}});
    EXPECT_TRUE(ok.ok);
    EXPECT_TRUE(ok.value.is_null());
    EXPECT_NE(body_thread, caller);
    // The answer is given on the pool thread that ran the body, with no hop back to the caller, so
    // a resolver here must not assume the caller's thread.
    EXPECT_EQ(ok.thread, body_thread);
    auto refused = direct("set_local_monitor_enabled", {{"enabled", false}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "refused by the body");
}

// A whole-file body runs off the calling thread, one at a time, in call
// order: the first call's slow body still answers before the second runs.
TEST_F(DispatcherTest, FileBodiesRunOffTheCallerOneAtATimeInCallOrder) {
    dispatcher_->register_state<audio::SpeakOutputState>("SpeakOutputState");
    app_.manage(std::make_shared<audio::SpeakOutputState>());
    std::mutex mu;
    std::vector<std::string> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    dispatcher_->bind_sync_file("set_local_monitor_enabled", [&](Call& c) -> Result<OrderedJson> {
        // fetch_add returns the earlier count: 0 when this body is alone, 1 when another has
        // entered and not yet left. The flag stays set, so even a brief overlap is still seen at
        // the end.
        if (inside.fetch_add(1) != 0) overlapped = true;
        const bool slow = c.boolean("enabled");
        // Holds the first body long enough for the second call, which does not sleep, to overtake
        // it if the two were not queued.
        if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            std::lock_guard g(mu);
            seen.push_back(slow ? "body slow" : "body fast");
        }
        inside.fetch_sub(1);
        return OrderedJson(slow);
    });
    std::vector<std::future<Answer>> answers;
    // Both calls are handed over before either answer is awaited; waiting in between would put
    // them in order whatever the dispatcher did.
    for (bool slow : {true, false}) {
        auto done = std::make_shared<std::promise<Answer>>();
        answers.push_back(done->get_future());
        shell::Invoke invoke{"set_local_monitor_enabled", "main", Json{{"enabled", slow}},
                             shell::Resolver([done, &mu, &seen](bool ok, Json v) {
                                 {
                                     // Recorded before the promise is fulfilled, so once both
                                     // futures are ready `seen` holds all four entries.
                                     std::lock_guard g(mu);
                                     seen.push_back("answer " + v.dump());
                                 }
                                 done->set_value({ok, std::move(v), std::this_thread::get_id()});
                             }),
                             &app_};
        ASSERT_TRUE(dispatcher_->handle(std::move(invoke)));
    }
    for (auto& f : answers) {
        ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_NE(f.get().thread, std::this_thread::get_id());
    }
    EXPECT_FALSE(overlapped.load());
    std::lock_guard g(mu);
    // "answer true" must stand between the two bodies: the queue moves on only after the first
    // resolver has run, not merely after the first body has returned.
    EXPECT_EQ(seen, (std::vector<std::string>{"body slow", "answer true", "body fast", "answer false"}));
}

// LANG is looked up before LC_ALL: with both set, fr_FR is not the answer, and LC_ALL counts when
// LANG is absent.
TEST(PlatformLocale, Order) {
    EXPECT_EQ(platform_locale::system_locale(support::env_from({{"LANG", ""}, {"LC_ALL", "fr_FR"}})), "");
    EXPECT_EQ(platform_locale::system_locale(support::env_from({{"LC_ALL", "de_DE.UTF-8"}})), "de_DE.UTF-8");
    // The byte 0xff cannot occur in valid UTF-8. Such a value is not passed on; the result is the
    // same default as when neither variable is set.
    EXPECT_EQ(platform_locale::system_locale(support::env_from({{"LANG", "\xff"}})), "en-US");
    EXPECT_EQ(platform_locale::system_locale(support::env_from({})), "en-US");
}
