// The error reporter (every window) and the telemetry sender (main window)
// start with the page; service connection failures go to the error centre.
import { registerStartupHooks } from "../service/startupHooks";
import { setConnectionFailureSink } from "../service/connectionWatch";
import { installErrorReporter } from "./errorReporter";
import { clearRuntimeErrors, reportRuntimeError } from "./runtimeErrors";
import { startTelemetry } from "./telemetry";

setConnectionFailureSink({
  report: (error) =>
    reportRuntimeError({
      direction: error.direction,
      stage: error.stage,
      service: error.service,
      affectedFeature: error.feature,
      code: error.code,
      serverCode: error.serverCode ?? undefined,
      provider: error.provider,
      retryable: error.retryable,
      message: error.message,
    }),
  clear: (feature) => clearRuntimeErrors(feature),
});

registerStartupHooks({ installErrorReporter: () => installErrorReporter(), startTelemetry });
