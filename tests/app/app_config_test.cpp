/*
 * Checks how the application configuration is built from a deployment and a set of environment
 * variables, and which message comes back when a value is refused. The environment is handed in as
 * a map through env_from, so the cases do not depend on the variables of the machine running them.
 * Most checks go through build_app_config; the last two tests also call the mode validator, the
 * data directory lookup and the environment reader directly.
 */
#include "app/app_config.h"
#include "app/constants.h"
#include "support/console.h"

#include <gtest/gtest.h>

using namespace parlanto;
using app::deployment_config::DeploymentConfig;

namespace {
// The API URL matters most here: the defaults test expects the speech recognition server, and all
// three servers in the log line, to be this same address.
DeploymentConfig deployment() {
    DeploymentConfig d;
    d.apiBaseUrl = "https://api.example.test";
    d.websiteUrl = "https://example.test";
    d.identity = {"https://idp.example.test/pool", "abcdefghijklmnopqrstuvwxyz"};
    return d;
}
}  // namespace

TEST(AppConfig, DefaultsAndLoggedLine) {
    // The capture has to exist before the build, since the line checked at the end is logged
    // during it.
    console::Capture cap;
    auto c = app::build_app_config(deployment(), support::env_from({}));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->remote_llm_timeout_ms, 5000u);
    EXPECT_EQ(c->remote_tts_timeout_ms, 15000u);
    EXPECT_EQ(c->remote_tts_synthesize_timeout_ms, 120000u);
    EXPECT_EQ(c->remote_asr_timeout_ms, 5000u);
    EXPECT_FALSE(c->presence_enabled);
    EXPECT_EQ(c->remote_asr_server_url, "https://api.example.test");
    EXPECT_TRUE(
        cap.contains("[app] config loaded: remote_llm_mode=remote, remote_llm_server=https://api.example.test, "
                     "remote_tts_mode=remote, remote_tts_server=https://api.example.test, remote_asr_mode=remote, "
                     "remote_asr_server=https://api.example.test"));
}

// A null error marks a row that must succeed; on the other rows the two expected values are not
// looked at. Timeouts are trimmed and may carry a plus sign, so "  2500 " and "+2500" both give
// 2500, while blank text keeps the default 5000. "000" is a number but not above zero, and
// 18446744073709551616 is one more than 64 bits hold, so they fail with different messages. With
// two bad timeouts only the first is reported.
TEST(AppConfig, EnvironmentTable) {
    struct Case {
        std::map<std::string, std::string> env;
        std::uint64_t asr_ms;
        bool presence;
        const char* error;
    } cases[] = {
        {{{"PARLANTO_REMOTE_ASR_TIMEOUT_MS", "  2500 "}}, 2500, false, nullptr},
        {{{"PARLANTO_REMOTE_ASR_TIMEOUT_MS", "+2500"}}, 2500, false, nullptr},
        {{{"PARLANTO_REMOTE_ASR_TIMEOUT_MS", "   "}}, 5000, false, nullptr},
        {{{"PARLANTO_REMOTE_ASR_TIMEOUT_MS", "2.5"}}, 0, false, "PARLANTO_REMOTE_ASR_TIMEOUT_MS 必须是正整数毫秒值"},
        {{{"PARLANTO_REMOTE_ASR_TIMEOUT_MS", "000"}}, 0, false, "PARLANTO_REMOTE_ASR_TIMEOUT_MS 必须大于 0"},
        {{{"PARLANTO_REMOTE_ASR_TIMEOUT_MS", "+"}}, 0, false, "PARLANTO_REMOTE_ASR_TIMEOUT_MS 必须是正整数毫秒值"},
        {{{"PARLANTO_REMOTE_ASR_TIMEOUT_MS", "-5"}}, 0, false, "PARLANTO_REMOTE_ASR_TIMEOUT_MS 必须是正整数毫秒值"},
        {{{"PARLANTO_REMOTE_ASR_TIMEOUT_MS", "18446744073709551616"}},
         0,
         false,
         "PARLANTO_REMOTE_ASR_TIMEOUT_MS 必须是正整数毫秒值"},
        {{{"PARLANTO_REMOTE_TTS_SYNTHESIZE_TIMEOUT_MS", "+0"}},
         0,
         false,
         "PARLANTO_REMOTE_TTS_SYNTHESIZE_TIMEOUT_MS 必须大于 0"},
        {{{"PARLANTO_REMOTE_LLM_TIMEOUT_MS", "x"}, {"PARLANTO_REMOTE_TTS_TIMEOUT_MS", "y"}},
         0,
         false,
         "PARLANTO_REMOTE_LLM_TIMEOUT_MS 必须是正整数毫秒值"},
        {{{"PARLANTO_PRESENCE_ENABLED", " true "}}, 5000, true, nullptr},
        {{{"PARLANTO_PRESENCE_ENABLED", "True"}}, 5000, false, nullptr},
        {{{"PARLANTO_PRESENCE_ENABLED", "1"}}, 5000, false, nullptr},
        {{{"SPEAK_ASR_API_KEY", "k"}, {"DEEPGRAM_API_KEY", "k"}, {"TTS_DEFAULT_API_KEY", "   "}},
         0,
         false,
         "正式版禁止配置客户端 provider key：DEEPGRAM_API_KEY, SPEAK_ASR_API_KEY。请只在 App Server/server "
         "环境中配置 AI provider key。"},
    };
    for (auto& c : cases) {
        auto r = app::build_app_config(deployment(), support::env_from(c.env));
        if (c.error) {
            // The assertion stops the test on an unexpected success, so error() is read only from
            // a failed result.
            ASSERT_FALSE(r) << c.error;
            EXPECT_EQ(r.error(), c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->remote_asr_timeout_ms, c.asr_ms);
            EXPECT_EQ(r->presence_enabled, c.presence);
        }
    }
}

