import { describe, expect, it } from "vitest";
import { chooseToastPlacement, speakPaneRoom, toastBox, type Guarded } from "../../../src/components/toastPlacement";

// The main window at its default size, a stack of two toasts.
const view = { width: 800, height: 600 };
const stack = { width: 420, height: 150 };
const deviceBar: Guarded = { left: 82, top: 62, right: 790, bottom: 92, hard: true };
const languageSummary: Guarded = { left: 82, top: 100, right: 300, bottom: 148, hard: true };
const hard = (left: number, top: number, right: number, bottom: number): Guarded => ({
  left,
  top,
  right,
  bottom,
  hard: true,
});

describe("toast placement", () => {
  it.each<[string, Guarded[], boolean, "top" | "bottom"]>([
    // the page: the bottom corner, clear of the device bar and the language summary
    ["session page", [deviceBar, languageSummary], false, "bottom"],
    // a dialog with its buttons at the bottom: the top
    ["dialog with a bottom button row", [hard(30, 540, 770, 584)], true, "top"],
    // a dialog whose buttons sit high (a short dialog near the top): the bottom corner
    ["dialog with its buttons near the top", [hard(200, 60, 600, 100)], true, "bottom"],
    // a stack so tall it covers something wherever it goes: the place that covers least
    ["nowhere clear", [hard(0, 0, 800, 40), hard(0, 440, 800, 600)], true, "top"],
    // other controls decide where the guarded areas leave a choice…
    ["buttons in the bottom corner, the header free", [{ left: 500, top: 500, right: 780, bottom: 580 }], false, "top"],
    // …but never send the column over a guarded one, however many they are
    [
      "many buttons in the corner, the device bar at the top",
      [deviceBar, ...Array.from({ length: 30 }, (_, i) => ({ left: 400, top: 440 + i, right: 790, bottom: 470 + i }))],
      false,
      "bottom",
    ],
  ])("%s", (_name, guarded, modal, expected) => {
    const placement = chooseToastPlacement(view, stack, guarded, modal);
    expect(placement).toBe(expected);
  });

  it("the chosen box lies inside the window and covers no guarded area when one is clear", () => {
    const row = hard(30, 540, 770, 584);
    for (const [guarded, modal] of [
      [[deviceBar, languageSummary], false],
      [[row], true],
    ] as const) {
      const box = toastBox(chooseToastPlacement(view, stack, [...guarded], modal), view, stack);
      expect(box.left).toBeGreaterThanOrEqual(0);
      expect(box.right).toBeLessThanOrEqual(view.width);
      expect(box.top).toBeGreaterThanOrEqual(0);
      expect(box.bottom).toBeLessThanOrEqual(view.height);
      for (const g of guarded)
        expect(
          Math.min(box.bottom, g.bottom) - Math.max(box.top, g.top) <= 0 ||
            Math.min(box.right, g.right) - Math.max(box.left, g.left) <= 0,
        ).toBe(true);
    }
  });
});

describe("the speak pane's room beside the captions", () => {
  type Rect = { left: number; top: number; right: number; bottom: number };
  const place = (el: Element, r: Rect, shown = true) => {
    el.getBoundingClientRect = () =>
      ({ ...r, x: r.left, y: r.top, width: r.right - r.left, height: r.bottom - r.top, toJSON: () => r }) as DOMRect;
    el.getClientRects = () => (shown ? [el.getBoundingClientRect()] : []) as unknown as DOMRectList;
  };
  /** The main window's session page; `lift` is the strip the view already gives up. */
  function page({ captionRight = 342, stacked = false, shown = true, lift = 0 } = {}) {
    document.body.innerHTML = `<div class="workspace-shell"><div data-testid="session-panes" class="${stacked ? "stacked" : ""}"><div class="caption-pane"></div><div data-testid="speak-pane"></div></div></div>`;
    const q = (s: string) => document.querySelector(s)!;
    place(q(".workspace-shell"), { left: 0, top: 0, right: 800, bottom: 600 - lift });
    place(q('[data-testid="session-panes"]'), { left: 81, top: 191, right: 771, bottom: 571 - lift }, shown);
    place(q(".caption-pane"), { left: 81, top: 191, right: captionRight, bottom: 571 - lift });
    place(q('[data-testid="speak-pane"]'), { left: 353, top: 191, right: 771, bottom: 571 - lift });
    return document;
  }
  const column = { width: 420, height: 82 };

  it.each<[string, Parameters<typeof page>[0], number | null]>([
    // the column (364..784, 502..584) over the speak pane only: the pane ends 8 above it
    ["side by side at 800×600", {}, 77],
    // measured while the view gives up its strip: the same room, so the choice does not swing
    ["while the view already gives up a strip", { lift: 90 }, 77],
    // the splitter moved right, the caption pane under the column: the whole view gives up a strip
    ["the caption pane reaching under the column", { captionRight: 400 }, null],
    ["stacked panes", { stacked: true }, null],
    ["another page shown", { shown: false }, null],
  ])("%s", (_name, options, expected) => {
    expect(speakPaneRoom(page(options), view, column)).toBe(expected);
  });
});
