#!/usr/bin/env node
// Compares the fake shell's grant table (grants.mjs) with the one the desktop
// shell enforces, as the native dump tool prints it. Usage:
//   node grants-match.mjs <path of parlanto-grants-dump>
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { buildGrants } from "./grants.mjs";

const tool = process.argv[2];
if (!tool) {
  console.error("usage: grants-match.mjs <parlanto-grants-dump>");
  process.exit(2);
}
const native = JSON.parse(execFileSync(tool, { encoding: "utf8" }));
const fake = buildGrants();
const sorted = (grants) =>
  Object.fromEntries(Object.keys(grants).sort().map((k) => [k, [...grants[k]].sort()]));

try {
  assert.deepEqual(sorted(fake.grants), sorted(native.grants), "granted commands and their windows");
  // The fake shell may know fewer refused plugin commands, never more, and
  // every application command.
  const nativeKnown = new Set(native.known);
  const unknown = fake.known.filter((k) => !nativeKnown.has(k));
  assert.deepEqual(unknown, [], "commands only the fake shell knows");
  const appCommands = native.known.filter((k) => !k.startsWith("plugin:"));
  const fakeKnown = new Set(fake.known);
  assert.deepEqual(appCommands.filter((k) => !fakeKnown.has(k)), [], "application commands the fake shell does not know");
} catch (error) {
  console.error(String(error.message));
  process.exit(1);
}
console.log(`[grants] the fake shell matches the desktop shell: ${Object.keys(native.grants).length} granted keys`);
