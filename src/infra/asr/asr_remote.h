#pragma once
// The recognition client of the Parlanto service: one WebSocket session per
// `recognize_stream` call (set-up, streaming, the bounded stop sequence).
#include <functional>
#include <memory>
#include <string>

#include "infra/asr/asr.h"
#include "infra/server_auth.h"

namespace parlanto::infra::asr {

inline constexpr std::string_view kLocalUnavailable = "client local ASR providers are not compiled into this build";

// Where the device-id header comes from (default: the installation id hash).
using DeviceIdSource = std::function<Result<std::string>()>;

class RemoteBackedAsrProvider final : public ASRProvider {
public:
    RemoteBackedAsrProvider(AsrProviderSettings settings, AsrRole role, std::shared_ptr<ServerAuth> auth,
                            DeviceIdSource device_id = {});

    runtime::Task<Status> recognize_stream(AsrConfig config, AudioReceiver audio, ResultSender results,
                                           StopReceiver stop) override;
    bool is_empty_api_key() const override;

    const AsrProviderSettings& settings() const { return settings_; }
    AsrRole role() const { return role_; }

private:
    AsrProviderSettings settings_;
    AsrRole role_;
    std::shared_ptr<ServerAuth> auth_;
    DeviceIdSource device_id_;
};

// Uses the process-wide ServerAuth. Cannot fail.
std::shared_ptr<ASRProvider> create_remote_asr_provider(const AsrProviderSettings& settings, AsrRole role);

// The sample-dump switch (`features.debug_audio_samples` of the remote
// client configuration), read once per session. Start-up installs the
// reader; without one the switch is off.
void set_debug_audio_samples_reader(std::function<bool()> reader);

}  // namespace parlanto::infra::asr
