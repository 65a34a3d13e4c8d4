import { afterEach, beforeAll, describe, expect, it } from "vitest";
// The browser suite's watch for live regions made with their text, on the
// page shapes it must tell apart.
import { liveRegionWatch } from "../../support/liveRegions.mjs";

type Watched = Window & { __liveRegionFaults?: string[] };
const faults = () => (window as Watched).__liveRegionFaults ?? [];

beforeAll(() => liveRegionWatch());
afterEach(() => {
  document.body.replaceChildren();
  (window as Watched).__liveRegionFaults = [];
});

/** Adds `html` to the page (as one element, or into `into`) and answers what the watch reported. */
async function added(html: string, into: Element = document.body): Promise<string[]> {
  into.insertAdjacentHTML("beforeend", html);
  await new Promise((resolve) => setTimeout(resolve, 0));
  return faults();
}

describe("live region watch", () => {
  it.each([
    ["a status with its text", '<p role="status">Saved</p>'],
    ["a polite region with its text", '<div aria-live="assertive"><span>Failed</span></div>'],
    ["a wrapper that holds nothing but a filled region", '<div class="w"><span role="log">Hello</span></div>'],
  ])("reports %s", async (_what, html) => {
    const reported = await added(html);
    expect(reported).toHaveLength(1);
    expect(reported[0]).toMatch(/live region made with its text/);
  });

  it.each([
    ["an alert, told as it comes", '<div role="alert">Export failed</div>'],
    ["a region made empty", '<div role="status"></div>'],
    ["a region that is not live", '<div role="status" aria-live="off">Update available</div>'],
    ["a page that comes with its own status line", '<main><h2>Account</h2><p role="status">Signed in</p></main>'],
  ])("lets %s pass", async (_what, html) => {
    expect(await added(html)).toEqual([]);
  });

  it("lets a message into a region already in place pass", async () => {
    await added('<div role="status" id="r"></div>');
    expect(await added("<p>Saved</p>", document.getElementById("r")!)).toEqual([]);
  });
});
