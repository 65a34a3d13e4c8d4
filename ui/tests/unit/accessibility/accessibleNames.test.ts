import { afterEach, describe, expect, it, vi } from "vitest";
import { renewAccessibleObjects, renewalsFor, subtreesOutsideLive } from "../../../src/accessibility/accessibleNames";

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
    ["a button's own lang", `<button id="b" lang="en">Hi</button>`, () => $("#b").setAttribute("lang", "ja"), ["b"]],
    [
      "the lang of a part of a button's name",
      `<button id="b">Play <span id="s" lang="en">Hi</span></button>`,
      () => $("#s").setAttribute("lang", "ja"),
      ["b"],
    ],
    [
      "the lang of a group holding controls",
      `<div id="g" lang="en"><p>Hi</p><button>Copy</button></div>`,
      () => $("#g").setAttribute("lang", "ja"),
      ["g"],
    ],
    [
      "a caption line taking its translation's language: no control",
      `<div role="region" aria-label="Subtitles"><div><div id="p" lang="ja">こんにちは</div></div></div>`,
      () => {
        $("#p").setAttribute("lang", "en");
        $("#p").textContent = "Hello";
      },
      [],
    ],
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
      "a button in a live region: the button alone",
      `<div aria-live="polite"><button id="b">Retry</button></div>`,
      () => ($("#b").textContent = "重试"),
      ["b"],
    ],
    [
      "a live region's message and what names a part of it: nothing (it would be told again)",
      `<div aria-live="polite"><section id="c" aria-label="Problems"><strong id="t">Offline</strong>
       <button id="b" aria-label="Dismiss"></button></section></div>`,
      () => {
        $("#c").setAttribute("aria-label", "问题");
        $("#t").textContent = "离线";
      },
      [],
    ],
    [
      "an alert's close button",
      `<div role="alert"><p>Saved</p><button id="b" aria-label="Close"></button></div>`,
      () => $("#b").setAttribute("aria-label", "关闭"),
      ["b"],
    ],
    [
      "the value shown beside a slider named by its label's words: nothing",
      `<label id="l"><span><span id="w">Font size</span> <span id="v" aria-hidden="true">18px</span></span>
       <input id="r" type="range" aria-labelledby="w"></label>`,
      () => ($("#v").textContent = "19px"),
      [],
    ],
    [
      "the words of a label around a select named by them: the select",
      `<label id="l"><span id="w">File format</span><select id="s" aria-labelledby="w"><option>TXT</option></select></label>`,
      () => ($("#w").textContent = "文件格式"),
      ["s"],
    ],
    [
      "a live region inside a button (renewing the button would tell it again)",
      `<button id="b" aria-labelledby="s"><span id="s" role="status">3</span></button>`,
      () => ($("#s").textContent = "4"),
      [],
    ],
    [
      "a button in a status that says it is not live",
      `<div role="status" aria-live="off"><button id="b">Retry</button></div>`,
      () => ($("#b").textContent = "重试"),
      ["b"],
    ],
    [
      "the text of one of several names, its id matched whole and escaped",
      `<div id="d" role="dialog" aria-labelledby="x h:1"><h2 id="h:1">Edit</h2></div>
       <div id="e" role="dialog" aria-labelledby="h:10"><h2 id="h:10">Edit</h2></div>`,
      () => ($("#d h2").textContent = "编辑"),
      ["d"],
    ],
  ])("%s", async (_name, html, change, ids) => {
    document.body.innerHTML = html;
    const renew = renewalsFor(await recordsOf(change));
    expect(renew).not.toBe("document");
    expect((renew as Element[]).map((e) => e.id).sort()).toEqual([...ids].sort());
  });

  it("text streaming into live regions and new lines looks nothing up in the document", async () => {
    document.body.innerHTML = `<div class="captions"></div><main id="m"><div id="l" role="log"><p>a</p></div>
      <div role="status"><span id="v">10%</span></div></main>`;
    const records = await recordsOf(() => {
      $("#l p").textContent = "ab";
      $("#v").textContent = "11%";
      const line = document.createElement("div");
      $(".captions").append(line);
      line.id = "line-1";
      line.textContent = "Hello";
    });
    const lookups = vi.spyOn(document, "querySelectorAll");
    try {
      expect(renewalsFor(records)).toEqual([]);
      expect(lookups).not.toHaveBeenCalled();
    } finally {
      lookups.mockRestore();
    }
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

  it("the whole document is every subtree outside the live regions and alerts, and the controls in them", () => {
    document.body.innerHTML = `<main id="m"><nav id="n"><button>a</button></nav>
      <section id="s"><div id="x">x</div><div role="status" id="st">Saved</div><p id="y">y</p></section></main>
      <div id="t" aria-live="assertive"></div><div role="alert" id="al">!</div>
      <div aria-live="polite"><section aria-label="Problems"><article><strong>Offline</strong>
        <div><button id="c">Check connection</button><button id="d"><span>Details</span></button></div></article></section></div>`;
    expect(subtreesOutsideLive(document.body, []).map((e) => e.id)).toEqual(["n", "x", "y", "c", "d"]);
  });

  it("a status that says it is not live is renewed with the rest of the document", () => {
    document.body.innerHTML = `<div id="u" role="status" aria-live="off"><button>Restart</button></div>
      <div id="w"><span role="log">…</span><button id="b">b</button></div>`;
    expect(subtreesOutsideLive(document.body, []).map((e) => e.id)).toEqual(["u", "b"]);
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
