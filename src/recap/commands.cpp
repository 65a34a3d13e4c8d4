/*
 * Registers the two recap commands and turns their results into JSON. Each handler takes its state
 * and arguments from the call, hands them to the parser or the generator, and passes an error on
 * unchanged.
 */
#include "recap/commands.h"

#include "commands/dispatcher.h"
#include "infra/llm_states.h"
#include "recap/generate.h"
#include "recap/transcript_parse.h"
#include "transcript/storage.h"

namespace parlanto::recap {

namespace {

using commands::Call;
using commands::OrderedJson;

}  // namespace

void bind_recap_commands(commands::Dispatcher& d) {
    d.bind_sync_file("parse_transcript_sessions", [](Call& c) -> Result<OrderedJson> {
        auto bundle = parse_transcript_sessions(*c.state<transcript::TranscriptConfig>(), c.text_list("fileNames"));
        if (!bundle) return err(bundle.error());
        return to_json(*bundle);
    });

    d.bind_async("generate_meeting_recap", [](Call c) -> runtime::Task<Result<OrderedJson>> {
        // Copies: the task outlives nothing it borrows.
        transcript::TranscriptConfig config = *c.state<transcript::TranscriptConfig>();
        // A shared pointer of the task's own keeps the provider alive while the coroutine is
        // suspended, whatever happens to the state's pointer meanwhile.
        std::shared_ptr<infra::LLMProvider> llm = c.state<infra::ListenLLM>()->llm;
        auto generation = generate_professional_meeting_recap(std::move(config), std::move(llm),
                                                              c.text_list("fileNames"), c.text("outputLanguage"));
        auto recap = co_await std::move(generation);
        if (!recap) co_return err(recap.error());
        co_return to_json(*recap);
    });
}

}  // namespace parlanto::recap