TEST(AppConfig, NeedsDeploymentAndRemoteOnly) {
    auto r = app::build_app_config(std::nullopt, support::env_from({}));
    EXPECT_EQ(r.error(), "deployment config must be initialized before creating providers");
    using infra::RemoteProviderMode;
    // The local entry is refused although it has a URL, the remote one without a URL is reported
    // as incomplete, and the complete remote entry adds nothing. Messages follow the order of the
    // entries.
    auto msgs = infra::config::validate_release_remote_only_config({
        {"PARLANTO_REMOTE_LLM_MODE", RemoteProviderMode::Local, "https://x"},
        {"PARLANTO_REMOTE_TTS_MODE", RemoteProviderMode::Remote, std::nullopt},
        {"PARLANTO_REMOTE_ASR_MODE", RemoteProviderMode::Remote, "https://x"},
    });
    EXPECT_EQ(msgs, (std::vector<std::string>{"PARLANTO_REMOTE_LLM_MODE=local",
                                              "PARLANTO_REMOTE_TTS_MODE=remote 缺少 PARLANTO_SERVER_URL"}));
}

TEST(AppConfig, DataDirAndNonEmptyEnv) {
    EXPECT_EQ(app::constants::app_data_dir(support::env_from({{"XDG_CONFIG_HOME", "/c"}})), "/c/com.parlanto.desktop");
    // With no variables at all the result is a relative path, not an error.
    EXPECT_EQ(app::constants::app_data_dir(support::env_from({})), "com.parlanto.desktop");
    // The byte 0xff can't occur in UTF-8, so B counts as absent, as does the blank C; A loses its
    // surrounding spaces.
    auto env = support::env_from({{"A", " v "}, {"B", "\xff"}, {"C", " "}});
    EXPECT_EQ(infra::config::read_nonempty_env(env, "A"), "v");
    EXPECT_EQ(infra::config::read_nonempty_env(env, "B"), std::nullopt);
    EXPECT_EQ(infra::config::read_nonempty_env(env, "C"), std::nullopt);
}
