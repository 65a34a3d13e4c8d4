import { afterEach, describe, expect, it } from "vitest";
import { renewAccessibleObjects, renewalsFor, subtreesOutsideLive } from "../../../src/components/accessibleNames";

/** The records `change` makes on the page, as one batch. */
async function recordsOf(change: () => void): Promise<MutationRecord[]> {
  const seen: MutationRecord[] = [];
  const observer = new MutationObserver((records) => seen.push(...records));
  observer.observe(document.documentElement, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: ["aria-label", "aria-labelledby", "title", "alt", "lang"],
  });
  change();
  await new Promise((r) => setTimeout(r, 0));
  seen.push(...observer.takeRecords());
  observer.disconnect();
  return seen;
}

const $ = (selector: string) => document.querySelector(selector)!;

describe("what a change of a name renews", () => {
  afterEach(() => {
    document.body.innerHTML = "";
    document.documentElement.lang = "en";
  });

  it.each<[string, string, () => void, string[]]>([
    [
      "a button's text",
      `<button id="b">Generate recap</button>`,
      () => ($("#b").firstChild!.nodeValue = "Regenerate"),
      ["b"],
    ],
    [
      "a button's content swapped",
      `<button id="b"><span>Generate recap</span></button>`,
      () => ($("#b").innerHTML = "Regenerate"),
      ["b"],
    ],
    [
      "an aria-label",
      `<button id="b" aria-label="On"></button>`,
      () => $("#b").setAttribute("aria-label", "Off"),
      ["b"],
    ],
    [
      "a label's text: the label and its field",
      `<label id="l" for="f">Name</label><input id="f">`,
      () => ($("#l").textContent = "名称"),
      ["l", "f"],
    ],
    [
      "the text of what names a dialog",
      `<div id="d" role="dialog" aria-labelledby="h"><h2 id="h"><span id="s">Edit</span></h2><p>x</p></div>`,
      () => ($("#s").textContent = "编辑"),
      ["d"],
    ],
    [
      "the text inside a switch named by its aria-label",
      `<button id="b" role="switch" aria-label="Toggle listening"><span id="s">Listening</span></button>`,
      () => ($("#s").textContent = "Listening stopped"),
      [],
    ],
    [
      "the title of a button with a name of its own",
      `<button id="b" aria-label="Toggle listening" title="Start">x</button><button id="c" title="Stop">Stop</button>`,
      () => {
        $("#b").setAttribute("title", "Stop");
        $("#c").setAttribute("title", "Start");
      },
      [],
    ],
    [
      "the title of a button with no other name",
      `<button id="b" title="Close"></button>`,
      () => $("#b").setAttribute("title", "关闭"),
      ["b"],
    ],
    ["an element's own lang", `<p id="p" lang="en">Hi</p>`, () => $("#p").setAttribute("lang", "ja"), ["p"]],
    ["a plain paragraph's text", `<p id="p">Hi</p>`, () => ($("#p").textContent = "你好"), []],
    [
      "a button added with its text",
      `<div id="c"></div>`,
      () => {
        const b = document.createElement("button");
        $("#c").append(b);
        b.textContent = "Play now";
      },
      [],
    ],
    [
      "a button in a live region",
      `<div aria-live="polite"><button id="b">Retry</button></div>`,
      () => ($("#b").textContent = "重试"),
      [],
    ],
  ])("%s", async (_name, html, change, ids) => {
    document.body.innerHTML = html;
    const renew = renewalsFor(await recordsOf(change));
    expect(renew).not.toBe("document");
    expect((renew as Element[]).map((e) => e.id).sort()).toEqual([...ids].sort());
  });

  it("a change of the document's language renews the whole document", async () => {
    document.body.innerHTML = `<button id="b">Play now</button>`;
    const renew = renewalsFor(
      await recordsOf(() => {
        $("#b").textContent = "立即播放";
        document.documentElement.lang = "zh-Hans";
      }),
    );
    expect(renew).toBe("document");
  });

  it("the whole document is every subtree outside the live regions and alerts", () => {
    document.body.innerHTML = `<main id="m"><nav id="n"><button>a</button></nav>
      <section id="s"><div id="x">x</div><div role="status" id="st">Saved</div><p id="y">y</p></section></main>
      <div id="t" aria-live="assertive"></div><div role="alert" id="al">!</div>`;
    expect(subtreesOutsideLive(document.body, []).map((e) => e.id)).toEqual(["n", "x", "y"]);
  });

  it("renewing keeps the element's own display, its focus and its value", () => {
    document.body.innerHTML = `<button id="a" style="display: inline-flex !important; color: red">A</button>
      <button id="b">B</button><input id="i" value="typed">`;
    ($("#i") as HTMLInputElement).focus();
    renewAccessibleObjects([$("#a"), $("#b"), $("#i")]);
    const a = $("#a") as HTMLElement;
    expect([a.style.getPropertyValue("display"), a.style.getPropertyPriority("display"), a.style.color]).toEqual([
      "inline-flex",
      "important",
      "red",
    ]);
    expect($("#b").hasAttribute("style")).toBe(false);
    expect(document.activeElement?.id).toBe("i");
    expect(($("#i") as HTMLInputElement).value).toBe("typed");
  });
});
