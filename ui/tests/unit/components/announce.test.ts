import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
// Where the announcer puts a message and when: the dialog a reader hears,
// the page once the dialog has gone, a region made anew after a dialog came
// and went. The real windows' bus is read by announce.test.mjs; here the
// page's side of it.
import { announce, announces } from "../../../src/accessibility/announce";

/** Waits until the announcer has put what it was given (drawings and the hidden window's wait). */
const settled = () => vi.advanceTimersByTimeAsync(1_500);
const flushObservers = () => vi.advanceTimersByTimeAsync(0);

/** A modal dialog drawn on the page (the test page lays nothing out). */
function dialog(): HTMLElement {
  const d = document.createElement("div");
  d.setAttribute("role", "dialog");
  d.setAttribute("aria-modal", "true");
  d.getClientRects = () => [new DOMRect(0, 0, 100, 100)] as unknown as DOMRectList;
  document.body.append(d);
  return d;
}

const told = (where: Element) =>
  [...where.querySelectorAll(':scope > [data-announcer="polite"]')].map((r) => r.textContent);

beforeEach(() => {
  vi.useFakeTimers();
  document.body.replaceChildren();
});
afterEach(() => {
  document.body.replaceChildren();
  vi.useRealTimers();
});

describe("announce", () => {
  it("tells the outcome where the reader is once the press's changes are made: the page, when its dialog closed", async () => {
    const d = dialog();
    await flushObservers();
    announce("Record deleted");
    d.remove();
    await settled();
    expect(told(document.body)).toEqual(["Record deleted"]);
  });

  it("tells inside the dialog on top, which the rest of the page is hidden behind", async () => {
    announce("Before");
    await settled();
    const d = dialog();
    announce("Copied to the clipboard");
    await settled();
    expect(told(d)).toEqual(["Copied to the clipboard"]);
    expect(told(document.body)).toEqual(["Before"]);
  });

  it("makes the page's region anew after a dialog came and went, and keeps one region a politeness", async () => {
    announce("First");
    await settled();
    const first = document.body.querySelector('[data-announcer="polite"]');
    const d = dialog();
    await flushObservers();
    d.remove();
    await flushObservers();
    announce("Signed in");
    await settled();
    const regions = document.body.querySelectorAll('[data-announcer="polite"]');
    expect(regions).toHaveLength(1);
    expect(regions[0]).not.toBe(first);
    expect(regions[0].textContent).toBe("Signed in");
    expect(regions[0].children).toHaveLength(1);
  });

  it("tells two outcomes of one moment together, a status as it now stands, and the same text once", async () => {
    const status = document.createElement("span");
    document.body.append(status);
    const action = announces(status, { text: "", initial: false });
    announce("Recap ready: Decisions 1");
    action.update({ text: "Checking" });
    action.update({ text: "Not saved" });
    announce("Recap ready: Decisions 1");
    await settled();
    expect(told(document.body)).toEqual(["Recap ready: Decisions 1. Not saved."]);
  });

  it("tells nothing of a status that left the page before it was told", async () => {
    const status = document.createElement("span");
    document.body.append(status);
    announces(status, "Step 8 of 8");
    status.remove();
    await settled();
    expect(told(document.body).join("")).toBe("");
  });
});
