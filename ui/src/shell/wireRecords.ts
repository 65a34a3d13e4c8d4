// The records that cross the wire between the page and the desktop shell, as
// the native side reads and writes them: generated from the native record
// table (src/commands/wire_tables.cpp) into wireRecords.generated.ts, whose
// rows the native readers and writers are held to by their tests. The
// generated command module (commands.generated.ts) names these records as the
// arguments and answers of the commands; the event payloads are re-exported
// with the event map (nativeEvents.ts). Features import them from here.
export type * from "./wireRecords.generated";
