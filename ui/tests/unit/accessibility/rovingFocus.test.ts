import { afterEach, describe, expect, it } from "vitest";
import { rovingFocus, type RovingFocusOptions } from "../../../src/accessibility/rovingFocus";

// Three items of three controls; the second item's Retry is its own (it has no like in the others).
const LIST = `
  <ul id="list">
    <li><button id="a1" data-testid="pause">Pause</button><button id="a2" data-testid="remove">Delete</button><button id="a3" data-testid="handle">Drag</button></li>
    <li><button id="b0" data-testid="retry">Retry</button><button id="b1" data-testid="pause">Pause</button><button id="b2" data-testid="remove">Delete</button><button id="b3" data-testid="handle">Drag</button></li>
    <li><button id="c1" data-testid="pause">Pause</button><button id="c2" data-testid="remove">Delete</button><button id="c3" data-testid="handle" disabled>Drag</button></li>
  </ul>`;

const $ = (id: string) => document.getElementById(id)! as HTMLElement;
const settle = () => new Promise((r) => setTimeout(r, 0));
const stops = () =>
  [...document.querySelectorAll<HTMLElement>("#list button")]
    .filter((b) => b.tabIndex >= 0 && !b.hasAttribute("disabled"))
    .map((b) => b.id);

function mount(options: RovingFocusOptions = { items: "li" }, html = LIST) {
  document.body.innerHTML = html;
  return rovingFocus($("list"), options);
}

/** Presses `key` on the focused element; answers what has focus then, and whether the key was taken. */
function key(key: string, init: KeyboardEventInit = {}) {
  const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init });
  (document.activeElement as HTMLElement).dispatchEvent(event);
  return { at: (document.activeElement as HTMLElement).id, taken: event.defaultPrevented };
}

describe("a list of like items as one Tab stop", () => {
  let action: ReturnType<typeof rovingFocus> | null = null;
  afterEach(() => {
    action?.destroy();
    action = null;
    document.body.innerHTML = "";
  });

  it("gives the Tab stop to one control, the first item's first (or the last item's with start last)", () => {
    action = mount();
    expect(stops()).toEqual(["a1"]);
    action.destroy();
    action = mount({ items: "li", start: "last" });
    expect(stops()).toEqual(["c1"]);
  });

  it.each<[string, string, KeyboardEventInit, string]>([
    ["Down: the next item's control of the same kind", "a2", {}, "ArrowDown>b2"],
    ["Up from the first item: stays", "a2", {}, "ArrowUp>a2"],
    ["Down to an item whose like is disabled: its nearest control by place", "b3", {}, "ArrowDown>c2"],
    ["Up from a control no other item has: the same place", "b0", {}, "ArrowUp>a1"],
    ["Right: the next control of the item", "b1", {}, "ArrowRight>b2"],
    ["Left at the item's first: stays", "a1", {}, "ArrowLeft>a1"],
    ["End: the last item", "a2", {}, "End>c2"],
    ["Home: the first item", "c2", {}, "Home>a2"],
  ])("%s", (_, from, init, move) => {
    action = mount();
    const [k, to] = move.split(">");
    $(from).focus();
    const { at, taken } = key(k, init);
    expect(at).toBe(to);
    expect(taken).toBe(to !== from);
    expect(stops()).toEqual([to]);
  });

  it("leaves alone a key the control took, keys with a modifier and the arrows of a field", () => {
    action = mount(
      { items: "li" },
      `<ul id="list"><li><input id="f" type="text"><button id="x1">One</button></li><li><button id="y1">Two</button></li></ul>`,
    );
    // The page's own handlers are delegated to the document (as Svelte's are): they come first.
    const own = (e: KeyboardEvent) => e.target === $("x1") && e.key === "ArrowDown" && e.preventDefault();
    document.addEventListener("keydown", own);
    $("x1").focus();
    expect(key("ArrowDown").at).toBe("x1");
    document.removeEventListener("keydown", own);
    expect(key("ArrowDown").at).toBe("y1");
    $("x1").focus();
    expect(key("ArrowUp", { altKey: true }).at).toBe("x1");
    $("f").focus();
    expect(key("ArrowDown")).toEqual({ at: "f", taken: false });
  });

  it("keeps the stop with the control last focused; when it goes, the nearest item's like takes it", async () => {
    action = mount();
    $("b2").focus();
    expect(stops()).toEqual(["b2"]);
    // An item added keeps the stop where it is, its controls out of the Tab order.
    const d = document.createElement("li");
    d.innerHTML = `<button id="d1" data-testid="pause">Pause</button>`;
    $("list").append(d);
    await settle();
    expect(stops()).toEqual(["b2"]);
    $("b2").closest("li")!.remove();
    await settle();
    expect(stops()).toEqual(["c2"]);
    // A control disabled in place hands the stop on too.
    $("c2").setAttribute("disabled", "");
    await settle();
    expect(stops()).toEqual(["c1"]);
  });

  it("with start last, follows the newest item until one is chosen: coming to the stop by Tab chooses nothing", async () => {
    action = mount({ items: "li", start: "last" });
    const add = async (id: string) => {
      const li = document.createElement("li");
      li.innerHTML = `<button id="${id}" data-testid="pause">Pause</button>`;
      $("list").append(li);
      await settle();
    };
    $("c1").focus();
    await add("d1");
    expect(stops()).toEqual(["d1"]);
    $("d1").focus();
    expect(key("ArrowUp").at).toBe("c1");
    await add("e1");
    expect(stops()).toEqual(["c1"]);
  });

  it("hands the Tab order back when it is removed", () => {
    action = mount();
    action.destroy();
    action = null;
    expect(stops()).toEqual(["a1", "a2", "a3", "b0", "b1", "b2", "b3", "c1", "c2"]);
  });
});
