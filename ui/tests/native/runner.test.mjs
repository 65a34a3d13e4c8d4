// The runner itself: a test that fails still has its undo run, so the test
// after it finds the windows as before. runner.fixture.mjs is run as a child
// run of its own (its own application, the same display and bus).
import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { runToEnd } from "./lib/processes.mjs";
import { suite } from "./lib/suite.mjs";

const here = dirname(fileURLToPath(import.meta.url));

suite("runner", { app: null }, (test) => {
  test("a failing test's undo runs; the next test finds the windows as before", async () => {
    const env = { ...process.env, PARLANTO_NATIVE_CHILD: "1" };
    delete env.PARLANTO_NATIVE_TEST_FILTER;
    const out = await runToEnd(process.execPath, [join(here, "run.mjs"), "runner.fixture.mjs"], { env });
    const text = out.lines.join("\n");
    const line = (name) => out.lines.find((l) => l.includes(name)) ?? "";
    assert.match(line("fails with it open"), /^\s*FAIL /, text);
    assert.match(text, /a failure planned by the fixture/, text);
    assert.doesNotMatch(text, /undo failed/, text);
    assert.match(line("finds no dialog open"), /^\s*ok /, text);
    assert.match(text, /^1 passed, 1 failed\b/m, text);
    assert.equal(out.code, 1, text);
  });
});
