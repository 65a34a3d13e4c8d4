#pragma once
// The service of the realtime tests: the stand-in over HTTPS (its CA trusted
// through SSL_CERT_FILE while it runs) with the recognition stream (WSS) and
// the translation route attached, and the application's own remote clients
// pointed at it with the token "good".
//
//   test::RealtimeService service_;
//   void SetUp() override {
//       ASSERT_TRUE(service_.start());
//       service_.manage_speak_clients(shell_.app, {service_.base_url(), 5000, 5000});
//   }
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/remote_config.h"
#include "infra/asr/asr_remote.h"
#include "infra/llm_remote.h"
#include "infra/server_auth.h"
#include "infra/tts.h"
#include "platform/shell/app.h"
#include "realtime/core/asr_states.h"
#include "infra/llm_states.h"
#include "realtime/core/realtime_state.h"
#include "standin.h"
#include "standin_llm.h"
#include "standin_ws.h"

namespace parlanto::test {

// The client configuration the providers read; once per process.
inline void init_remote_config() {
    if (!app::remote_config::initialized()) app::remote_config::init(app::ClientConfig::builtin());
}

// How many recognition results the push-to-talk recording in `state` has
// collected; 0 when none is recording.
inline std::size_t speak_voice_results(realtime::SharedRealtimeState& state) {
    std::lock_guard lock(state.mu);
    auto& s = state.state.speak_voice_session;
    if (!s) return 0;
    std::lock_guard buffer(s->buffer->mu);
    return s->buffer->results.size();
}

class RealtimeService {
public:
    RealtimeService() = default;
    RealtimeService(const RealtimeService&) = delete;
    RealtimeService& operator=(const RealtimeService&) = delete;
    ~RealtimeService() {
        if (standin) ::unsetenv("SSL_CERT_FILE");
    }

    // Starts the stand-in and attaches both services; also makes sure the
    // client configuration is in place. A failure is recorded with its text.
    bool start() {
        init_remote_config();
        auto s = standin::start_trusted();
        if (!s) {
            ADD_FAILURE() << "the stand-in did not start: " << s.error();
            return false;
        }
        standin = std::move(*s);
        asr = standin::AsrStreamService::attach(*standin);
        llm = standin::LlmTranslateService::attach(*standin);
        auth = std::make_shared<infra::ServerAuth>(std::chrono::milliseconds(500));
        auth->set_token("good");
        return true;
    }

    std::string base_url() const { return standin->base_url(); }

    // A recognition client of `role`; `device` fills the 64-character device id.
    std::shared_ptr<infra::asr::ASRProvider> asr_provider(infra::asr::AsrRole role, char device = 'a') const {
        infra::asr::AsrProviderSettings settings;
        settings.server_url = base_url();
        settings.timeout_ms = 10000;
        return std::make_shared<infra::asr::RemoteBackedAsrProvider>(settings, role, auth, device_id(device));
    }
    std::shared_ptr<infra::LLMProvider> llm_provider(char device = 'a') const {
        infra::llm::LlmProviderSettings settings;
        settings.remote_llm_server_url = base_url();
        settings.remote_llm_timeout_ms = 5000;
        settings.remote_llm_mode = infra::RemoteProviderMode::Remote;
        return std::make_shared<infra::llm::RemoteBackedLlmProvider>(settings, auth, device_id(device));
    }

    // The speak direction's clients in the shell's registry: recognition,
    // language model and (with the process-wide token) speech synthesis.
    void manage_speak_clients(platform::shell::App& app, infra::tts::TtsProviderSettings tts) const {
        app.manage(std::make_shared<realtime::SpeakASR>(realtime::SpeakASR{asr_provider(infra::asr::AsrRole::Speak)}));
        app.manage(std::make_shared<infra::SpeakLLM>(infra::SpeakLLM{llm_provider()}));
        app.manage(infra::tts::create_remote_tts_provider(std::move(tts)));
    }
    // The listen direction's clients: recognition and language model.
    void manage_listen_clients(platform::shell::App& app) const {
        app.manage(
            std::make_shared<realtime::ListenASR>(realtime::ListenASR{asr_provider(infra::asr::AsrRole::Listen)}));
        app.manage(std::make_shared<infra::ListenLLM>(infra::ListenLLM{llm_provider()}));
    }

    std::unique_ptr<standin::ServiceStandin> standin;
    std::shared_ptr<standin::AsrStreamService> asr;
    std::shared_ptr<standin::LlmTranslateService> llm;
    std::shared_ptr<infra::ServerAuth> auth;

private:
    static std::function<Result<std::string>()> device_id(char c) {
        return [c] { return Result<std::string>(std::string(64, c)); };
    }
};

}  // namespace parlanto::test
