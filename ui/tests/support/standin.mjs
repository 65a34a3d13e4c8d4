// The service stand-in (tools/parlanto-service-standin) as the UI suites start
// it: where the built program is, and its start-up lines.
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");

/** The stand-in program: $PARLANTO_STANDIN, else the one in $PARLANTO_BINARY_DIR, build/test or build/release; null when none is built. */
export function standinBinary() {
  for (const candidate of [
    process.env.PARLANTO_STANDIN,
    process.env.PARLANTO_BINARY_DIR &&
      join(process.env.PARLANTO_BINARY_DIR, "tools/parlanto-service-standin/parlanto-service-standin"),
    join(repo, "build/test/tools/parlanto-service-standin/parlanto-service-standin"),
    join(repo, "build/release/tools/parlanto-service-standin/parlanto-service-standin"),
  ]) {
    if (candidate && existsSync(candidate)) return candidate;
  }
  return null;
}

/**
 * Resolves with the `[standin] key=value` fields the started `child` printed
 * once it prints "[standin] ready"; rejects when it exits first or is not
 * ready within 20 s.
 */
export function standinReady(child) {
  return new Promise((resolveReady, reject) => {
    let text = "";
    const fields = {};
    const timer = setTimeout(() => reject(new Error("stand-in did not start")), 20000);
    child.stdout.on("data", (chunk) => {
      text += chunk;
      for (const line of text.split("\n")) {
        const m = /^\[standin\] (\w+)=(.*)$/.exec(line.trim());
        if (m) fields[m[1]] = m[2];
        if (line.trim() === "[standin] ready") {
          clearTimeout(timer);
          resolveReady(fields);
        }
      }
    });
    child.on("exit", (code) => reject(new Error(`stand-in exited with ${code}`)));
  });
}
