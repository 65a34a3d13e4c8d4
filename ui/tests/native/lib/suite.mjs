// Suites of the native-window runner. A test file registers suites; each suite
// gets one running application (or none) shared by its tests, in order:
//
//   import { suite } from "./lib/suite.mjs";
//   suite("meeting", { app: { scenario: { routes: [...] } } }, (test) => {
//     test("starts listening", async ({ app }) => { ... });
//   });
//
// `app` options are those of startApp (lib/app.mjs); `app: null` starts none.
import { startApp } from "./app.mjs";
import { indent, runTest } from "../../support/outcome.mjs";

export { SkipTest } from "../../support/outcome.mjs";

const suites = [];

export function suite(name, options, body) {
  const tests = [];
  body((testName, fn) => tests.push({ name: testName, fn }));
  suites.push({ name, options: options ?? {}, tests });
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
        () => t.fn({ app }),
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
