// The events the desktop sends the windows, by name, with their payloads as
// the native writers build them: generated from the native event table
// (nativeEvents.generated.ts). Listen to them through `listenNativeEvent`
// (bridge.ts), which takes only these names and types each payload.
export type * from "./nativeEvents.generated";
