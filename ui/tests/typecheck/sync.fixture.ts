// Type-check fixture for the commands between the two windows: each marked line
// must fail the type check (the check fails on a marked line that passes), so
// these are the mistakes the typed table stops before anything runs.
import type { ReceivedCommand, SyncCommand } from "../../src/conversationSync/protocol";
import type { CommandHandlers } from "../../src/conversationSync/commands/context";

declare function send(command: SyncCommand): void;

// Well-formed commands pass.
send({ type: "queueMove", id: "a", targetId: "b", position: "after" });
send({ type: "detectedLanguage", value: "de", accept: true });
send({ type: "returnMain" });

// @ts-expect-error an unknown command type
send({ type: "somethingNewer" });
// @ts-expect-error a misspelt command type
send({ type: "queuemove", id: "a", targetId: "b", position: "after" });
// @ts-expect-error a field of the wrong type
send({ type: "autoSave", value: "yes" });
// @ts-expect-error a value outside the field's choices
send({ type: "queueMove", id: "a", targetId: "b", position: "sideways" });
// @ts-expect-error a missing field
send({ type: "detectedLanguage", value: "de" });
// @ts-expect-error a field the command does not have
send({ type: "toggleListen", value: true });
// @ts-expect-error a command without its type
send({ value: "text" });

// The main window's handlers read only the fields their command has.
export const reads = (command: ReceivedCommand<"queueRemove">) => [
  command.id,
  // @ts-expect-error a field of another command
  command.value,
];

// A handler table for some types must handle each of them.
// @ts-expect-error "clearQueue" has no handler
export const partial: CommandHandlers<"toggleQueue" | "clearQueue"> = { toggleQueue: () => true };
