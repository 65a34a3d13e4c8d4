/*
 * Drives the translate command in-process: the fixture's tests put a scripted client into the app,
 * send JSON arguments through the shell's invoke, then check the reply and the requests the client
 * recorded. A promise that the resolver fulfils turns the asynchronous reply into a plain return
 * value. Some cases also match console lines, which the fixture's capture collects. The first test
 * stands apart and checks the symbol-to-words step directly.
 */
#include "text/translate_command.h"

#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.h"
#include "infra/llm_states.h"
#include "scripted_llm.h"
#include "support/console.h"
#include "text/context_pack.h"
#include "infra/glossary_context.h"
#include "text/symbols.h"
#include "text/text_commands.h"

using namespace parlanto;
using rules_test::ScriptedLlm;

namespace translate_command_suite {

// One reply: `value` holds the result when `ok` is true and the error text otherwise.
struct Answer {
    bool ok = false;
    commands::Json value;
};

// The translate command as the web UI reaches it: through the shell's intake
// and the dispatcher, with a scripted client as "SpeakLLM".
class TranslateCommand : public ::testing::Test {
protected:
    TranslateCommand() : dispatcher_(std::make_shared<commands::Dispatcher>(rt_)) {
        text::bind_text_commands(*dispatcher_);
        dispatcher_->register_state<infra::SpeakLLM>("SpeakLLM");
        app_.set_command_handler(dispatcher_);
    }
    // The registry keeps the first value of a type, so later cases swap the
    // client inside it (no command is running in between).
    void use(std::shared_ptr<infra::LLMProvider> llm) {
        if (auto held = app_.try_state<infra::SpeakLLM>()) {
            held->llm = std::move(llm);
            return;
        }
        // Each TEST_F gets a fresh app, so the first `use` in a test lands here; later ones, as in
        // the retry table's loop, take the branch above.
        app_.manage(std::make_shared<infra::SpeakLLM>(infra::SpeakLLM{std::move(llm)}));
    }
    Answer call(commands::Json args, const std::string& cmd = "translate") {
        // A promise can only be moved, so the callback captures a shared pointer to it, which
        // keeps the lambda copyable and the promise alive as long as the callback exists.
        auto done = std::make_shared<std::promise<Answer>>();
        auto fut = done->get_future();
        app_.invoke("main", cmd, std::move(args), true, platform::shell::Resolver([done](bool ok, commands::Json v) {
                        done->set_value({ok, std::move(v)});
                    }));
        EXPECT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return fut.get();
    }
    // Without a pack the key `contextPackPrompt` is left out of the object altogether instead of
    // being sent as null.
    static commands::Json args(std::string text, std::string target = "zh", std::string source = "en",
                               std::optional<std::string> pack = std::nullopt) {
        commands::Json a = {{"text", text}, {"targetLang", target}, {"sourceLang", source}};
        if (pack) a["contextPackPrompt"] = *pack;
        return a;
    }

    // Built first and destroyed last, so it is in place for output written while the other members
    // come up and go down.
    console::Capture capture_;
    // Must stand above `dispatcher_`, whose constructor takes the runtime.
    runtime::Runtime rt_{{.io_threads = 2, .blocking_threads = 1}};
    platform::shell::App app_;
    std::shared_ptr<commands::Dispatcher> dispatcher_;
};

// The result is also compared with a row's pack to pick the expectations, so it has to be the same
// text on every call.
std::string transport() {
    infra::GlossaryContext g;
    g.library_version = "1";
    g.library_hash = "h";
    g.language_pair = {"en", "zh"};
    return infra::glossary_context::to_transport(g);
}

}  // namespace translate_command_suite
using namespace translate_command_suite;

// The rows pin two paths. Text holding a letter is only trimmed, so "  $100 USD " keeps its
// symbols. Text without letters is taken character by character: whitespace is dropped, mapped
// symbols become names, and the parts are joined by single spaces, so "100%" gives "1 0 0 percent
// sign".
TEST(SymbolPreprocessing, Table) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"#", "number sign"},
        {"100%", "1 0 0 percent sign"},
        {"? ！", "question mark exclamation mark"},
        {"？！", "question mark exclamation mark"},
        {"$100", "US dollar symbol 1 0 0"},
        {"  $100 USD ", "$100 USD"},
        {"¥5 €6 £7 ￥8", "RMB yuan symbol 5 euro symbol 6 pound sterling symbol 7 RMB yuan symbol 8"},
        {"\"'`\\|", "double quote apostrophe backtick backslash vertical bar"},
        {"《》、—…", "left angle bracket right angle bracket enumeration comma em dash ellipsis"},
        {"½ §", "½ §"},  // unmapped characters stand for themselves
        {"ª", "ª"},      // a letter from U+00AA on keeps the text
        {"中!", "中!"},
        {" \t ", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::symbols::preprocess_for_translation(c.in), c.out) << c.in;
    EXPECT_EQ(text::symbols::symbol_map().size(), 54u);
}

