import { describe, expect, it } from "vitest";
import { chooseToastPlacement, toastBox, type Guarded } from "../../../src/components/toastPlacement";

// The main window at its default size, a stack of two toasts.
const view = { width: 800, height: 600 };
const stack = { width: 420, height: 150 };
const deviceBar: Guarded = { left: 82, top: 62, right: 790, bottom: 92, hard: true };
const languageSummary: Guarded = { left: 82, top: 100, right: 300, bottom: 148, hard: true };
const hard = (left: number, top: number, right: number, bottom: number): Guarded => ({ left, top, right, bottom, hard: true });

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
    ["many buttons in the corner, the device bar at the top", [deviceBar, ...Array.from({ length: 30 }, (_, i) => ({ left: 400, top: 440 + i, right: 790, bottom: 470 + i }))], false, "bottom"],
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
      for (const g of guarded) expect(Math.min(box.bottom, g.bottom) - Math.max(box.top, g.top) <= 0 || Math.min(box.right, g.right) - Math.max(box.left, g.left) <= 0).toBe(true);
    }
  });
});
