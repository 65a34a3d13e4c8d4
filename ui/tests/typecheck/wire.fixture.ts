// The typed wire between the page and the desktop side, held by the type
// check (npm run check): every line marked @ts-expect-error must fail to type
// check, and the check fails when one of them compiles. Nothing here runs.
//
// The window-to-window sync commands have their own fixture beside this one
// (a malformed sync command line belongs there).
import { invokeCommand, listenNativeEvent } from "../../src/shell/bridge";
import { ERROR_KIND, type ErrorKind } from "../../src/shell/errorKinds.generated";
import type { ErrorRecord, ParsedTranscriptBundle } from "../../src/shell/wireRecords";

export async function pageToNative(): Promise<void> {
  // The well-formed calls compile, answers typed by the command's name.
  const bundle: ParsedTranscriptBundle = await invokeCommand("parse_transcript_sessions", { fileNames: ["a.txt"] });
  const days: number = await invokeCommand("get_transcript_retention_days");
  const locale: string = await invokeCommand("get_system_locale");
  await invokeCommand("open_transcript_file", { fileName: "a.txt" });
  void [bundle, days, locale];

  // A wrong argument key.
  // @ts-expect-error the key is fileNames
  await invokeCommand("parse_transcript_sessions", { files: ["a.txt"] });
  // An argument key the command does not take.
  // @ts-expect-error revealInFolder is the only optional key
  await invokeCommand("open_transcript_file", { fileName: "a.txt", reveal: true });
  // A missing argument.
  // @ts-expect-error fileName is required
  await invokeCommand("delete_transcript_file", {});
  // @ts-expect-error the arguments object is required
  await invokeCommand("delete_transcript_file");
  // A wrong argument type.
  // @ts-expect-error days is a number
  await invokeCommand("set_transcript_retention_days", { days: "30" });
  // @ts-expect-error a record field of the wrong type
  await invokeCommand("set_audio_backend_config", { config: { listen: "processTap", speak: 1 } });
  // A value its record's native reader refuses.
  // @ts-expect-error the listen backends are "processTap" and "applicationLoopback"
  await invokeCommand("set_audio_backend_config", { config: { listen: "wasapi", speak: "usbMicrophone" } });
  // A record key its row does not have.
  const segment = { original: "a", translation: "b" };
  const exportArgs = { path: "/tmp/a.txt", format: "txt", headerLang: "en", sourceLang: "en", targetLang: "zh" };
  // @ts-expect-error a segment's translation is "translated"
  await invokeCommand("export_transcript", { ...exportArgs, segments: [segment] });
  // A wrong answer type.
  // @ts-expect-error the answer is a number
  const wrongDays: string = await invokeCommand("get_transcript_retention_days");
  // @ts-expect-error the answer is a list of sessions
  const wrongSessions: ParsedTranscriptBundle = await invokeCommand("get_transcript_sessions");
  void [wrongDays, wrongSessions];
  // An unknown command.
  // @ts-expect-error no such command
  await invokeCommand("get_transcript_session");
  // @ts-expect-error no such plugin command
  await invokeCommand("plugin:window|teleport", { label: "main" });
}

export async function nativeEvents(): Promise<void> {
  // A known event: the payload typed by the event's name.
  await listenNativeEvent("realtime-segment", (e) => {
    const translated: string = e.payload.translated;
    // @ts-expect-error a caption's revision is a number (or null for a hand-recorded line)
    const revision: string = e.payload.revision;
    void [translated, revision];
  });
  await listenNativeEvent("playback-done", (e) => {
    // @ts-expect-error owner is one of the playback owners
    const owner: "queue" = e.payload.owner;
    void owner;
  });
  // A field its event lacks: an interim text has no translation yet, a
  // pending caption neither.
  await listenNativeEvent("speak-transcript-interim", (e) => {
    const original: string = e.payload.original;
    // @ts-expect-error "speak-transcript-interim" carries no translation
    const translated: string = e.payload.translated;
    void [original, translated];
  });
  await listenNativeEvent("realtime-segment-pending", (e) => {
    // @ts-expect-error "realtime-segment-pending" carries no translation
    void e.payload.translated;
  });
  // A key a writer may leave out is optional on the page too.
  await listenNativeEvent("realtime-stopped", (e) => {
    // @ts-expect-error the listen stop alone lists its unfinished captions
    const unfinished: { id: string }[] = e.payload.unfinished;
    void unfinished;
  });
  // An unknown event.
  // @ts-expect-error no such event
  await listenNativeEvent("realtime-segments", () => undefined);
}

export function errorKinds(record: ErrorRecord): void {
  // An error's record carries a kind of the desktop's table: the page reads
  // it by the generated constants, and a kind the table does not hold does
  // not type check, compared or collected.
  const exited: boolean = record.kind === ERROR_KIND.targetExited;
  // @ts-expect-error no kind of the table is called "device_lost"
  const lost: boolean = record.kind === "device_lost";
  // @ts-expect-error the table names it "target_exited"
  const kinds: ReadonlySet<ErrorKind> = new Set<ErrorKind>(["target_exit"]);
  // @ts-expect-error no such constant: a kind leaves the page when it leaves the table
  const gone = ERROR_KIND.deviceLost;
  void [exited, lost, kinds, gone];
}
