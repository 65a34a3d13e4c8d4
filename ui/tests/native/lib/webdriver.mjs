// A small W3C WebDriver client over fetch: the commands the native-window
// tests use, nothing more.
const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

export class WebDriverError extends Error {
  constructor(command, status, value) {
    super(`${command}: ${value?.error ?? status}: ${value?.message ?? ""}`.trim());
    this.code = value?.error;
  }
}

export class WebDriver {
  /** @param {string} baseUrl e.g. http://127.0.0.1:4444 */
  constructor(baseUrl) {
    this.baseUrl = baseUrl.replace(/\/$/, "");
    this.sessionId = null;
  }

  async request(method, path, body, timeoutMs = 60_000) {
    const url = this.baseUrl + path;
    const response = await fetch(url, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
    const text = await response.text();
    let parsed = null;
    try {
      parsed = text ? JSON.parse(text) : null;
    } catch {
      throw new WebDriverError(`${method} ${path}`, response.status, { message: text.slice(0, 200) });
    }
    if (!response.ok) throw new WebDriverError(`${method} ${path}`, response.status, parsed?.value);
    return parsed?.value;
  }

  session(method, path, body, timeoutMs) {
    if (!this.sessionId) throw new Error("no WebDriver session");
    return this.request(method, `/session/${this.sessionId}${path}`, body, timeoutMs);
  }

  async newSession(capabilities, timeoutMs = 60_000) {
    const value = await this.request("POST", "/session", { capabilities: { alwaysMatch: capabilities } }, timeoutMs);
    this.sessionId = value.sessionId;
    return value;
  }

  async deleteSession() {
    if (!this.sessionId) return;
    try {
      await this.session("DELETE", "", undefined, 15_000);
    } finally {
      this.sessionId = null;
    }
  }

  setTimeouts(timeouts) {
    return this.session("POST", "/timeouts", timeouts);
  }
  windowHandles() {
    return this.session("GET", "/window/handles");
  }
  currentWindowHandle() {
    return this.session("GET", "/window");
  }
  switchToWindow(handle) {
    return this.session("POST", "/window", { handle });
  }
  /** Runs `script` (a function body) with `args`; answers its return value. */
  execute(script, args = []) {
    return this.session("POST", "/execute/sync", { script, args });
  }
  /** Like execute; the script calls arguments[arguments.length - 1] with its answer. */
  executeAsync(script, args = [], timeoutMs = 60_000) {
    return this.session("POST", "/execute/async", { script, args }, timeoutMs + 5_000);
  }
  async findElements(css) {
    const found = await this.session("POST", "/elements", { using: "css selector", value: css });
    return found.map((e) => e[ELEMENT]);
  }
  async findElement(css) {
    const found = await this.session("POST", "/element", { using: "css selector", value: css });
    return found[ELEMENT];
  }
  /**
   * Scrolls the element into view, then clicks it. WebKit's driver scrolls
   * only the page itself into place, not a box that scrolls of its own (a
   * dialog shortened to leave the toasts room), so a button at such a box's
   * cut edge would be "not interactable"; a person scrolls the box first.
   */
  async click(elementId) {
    await this.execute(`arguments[0].scrollIntoView({ block: "nearest", inline: "nearest" });`, [
      { [ELEMENT]: elementId },
    ]);
    return this.session("POST", `/element/${elementId}/click`, {});
  }
  sendKeys(elementId, text) {
    return this.session("POST", `/element/${elementId}/value`, { text });
  }
  elementText(elementId) {
    return this.session("GET", `/element/${elementId}/text`);
  }
  /** The mouse over the element's centre, then its left button pressed (held until pointerUp). */
  pointerDown(elementId) {
    return this.session("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [
            { type: "pointerMove", duration: 0, origin: { [ELEMENT]: elementId }, x: 0, y: 0 },
            { type: "pointerDown", button: 0 },
          ],
        },
      ],
    });
  }
  /** The mouse moved to (x, y) of the viewport, then its left button released. */
  pointerUp(x = 0, y = 0) {
    return this.session("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [
            { type: "pointerMove", duration: 0, origin: "viewport", x, y },
            { type: "pointerUp", button: 0 },
          ],
        },
      ],
    });
  }
  /** PNG bytes of the current window's page. */
  async screenshot() {
    return Buffer.from(await this.session("GET", "/screenshot"), "base64");
  }
}
