/*
 * Connects two command names to the text functions behind them. Each handler reads its arguments
 * from the call, runs the function and passes on either its error or its string wrapped as JSON.
 */
#include "text/text_commands.h"

#include "commands/dispatcher.h"
#include "infra/llm_states.h"
#include "text/context_pack.h"
#include "text/translate_command.h"

namespace parlanto::text {

void bind_text_commands(commands::Dispatcher& d) {
    // The call is taken by value so that it lives in the coroutine frame across the co_await.
    d.bind_async("translate", [](commands::Call c) -> runtime::Task<Result<commands::Json>> {
        std::shared_ptr<::parlanto::infra::SpeakLLM> state = c.state<::parlanto::infra::SpeakLLM>();
        // Missing state becomes a null client, which translate_command reports as an error after
        // checking the text and the languages.
        std::shared_ptr<infra::LLMProvider> llm = state ? state->llm : nullptr;
        std::string text = c.text("text");
        std::string target = c.text("targetLang");
        std::string source = c.text("sourceLang");
        std::optional<std::string> pack = c.opt_text("contextPackPrompt");
        Result<std::string> r = co_await translate_command(std::move(llm), std::move(text), std::move(target),
                                                           std::move(source), std::move(pack));
        if (!r) co_return std::unexpected(r.error());
        co_return commands::Json(std::move(*r));
    });
    d.bind_sync("read_context_pack_import_file", [](commands::Call& c) -> Result<commands::Json> {
        Result<std::string> r = read_context_pack_import_file(c.text("path"));
        if (!r) return std::unexpected(r.error());
        return commands::Json(std::move(*r));
    });
}

}  // namespace parlanto::text
