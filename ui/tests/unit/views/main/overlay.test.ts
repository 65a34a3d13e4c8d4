import { beforeEach, describe, expect, it, vi } from "vitest";
import { createOverlaySizer, overlayPlacement } from "../../../../src/views/main/overlay";
import { WindowHandle } from "../../../../src/shell/window";
import { installFakeShell } from "../../support/fakeShell";

describe("overlay placement", () => {
  it.each([
    // [what, current {top, height}, work area {top, height}, expected {top, height, move, resize}]
    [
      "a 600-high window on a 900 work area grows to 720 and keeps its top",
      { top: 60, height: 600 },
      { top: 0, height: 900 },
      { top: 60, height: 720, move: false, resize: true },
    ],
    [
      "low on the screen it moves up to stay 16 above the bottom",
      { top: 400, height: 600 },
      { top: 0, height: 900 },
      { top: 164, height: 720, move: true, resize: true },
    ],
    [
      "at the very top it moves 16 down",
      { top: 0, height: 600 },
      { top: 0, height: 900 },
      { top: 16, height: 720, move: true, resize: true },
    ],
    [
      "a work area below a menu bar counts from its top",
      { top: 0, height: 600 },
      { top: 25, height: 875 },
      { top: 41, height: 720, move: true, resize: true },
    ],
    [
      "a taller window keeps its height",
      { top: 20, height: 800 },
      { top: 0, height: 900 },
      { top: 20, height: 800, move: false, resize: false },
    ],
    [
      "a short work area caps the height at area - 32",
      { top: 100, height: 500 },
      { top: 0, height: 600 },
      { top: 16, height: 568, move: true, resize: true },
    ],
    [
      "never below 360, the top goes to the area's top when nothing fits",
      { top: 50, height: 300 },
      { top: 10, height: 380 },
      { top: 10, height: 360, move: true, resize: true },
    ],
    [
      "changes of one pixel or less are left alone",
      { top: 16.5, height: 719.5 },
      { top: 0, height: 900 },
      { top: 16.5, height: 720, move: false, resize: false },
    ],
  ])("%s", (_what, current, area, expected) => {
    expect(overlayPlacement(current, area)).toEqual(expected);
  });
});

describe("overlay sizer", () => {
  const settle = () => new Promise((r) => setTimeout(r, 0));
  beforeEach(() => {
    document.body.innerHTML = "";
  });

  it("on a 900 work area a 600 window grows to 720 inside 16 px margins and is restored after", async () => {
    const shell = installFakeShell({
      label: "main",
      scaleFactor: 2,
      monitor: { width: 1440, height: 900, workTop: 0, workHeight: 900 },
      windows: { main: { title: "Parlanto", visible: true, width: 800, height: 600, x: 80, y: 250 } },
    });
    const sizer = createOverlaySizer(new WindowHandle("main"));
    await sizer.set(true);
    expect(shell.windows().main).toMatchObject({ width: 800, height: 720, x: 80, y: 164 });
    await sizer.set(true); // already open: nothing new is remembered
    await sizer.set(false);
    expect(shell.windows().main).toMatchObject({ width: 800, height: 600, x: 80, y: 250 });
    const ops = shell.calls
      .filter((c) => c.cmd === "plugin:window|set_size" || c.cmd === "plugin:window|set_position")
      .map((c) => c.cmd.split("|")[1]);
    // Open: move then resize; close: size first, then position.
    expect(ops).toEqual(["set_position", "set_size", "set_size", "set_position"]);
  });

  it("without a monitor uses the screen's height; a failure is logged and the chain goes on", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const shell = installFakeShell({
      label: "main",
      scaleFactor: 1,
      monitor: null,
      windows: { main: { title: "Parlanto", visible: true, width: 700, height: 500, x: 0, y: 0 } },
    });
    const sizer = createOverlaySizer(new WindowHandle("main"), () => 0);
    await sizer.set(true);
    // 752 fallback: min(max(500, 720), 720) = 720, top clamped to 16.
    expect(shell.windows().main).toMatchObject({ height: 720, y: 16 });
    await sizer.set(false);
    shell.script("plugin:window|inner_size", { error: "window gone" });
    await sizer.set(true);
    expect(warn).toHaveBeenCalledWith("[app] overlay window resize failed:", "window gone");
    shell.script("plugin:window|inner_size", undefined);
    await sizer.set(true);
    await settle();
    expect(shell.windows().main).toMatchObject({ height: 720 });
    warn.mockRestore();
  });
});
