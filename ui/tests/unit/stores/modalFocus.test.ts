import { beforeEach, describe, expect, it, vi } from "vitest";
import { focusableElements, isTabKey, openModalCount, useModalFocus } from "../../../src/stores/modalFocus";

function dialog(html: string): HTMLElement {
  const el = document.createElement("div");
  el.setAttribute("role", "dialog");
  el.innerHTML = html;
  document.body.appendChild(el);
  return el;
}
const key = (k: string, shift = false) =>
  document.dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey: shift, bubbles: true, cancelable: true }));

beforeEach(() => {
  document.body.innerHTML = '<button id="page">page</button>';
  (document.getElementById("page") as HTMLElement).focus();
});

describe("useModalFocus", () => {
  it("focuses the autofocus element, cycles Tab and closes on Escape", () => {
    const onClose = vi.fn();
    const d = dialog('<button id="a">a</button><input id="b"><button id="c" data-modal-autofocus>c</button>');
    const action = useModalFocus(d, { onClose });
    expect(document.activeElement?.id).toBe("c");
    key("Tab");
    expect(document.activeElement?.id).toBe("a");
    key("Tab", true);
    expect(document.activeElement?.id).toBe("c");
    key("Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
    action.destroy();
    expect(document.activeElement?.id).toBe("page");
    expect(openModalCount()).toBe(0);
  });

  it("leaves Escape to a popup that answers it and tabs on from a focused element outside the tab order", () => {
    const onClose = vi.fn();
    const d = dialog(
      '<button id="a">a</button><span data-modal-own-escape><button id="m" tabindex="-1">m</button></span><button id="z">z</button>',
    );
    const action = useModalFocus(d, { onClose });
    const m = document.getElementById("m") as HTMLElement;
    m.focus();
    m.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    expect(onClose).not.toHaveBeenCalled();
    key("Tab");
    expect(document.activeElement?.id).toBe("z");
    m.focus();
    key("Tab", true);
    expect(document.activeElement?.id).toBe("a");
    key("Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
    action.destroy();
  });

  // Forward and backward Tab as desktops send them: an X keymap's Shift+Tab
  // (ISO_Left_Tab) reaches WebKitGTK as key "Unidentified", code "Tab".
  it.each([
    ["WebDriver's Tab", { key: "Tab", code: "" }],
    ["a keyboard's Tab", { key: "Tab", code: "Tab" }],
    ["ISO_Left_Tab as WebKitGTK reports it", { key: "Unidentified", code: "Tab" }],
    ["ISO_Left_Tab by its own name", { key: "ISO_Left_Tab", code: "" }],
  ])("keeps %s inside the dialog, both ways", (_, tab) => {
    const d = dialog('<button id="a">a</button><button id="b">b</button>');
    const action = useModalFocus(d, {});
    const send = (shiftKey: boolean) =>
      document.dispatchEvent(new KeyboardEvent("keydown", { ...tab, shiftKey, bubbles: true, cancelable: true }));
    try {
      expect(document.activeElement?.id).toBe("a");
      send(true);
      expect(document.activeElement?.id).toBe("b");
      send(false);
      expect(document.activeElement?.id).toBe("a");
    } finally {
      action.destroy();
    }
  });

  it("takes no other key for Tab", () => {
    for (const other of [
      { key: "Unidentified", code: "KeyQ" },
      { key: "F6", code: "F6" },
      { key: "a", code: "KeyA" },
    ])
      expect(isTabKey(new KeyboardEvent("keydown", other))).toBe(false);
  });

  it("skips what cannot take focus", () => {
    const d = dialog(
      '<button disabled>x</button><button hidden>h</button><div aria-hidden="true"><button>ah</button></div>' +
        '<div inert><button>i</button></div><details><summary id="s">s</summary><button>in closed</button></details>' +
        '<button tabindex="-1">neg</button><span tabindex="0" id="span">ok</span><div style="display:none"><button>dn</button></div>',
    );
    expect(focusableElements(d).map((e) => e.id)).toEqual(["s", "span"]);
  });

  it("closing the top of two dialogs returns focus into the dialog below", () => {
    const lower = dialog('<button id="l1">l1</button><button id="l2">l2</button>');
    const lowerAction = useModalFocus(lower, {});
    expect(document.activeElement?.id).toBe("l1");
    const upper = dialog('<button id="u1">u1</button>');
    const upperAction = useModalFocus(upper, {});
    expect(document.activeElement?.id).toBe("u1");
    upperAction.destroy();
    expect(document.activeElement?.id).toBe("l1");
    lowerAction.destroy();
    expect(document.activeElement?.id).toBe("page");
  });

  it("falls back to the new top dialog when the old focus is outside it", () => {
    const lower = dialog('<button id="l1">l1</button>');
    const lowerAction = useModalFocus(lower, {});
    // The person clicks behind the dialog.
    const page = document.getElementById("page") as HTMLElement;
    page.dispatchEvent(new Event("pointerdown", { bubbles: true }));
    page.focus();
    expect(document.activeElement).toBe(page);
    const upper = dialog("<p>no focusable</p>");
    const upperAction = useModalFocus(upper, {});
    expect(document.activeElement).toBe(upper);
    upperAction.destroy();
    expect(document.activeElement?.id).toBe("l1");
    lowerAction.destroy();
  });

  it("gives back to the dialog a focus the page moves behind it, and warns", () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const d = dialog('<button id="a">a</button><input id="b">');
    const action = useModalFocus(d, {});
    try {
      (document.getElementById("b") as HTMLElement).focus();
      (document.getElementById("page") as HTMLElement).focus();
      expect(document.activeElement?.id).toBe("b");
      expect(warn).toHaveBeenCalledWith(expect.stringContaining("focus moved behind it"));
      // Where it was is gone: the dialog's first control.
      document.getElementById("b")?.remove();
      (document.getElementById("page") as HTMLElement).focus();
      expect(document.activeElement?.id).toBe("a");
    } finally {
      action.destroy();
      warn.mockRestore();
    }
    (document.getElementById("page") as HTMLElement).focus();
    expect(document.activeElement?.id).toBe("page");
  });
});
