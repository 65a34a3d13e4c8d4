// Commands on the `display` section: the caption display settings, the pinned
// title bar and the floating window's stacking.
import { errorMessage, errorText } from "../../shell/bridge";
import { getWindowByLabel } from "../../shell/window";
import { VIEW_WINDOW } from "../protocol";
import type { CommandContext, CommandHandlers } from "./context";

type DisplayCommand = "display" | "titlePinned" | "alwaysOnTop";

export function displayCommands({ deps, publish }: CommandContext): CommandHandlers<DisplayCommand> {
  // Stacking changes run one after another; each is marked pending while it runs.
  let stacking: Promise<unknown> = Promise.resolve();
  function changeStacking(on: boolean): Promise<void> {
    deps.display.markStackingPending(1);
    publish();
    const run = stacking.then(async () => {
      try {
        const win = await getWindowByLabel(VIEW_WINDOW);
        if (win) await win.setAlwaysOnTop(on);
        deps.display.setFloatingAlwaysOnTop(on);
      } catch (error) {
        deps.toasts.showToast(deps.text("windowFailed"), errorMessage(error), "error");
        throw error;
      } finally {
        deps.display.markStackingPending(-1);
      }
    });
    stacking = run.catch(() => undefined);
    return run;
  }

  return {
    display: (command) => (
      deps.display.setDisplaySettingsForMode(
        command.mode === "full" ? "full" : "compact",
        (command.settings ?? {}) as Record<string, unknown>,
      ),
      true
    ),
    titlePinned: ({ value }) => (deps.display.setFloatingTitlePinned(Boolean(value)), true),
    alwaysOnTop: ({ value }) => changeStacking(Boolean(value)).then(() => true),
  };
}
