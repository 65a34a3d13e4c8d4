// Running one test of the browser or native-window runner and printing its
// line: "ok" with its time, "skip" with the reason, or "FAIL" with the stack.

/** Thrown by a test that cannot run here (a missing program or display). */
export class SkipTest extends Error {}

/** The error's stack (or text), indented under a result line. */
export function indent(error) {
  return String(error && error.stack ? error.stack : error)
    .split("\n")
    .join("\n       ");
}

/**
 * Runs `fn` as the test `name` and prints its line; `onFail` runs after a
 * failure's line. Answers "passed", "failed" or "skipped".
 */
export async function runTest(name, fn, onFail = () => {}) {
  const started = Date.now();
  try {
    await fn();
    console.log(`  ok   ${name} (${Date.now() - started} ms)`);
    return "passed";
  } catch (error) {
    if (error instanceof SkipTest) {
      console.log(`  skip ${name}: ${error.message}`);
      return "skipped";
    }
    console.log(`  FAIL ${name}\n       ${indent(error)}`);
    onFail();
    return "failed";
  }
}
