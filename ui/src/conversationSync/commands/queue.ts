// Commands on the `queue` section: play and pause, clearing, and each pending item.
import type { CommandContext, CommandHandlers } from "./context";

type QueueCommand = "toggleQueue" | "clearQueue" | "queueRemove" | "queueRetry" | "pauseAfter" | "queueMove";

export function queueCommands({ deps }: CommandContext): CommandHandlers<QueueCommand> {
  const queue = deps.queue;
  return {
    toggleQueue: () => (queue.togglePlayPause(), true),
    clearQueue: () => (queue.clearPending(), true),
    queueRemove: (command) => {
      // An item still being generated is the composer's send: stop waiting for it.
      const id = String(command.id ?? "");
      if (queue.get().queue.some((i) => i.id === id && i.status === "generating")) deps.ui.cancel();
      else queue.remove(id);
      return true;
    },
    queueRetry: (command) => queue.retryFailed(String(command.id ?? "")),
    pauseAfter: (command) => (queue.togglePauseAfterCurrent(String(command.id ?? "")), true),
    queueMove: (command) => {
      if (command.position !== "before" && command.position !== "after") return false;
      return queue.reorderPendingQueueItem(String(command.id ?? ""), String(command.targetId ?? ""), command.position);
    },
  };
}
