// Suites of the native-window runner. A test file registers suites; each suite
// gets one running application (or none) shared by its tests, in order:
//
//   import { suite } from "./lib/suite.mjs";
//   suite("meeting", { app: { scenario: { routes: [...] } } }, (test) => {
//     test("starts listening", async ({ app }) => { ... });
//   });
//
// `app` options are those of startApp (lib/app.mjs); `app: null` starts none.
//
// A test that changes the windows (opens a dialog, moves the conversation to
// the floating window) registers how to put them back as soon as it made the
// change; the runner calls each such undo after the test, last first, whether
// the test passed or failed, so the next test finds the windows as before:
//
//   test("export refused", async ({ app, undo }) => {
//     await app.click("main", "...export button...");
//     undo(() => closeExportDialog(app));
//     ...
//   });
//
// An undo that fails fails its test too (and names it).
import { startApp } from "./app.mjs";
import { indent, runTest } from "../../support/outcome.mjs";

export { SkipTest } from "../../support/outcome.mjs";

const suites = [];

export function suite(name, options, body) {
  const tests = [];
  body((testName, fn) => tests.push({ name: testName, fn }));
  suites.push({ name, options: options ?? {}, tests });
}

/**
 * Runs `body(undo)` and then every function it registered with `undo`, last
 * first, whatever the body's result. Throws the body's error (with any failed
 * undo's told after it), else the first failed undo's.
 */
export async function runWithUndo(body) {
  const undos = [];
  let failure = null;
  try {
    await body((fn) => undos.push(fn));
  } catch (error) {
    failure = error;
  }
  const undoFailures = [];
  while (undos.length) {
    try {
      await undos.pop()();
    } catch (error) {
      undoFailures.push(error);
    }
  }
  if (undoFailures.length === 0) {
    if (failure) throw failure;
    return;
  }
  const told = undoFailures.map((e) => `undo failed: ${e && e.stack ? e.stack : e}`).join("\n");
  if (!failure) throw new Error(told);
  if (failure instanceof Error) {
    failure.stack = `${failure.stack ?? failure}\n${told}`;
    throw failure;
  }
  throw new Error(`${failure}\n${told}`);
}

export async function runSuites(filter) {
  let passed = 0;
  let failed = 0;
  let skipped = 0;
  for (const s of suites) {
    const chosen = s.tests.filter((t) => !filter || `${s.name} ${t.name}`.includes(filter));
    if (chosen.length === 0) continue;
    console.log(`[native] ${s.name}`);
    let app = null;
    try {
      if (s.options.app !== null && s.options.app !== undefined) {
        const started = Date.now();
        app = await startApp({ name: s.name, ...s.options.app });
        console.log(`  started in ${Date.now() - started} ms`);
      }
    } catch (error) {
      failed += chosen.length;
      console.log(`  FAIL start: ${indent(error)}`);
      continue;
    }
    for (const t of chosen) {
      const outcome = await runTest(
        t.name,
        () => runWithUndo((undo) => t.fn({ app, undo })),
        () => {
          if (app)
            console.log("       last lines of the application:\n         " + app.output.slice(-20).join("\n         "));
        },
      );
      if (outcome === "passed") passed++;
      else if (outcome === "failed") failed++;
      else skipped++;
    }
    if (app) await app.stop();
  }
  return { passed, failed, skipped };
}