// The order is text, target, source. In the first row all three are bad and the blank text wins;
// in the second "EN" wins over the blank source. Targets are compared exactly, so neither upper
// case nor a leading blank is forgiven.
TEST_F(TranslateCommand, ArgumentChecksComeFirstAndInOrder) {
    auto llm = std::make_shared<ScriptedLlm>();
    use(llm);
    struct Case {
        const char* text;
        const char* target;
        const char* source;
        const char* error;
    } cases[] = {
        {"   ", "EN", " ", "请输入要翻译的文本"},     {"hi", "EN", " ", "不支持的目标语言：EN"},
        {"hi", " en", "en", "不支持的目标语言： en"}, {"hi", "", "en", "不支持的目标语言："},
        {"hi", "en", "  ", "源语言参数不能为空"},
    };
    for (const auto& c : cases) {
        auto a = call(args(c.text, c.target, c.source));
        EXPECT_FALSE(a.ok) << c.error;
        EXPECT_EQ(a.value, c.error);
    }
    EXPECT_TRUE(llm->calls().empty());
    // A missing key is the shell's own argument error.
    auto a = call({{"text", "hi"}, {"targetLang", "en"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value,
              "invalid args `sourceLang` for command `translate`: command translate missing required key sourceLang");
}

TEST_F(TranslateCommand, SymbolsOnlyTextGoesOutAsNamesWithSpeakRole) {
    auto llm = std::make_shared<ScriptedLlm>();
    llm->answer_translate(std::string("100 美元"));
    llm->answer_translate(std::string("Filipino"));
    use(llm);
    auto a = call(args("$100", "zh", "auto"));
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, "100 美元");
    // Shows that a three-letter target code passes the check; the assertions on the request below
    // look at the first call only.
    auto b = call(args("hello", "fil", "auto"));
    ASSERT_TRUE(b.ok) << b.value;
    auto calls = llm->calls();
    ASSERT_EQ(calls.size(), 2u);
    const auto& r = calls[0].request;
    // The client receives the spelled-out words and not the bare "$100".
    EXPECT_EQ(r.input_text, "US dollar symbol 1 0 0");
    EXPECT_EQ(r.role, infra::LlmRole::Speak);
    EXPECT_EQ(r.kind, infra::TranslationKind::SpeakSend);
    EXPECT_EQ(r.source_language, "auto");
    EXPECT_EQ(r.target_language, "zh");
    EXPECT_EQ(r.system_prompt, text::base_system_prompt());
    EXPECT_EQ(r.user_prompt, "");
    EXPECT_FALSE(r.context_pack_prompt);
    EXPECT_TRUE(capture_.contains("[translate] system_prompt:\n" + text::base_system_prompt() + "\n"));
}

// The first answer in each row breaks a rule: "它发布了" lacks the preserved Apollo, and "ア" is kana
// in an English target. A local client with a plain pack is asked once more through `complete`; a
// remote client or a glossary transport skips that. A failed or skipped retry still succeeds with
// the first answer.
TEST_F(TranslateCommand, RuleMissRetriesOnlyOnTheLocalRouteWithAPlainPack) {
    const std::string pack = "- source=Apollo; preserve_source=true";
    struct Case {
        const char* name;
        bool remote;
        std::optional<std::string> pack;
        // Empty where no retry is expected, so no `complete` answer is queued.
        std::optional<Result<std::string>> retry;
        const char* reply;
        std::size_t completes;
        // Only the start of the line is matched. `output_chars` counts characters and not bytes:
        // "它发布了" is 4, though it takes 12 bytes in UTF-8.
        const char* line_prefix;
    } cases[] = {
        {"local, retry answer", false, pack, Result<std::string>("__MVP_CONTEXT_PACK_PRESERVE_0__ 发布了  "),
         "Apollo 发布了", 1, "[llm:retry] context=translate next_attempt=2 target_lang=zh output_chars=4"},
        {"local, retry fails", false, pack,
         Result<std::string>(err("local LLM completion is disabled in remote provider mode")), "它发布了", 1,
         "[translate] retry after translation constraint miss failed: local LLM completion is disabled"},
        {"service route", true, pack, std::nullopt, "它发布了", 0,
         "[llm:retry:skip] context=translate target_lang=zh output_chars=4 skip_reason=remote_translation_route"},
        {"glossary transport", false, transport(), std::nullopt, "ア", 0,
         "[llm:retry:skip] context=translate target_lang=en output_chars=1 skip_reason=remote_translation_route "
         "reasons=source_language_leak_cjk_or_hangul"},
    };
    for (const auto& c : cases) {
        // The capture lives for the whole test; without this, a line from an earlier row could
        // satisfy a later one.
        capture_.clear();
        auto llm = std::make_shared<ScriptedLlm>(c.remote);
        llm->answer_translate(std::string(c.pack == transport() ? "ア" : "它发布了"));
        if (c.retry) llm->answer_complete(*c.retry);
        use(llm);
        auto a = call(args("Apollo ships", c.pack == transport() ? "en" : "zh", "en", c.pack));
        ASSERT_TRUE(a.ok) << c.name << a.value;
        EXPECT_EQ(a.value, c.reply) << c.name;
        EXPECT_EQ(llm->count("complete"), c.completes) << c.name;
        EXPECT_FALSE(capture_.with_prefix(c.line_prefix).empty()) << c.name;
        // A glossary transport reaches the client unchanged in its own field, whereas a plain pack
        // has already been applied to the input text, where a placeholder replaces Apollo.
        if (c.pack == transport()) {
            EXPECT_EQ(llm->calls()[0].request.context_pack_prompt, transport());
        } else {
            EXPECT_EQ(llm->calls()[0].request.input_text, "__MVP_CONTEXT_PACK_PRESERVE_0__ ships");
        }
    }
}

// A failed first call is final: a retry answers a broken rule, not a client error.
TEST_F(TranslateCommand, ClientErrorIsTheReplyUnchanged) {
    auto llm = std::make_shared<ScriptedLlm>();
    llm->answer_translate(err("remote translation failed: HTTP 503"));
    use(llm);
    auto a = call(args("hello"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "remote translation failed: HTTP 503");
    EXPECT_EQ(llm->count("complete"), 0u);
}
