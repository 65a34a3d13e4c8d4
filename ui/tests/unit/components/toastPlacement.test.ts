import { describe, expect, it } from "vitest";
import { chooseToastPlacement, toastBox, type Box } from "../../../src/components/toastPlacement";

// The main window at its default size, a stack of two toasts.
const view = { width: 800, height: 600 };
const stack = { width: 420, height: 150 };
const deviceBar: Box = { left: 82, top: 62, right: 790, bottom: 92 };
const languageSummary: Box = { left: 82, top: 100, right: 300, bottom: 148 };

describe("toast placement", () => {
  it.each<[string, Box[], boolean, "top" | "bottom"]>([
    // the page: the bottom corner, clear of the device bar and the language summary
    ["session page", [deviceBar, languageSummary], false, "bottom"],
    // a dialog with its buttons at the bottom: the top
    ["dialog with a bottom button row", [{ left: 30, top: 540, right: 770, bottom: 584 }], true, "top"],
    // a dialog whose buttons sit high (a short dialog near the top): the bottom corner
    ["dialog with its buttons near the top", [{ left: 200, top: 60, right: 600, bottom: 100 }], true, "bottom"],
    // a stack so tall it covers something wherever it goes: the place that covers least
    ["nowhere clear", [{ left: 0, top: 0, right: 800, bottom: 40 }, { left: 0, top: 440, right: 800, bottom: 600 }], true, "top"],
  ])("%s", (_name, guarded, modal, expected) => {
    const placement = chooseToastPlacement(view, stack, guarded, modal);
    expect(placement).toBe(expected);
  });

  it("the chosen box lies inside the window and covers no guarded area when one is clear", () => {
    const row: Box = { left: 30, top: 540, right: 770, bottom: 584 };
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
