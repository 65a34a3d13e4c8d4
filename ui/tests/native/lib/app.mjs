// The real application under test: the service stand-in over TLS, a private
// home, the Secret Service of an unlocked gnome-keyring, and the built
// `parlanto` started by WebKitWebDriver with the test-build switches.
//
//   const app = await startApp({ name: "windows" });
//   await app.window("main");                       // switch by label
//   await app.invoke("main", "get_system_locale");  // { ok } or { err }
//   await app.waitForText("main", "Settings");
//   await app.screenshot("main", "main-window");    // $PARLANTO_ARTIFACTS_DIR/<suite>-main-window.png
//   await app.answerDialogs({ kind: "save", value: "/tmp/x.txt" });
//   await app.stop();
import {
  appendFileSync,
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { request as httpsRequest } from "node:https";
import { Child, childPids, freePort, runToEnd } from "./processes.mjs";
import { WebDriver } from "./webdriver.mjs";
import { paths } from "./paths.mjs";

/** A private home: HOME and the XDG directories (runtime 0700). */
export function makeHome(prefix = "parlanto-native-") {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const dirs = {
    root,
    HOME: join(root, "home"),
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_CACHE_HOME: join(root, "cache"),
    XDG_DATA_HOME: join(root, "data"),
    XDG_RUNTIME_DIR: join(root, "runtime"),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  chmodSync(dirs.XDG_RUNTIME_DIR, 0o700);
  return dirs;
}

/**
 * The service stand-in over TLS with a record file; answers its addresses.
 * `account` adds the sign-in routes and their token gate (issuer, clientId).
 */
export async function startStandin(dir, { scenario, extraArgs = [], account = false } = {}) {
  const record = join(dir, "standin-requests.ndjson");
  const args = ["--tls", "--record", record, ...(account ? ["--account"] : [])];
  if (scenario) {
    const file = join(dir, "scenario.json");
    writeFileSync(file, JSON.stringify(scenario));
    args.push("--scenario", file);
  }
  const child = new Child("standin", paths.standin, [...args, ...extraArgs]);
  const base = await child.waitForLine(/^\[standin\] base_url=/, 20_000);
  await child.waitForLine("[standin] ready", 20_000);
  const value = (key) => child.lines.find((l) => l.startsWith(`[standin] ${key}=`))?.slice(`[standin] ${key}=`.length);
  return {
    child,
    baseUrl: base.slice("[standin] base_url=".length),
    caFile: value("ca_file"),
    certFile: value("cert_file"),
    issuer: value("issuer"),
    clientId: value("client_id"),
    recordFile: record,
    /** A request to the stand-in from the test itself: { status, headers, body }. */
    call(method, path, body) {
      return new Promise((resolve, reject) => {
        const req = httpsRequest(
          new URL(path, this.baseUrl),
          {
            method,
            ca: readFileSync(this.caFile),
            headers: body === undefined ? {} : { "content-type": "application/json" },
          },
          (res) => {
            let text = "";
            res.setEncoding("utf8");
            res.on("data", (d) => (text += d));
            res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
          },
        );
        req.on("error", reject);
        if (body !== undefined) req.write(JSON.stringify(body));
        req.end();
      });
    },
    /** POST /__control/<path> (revoke a token, swap the account scenario). */
    control(path, body) {
      return this.call("POST", `/__control/${path}`, body);
    },
    /** Every request so far, from the record file. */
    requests() {
      if (!existsSync(record)) return [];
      return readFileSync(record, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((l) => JSON.parse(l));
    },
    stop: () => child.stop(),
  };
}

/** The deployment document that points the application at the stand-in. */
export function deploymentDocument(
  baseUrl,
  identity = { issuer: "https://identity.invalid/test-pool", clientId: "nativewindowtests0000000000" },
) {
  return {
    schemaVersion: 1,
    revision: 1,
    apiBaseUrl: baseUrl,
    websiteUrl: baseUrl,
    identity,
  };
}

/**
 * gnome-keyring's Secret Service on this session bus, unlocked. It makes its
 * "login" keyring, the default collection, only for a non-empty password.
 */
async function startKeyring(env) {
  if (!process.env.DBUS_SESSION_BUS_ADDRESS) return null;
  const child = new Child("keyring", "gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], {
    env,
    input: "parlanto-native-tests\n",
  });
  // Ready once it owns the Secret Service's name (asked of the bus itself, so
  // nothing is activated) and its default collection reads unlocked; it
  // prints nothing in the foreground.
  const send = (...args) => runToEnd("dbus-send", ["--session", "--print-reply", ...args], { name: "dbus-send", env });
  const deadline = Date.now() + 10_000;
  while (Date.now() < deadline) {
    const owned = await send(
      "--dest=org.freedesktop.DBus",
      "/org/freedesktop/DBus",
      "org.freedesktop.DBus.NameHasOwner",
      "string:org.freedesktop.secrets",
    );
    if (owned.code === 0 && owned.lines.some((l) => /boolean true/.test(l))) {
      const locked = await send(
        "--dest=org.freedesktop.secrets",
        "/org/freedesktop/secrets/aliases/default",
        "org.freedesktop.DBus.Properties.Get",
        "string:org.freedesktop.Secret.Collection",
        "string:Locked",
      );
      if (locked.code === 0 && locked.lines.some((l) => /boolean false/.test(l))) break;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return child;
}

/**
 * Starts the stand-in, the keyring and the application through WebKitWebDriver.
 * options: name (artifact prefix), scenario (stand-in routes), binary (else the
 * built parlanto), args, env (extra variables), switches (false: leave the three
 * test-build switches unset), session (false: start no WebDriver session),
 * standinArgs (more arguments for the stand-in, e.g. "--diagnostics"),
 * account (the stand-in's sign-in routes, named as the identity provider),
 * keyring (false: no Secret Service on the bus), home (a home from makeHome()
 * to run in again; the caller removes it), onboarded (false: a fresh profile
 * that shows the disclaimer, the first-launch setup and the tour; otherwise
 * consent is recorded and the main page starts past them).
 */
export async function startApp(options = {}) {
  const name = options.name ?? "app";
  // A given home is kept (a later run of the same installation); a new one is removed at the end.
  const home = options.home ?? makeHome();
  const cleanups = options.home ? [] : [() => rmSync(home.root, { recursive: true, force: true })];
  const children = [];
  const stopAllChildren = async () => {
    for (const c of children.reverse()) await c.stop().catch(() => {});
  };
  try {
    // The stand-in's issuer is its own address plus "/pool-standin".
    const identity = options.account
      ? { issuer: "{{base_url}}/pool-standin", clientId: "standin-desktop-client" }
      : undefined;
    const standin = await startStandin(home.root, {
      account: !!options.account,
      scenario: {
        deployment_document: deploymentDocument("{{base_url}}", identity),
        ...(options.scenario ?? {}),
        routes: [...(options.scenario?.routes ?? [])],
      },
      extraArgs: options.standinArgs ?? [],
    });
    children.push(standin.child);
    const dialogQueue = join(home.root, "dialog-answers.ndjson");
    writeFileSync(dialogQueue, "");
    // JavaScriptCore, built without RTTI, releases shared pointers through the
    // sanitizer build's own copy of libstdc++'s code, whose dynamic-type check
    // cannot see JSC's types: a false report that would end the application.
    const ubsanSuppressions = join(home.root, "ubsan.supp");
    writeFileSync(ubsanSuppressions, "vptr:bits/shared_ptr_base.h\n");
    const env = {
      PATH: process.env.PATH,
      DISPLAY: process.env.DISPLAY,
      XAUTHORITY: process.env.XAUTHORITY ?? "",
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS ?? "",
      ...Object.fromEntries(Object.entries(home).filter(([k]) => k !== "root")),
      TMPDIR: home.root,
      LANG: "en_US.UTF-8",
      TZ: "UTC",
      SSL_CERT_FILE: standin.caFile,
      PARLANTO_DEV_DEPLOYMENT_BASELINE: JSON.stringify(
        deploymentDocument(
          standin.baseUrl,
          options.account ? { issuer: standin.issuer, clientId: standin.clientId } : undefined,
        ),
      ),
      WEBKIT_DISABLE_COMPOSITING_MODE: "1",
      // GTK and WebKit keep allocations until exit; the suites under
      // sanitizers check the application's own code.
      ASAN_OPTIONS: "detect_leaks=0:abort_on_error=1",
      UBSAN_OPTIONS: `print_stacktrace=1:halt_on_error=1:suppressions=${ubsanSuppressions}`,
      ...(options.switches === false
        ? {}
        : {
            PARLANTO_WEBDRIVER: "1",
            PARLANTO_DEV_TRUSTED_CERT: standin.certFile,
            PARLANTO_DEV_DIALOG_ANSWERS: dialogQueue,
          }),
      // A function gets the running stand-in (its address is known only now).
      ...((typeof options.env === "function" ? options.env(standin) : options.env) ?? {}),
    };
    for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
    const keyring = options.keyring === false ? null : await startKeyring(env);
    if (keyring) children.push(keyring);

    const port = await freePort();
    const driver = new Child("app", paths.webdriver, [`--port=${port}`, "--host=127.0.0.1"], { env });
    children.push(driver);
    const wd = new WebDriver(`http://127.0.0.1:${port}`);
    // The driver prints nothing when it listens: it is up once it answers.
    for (const deadline = Date.now() + 30_000; ;) {
      try {
        await wd.request("GET", "/status", undefined, 2_000);
        break;
      } catch (error) {
        if (Date.now() >= deadline) throw error;
        await new Promise((r) => setTimeout(r, 50));
      }
    }
    const onboarded = options.onboarded !== false;
    if (onboarded) {
      // Consent as give_consent records it.
      const dataDir = join(home.XDG_CONFIG_HOME, "com.parlanto.desktop");
      mkdirSync(dataDir, { recursive: true, mode: 0o700 });
      const consent = { consent_given: true, consent_at: "2026-01-01T00:00:00+00:00", version: 1 };
      writeFileSync(join(dataDir, "consent.json"), JSON.stringify(consent, null, 2), { mode: 0o600 });
    }
    const app = new RunningApp({
      name,
      home,
      standin,
      driver,
      wd,
      dialogQueue,
      stopAllChildren,
      cleanups,
      env,
      onboarded,
    });
    if (options.session !== false) await app.startSession(options.binary ?? paths.parlanto, options.args ?? []);
    return app;
  } catch (error) {
    await stopAllChildren();
    for (const c of cleanups) c();
    throw error;
  }
}

export class RunningApp {
  constructor(parts) {
    Object.assign(this, parts);
    this.handles = new Map(); // label -> WebDriver window handle
    this.current = null;
  }

  /** Lines the application (and its driver) printed so far. */
  get output() {
    return this.driver.lines;
  }

  /** The application's processes under the driver. */
  appPids() {
    return childPids(this.driver.pid, "parlanto");
  }

  /**
   * Ends the session and starts the application again once the old process is
   * gone: a launch while it still shuts down is handed to it (one instance at
   * a time) and ends at once.
   */
  async restart(binary, args = []) {
    await this.wd.deleteSession().catch(() => {}); // the driver may report the window gone meanwhile
    this.handles.clear();
    this.current = null;
    for (const deadline = Date.now() + 60_000; this.appPids().length;) {
      if (Date.now() >= deadline) throw new Error(`the application did not end (pids ${this.appPids()})`);
      await new Promise((r) => setTimeout(r, 100));
    }
    await this.startSession(binary, args);
  }

  async startSession(binary, args = [], timeoutMs = 60_000) {
    await this.wd.newSession({ "webkitgtk:browserOptions": { binary, args } }, timeoutMs);
    await this.wd.setTimeouts({ script: 30_000, implicit: 0 });
    if (this.onboarded) await this.skipFirstUse();
  }

  /**
   * Marks first launch and the tour done in the main page's storage (with the
   * telemetry invite answered) and reloads it once, so suites start on the
   * workspace. Storage that already holds the marks is left alone.
   */
  async skipFirstUse() {
    await this.waitFor("main", `return !!document.querySelector('[data-testid="main-view"]');`, {
      what: "the main view",
      timeoutMs: 60_000,
    });
    const reloaded = await this.run(
      "main",
      `
      if (localStorage.getItem("parlanto:first-launch-done") === "1") return false;
      localStorage.setItem("parlanto:first-launch-done", "1");
      localStorage.setItem("parlanto:main-tour-done", "1");
      if (localStorage.getItem("parlanto:client-telemetry-prompted-v1") === null) localStorage.setItem("parlanto:client-telemetry-prompted-v1", "1");
      setTimeout(() => location.reload(), 0);
      return true;`,
    );
    if (!reloaded) return;
    await new Promise((r) => setTimeout(r, 500));
    await this.waitFor("main", `return !!document.querySelector('[data-testid="main-view"] .workspace');`, {
      what: "the workspace",
      timeoutMs: 60_000,
    });
  }

  /** Maps every window handle to the label of the window's page. */
  async refreshHandles() {
    this.handles.clear();
    for (const handle of await this.wd.windowHandles()) {
      await this.wd.switchToWindow(handle);
      this.current = handle;
      const label = await this.wd.execute("return window.__PARLANTO__ ? window.__PARLANTO__.label : null;");
      if (label) this.handles.set(label, handle);
    }
    return [...this.handles.keys()];
  }

  /** Makes the window with this label the current one; waits for it to exist. */
  async window(label, timeoutMs = 20_000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      if (!this.handles.has(label)) await this.refreshHandles().catch(() => {});
      const handle = this.handles.get(label);
      if (handle) {
        try {
          if (this.current !== handle) await this.wd.switchToWindow(handle);
          this.current = handle;
          return handle;
        } catch {
          this.handles.delete(label);
        }
      }
      if (Date.now() > deadline)
        throw new Error(`no window labelled ${label} (have ${[...this.handles.keys()].join(", ")})`);
      await new Promise((r) => setTimeout(r, 200));
    }
  }

  /** Runs a function body in the page of `label`; answers its value. */
  async run(label, script, ...args) {
    await this.window(label);
    return this.wd.execute(script, args);
  }

  /**
   * Runs `script` in the page of `label`, loads the page again, and waits
   * until the new page has loaded (the old one is marked, so a slow reload is
   * never taken for a finished one).
   */
  async reload(label, script = "") {
    await this.run(
      label,
      `${script}
      window.__beforeTestReload = true;
      setTimeout(() => location.reload(), 0);`,
    );
    await this.waitFor(label, `return window.__beforeTestReload !== true && document.readyState === "complete";`, {
      what: "the page loaded again",
      timeoutMs: 60_000,
    });
  }

  /**
   * Calls a command from the page of `label` through its bridge, as the UI
   * would; answers { ok: value } or { err: text }, with the catalogue's
   * { code, details } (and reasons, when a detail is a system reason) and the
   * failure's kind beside the text when the error carries them.
   */
  async invoke(label, command, args = {}) {
    await this.window(label);
    return this.wd.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__PARLANTO__.invoke(arguments[0], arguments[1]).then(
         (ok) => done({ ok: ok === undefined ? null : ok }),
         (err) => done(
           typeof err === "string"
             ? { err }
             : err && err.name === "CommandError" && typeof err.code === "string"
               ? Object.assign(
                   { err: String(err.message), code: err.code, details: err.details },
                   Array.isArray(err.reasons) ? { reasons: err.reasons } : {},
                   typeof err.kind === "string" ? { kind: err.kind } : {},
                 )
               : err && err.name === "CommandError" && typeof err.kind === "string"
                 ? { err: String(err.message), kind: err.kind }
               : { err: "not a string: " + JSON.stringify(err) },
         ));`,
      [command, args],
    );
  }

  /**
   * Waits until window `label` is shown (or hidden), asking from the page of
   * `from`: a window is shown by a later call than the one that creates it,
   * so its page can be ready before it is visible.
   */
  async waitVisible(label, visible, { from = "main", timeoutMs = 10_000 } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last;
    for (;;) {
      last = await this.invoke(from, "plugin:window|is_visible", { label });
      if (last.ok === visible) return;
      if (Date.now() > deadline)
        throw new Error(`${label}: timed out waiting for visible=${visible} (last: ${JSON.stringify(last)})`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  /**
   * Waits until `predicate` (a function body answering truthy) holds in the
   * page. The page itself tries it again every few milliseconds, so a wait
   * ends as soon as its state is there, not at the next poll from here.
   */
  async waitFor(label, predicate, { timeoutMs = 20_000, what = predicate } = {}) {
    const deadline = Date.now() + timeoutMs;
    const script = `const done = arguments[arguments.length - 1];
      const test = () => { ${predicate}
      };
      const until = Date.now() + Math.max(0, arguments[0]);
      let last = null;
      const step = () => {
        try {
          const value = test();
          if (value) return done({ value });
          last = String(value);
        } catch (error) {
          last = String(error);
        }
        if (Date.now() >= until) return done({ last });
        setTimeout(step, 15);
      };
      step();`;
    let last;
    for (;;) {
      try {
        await this.window(label);
        const slice = Math.min(2_000, deadline - Date.now());
        const out = await this.wd.executeAsync(script, [slice], 10_000);
        if (out && out.value) return out.value;
        last = out ? out.last : out;
      } catch (error) {
        last = error;
        // A page loading again, or a window going: asked again shortly.
        await new Promise((r) => setTimeout(r, 100));
      }
      if (Date.now() > deadline) throw new Error(`${label}: timed out waiting for ${what} (last: ${last})`);
    }
  }

  /** Waits until the page of `label` shows `text` in its body. */
  waitForText(label, text, timeoutMs = 20_000) {
    return this.waitFor(label, `return document.body && document.body.innerText.includes(${JSON.stringify(text)});`, {
      timeoutMs,
      what: `text "${text}"`,
    });
  }

  async click(label, css) {
    await this.window(label);
    await this.wd.click(await this.wd.findElement(css));
  }

  /** Types `text` into the element, as key presses. */
  async type(label, css, text) {
    await this.window(label);
    await this.wd.sendKeys(await this.wd.findElement(css), text);
  }

  /** The window of `label` as it is on the screen; saved as <suite>-<name>.png. */
  async screenshot(label, name) {
    const position = await this.invoke(label, "plugin:window|outer_position");
    const size = await this.invoke(label, "plugin:window|inner_size");
    if (position.err || size.err) throw new Error(`no geometry for ${label}: ${position.err ?? size.err}`);
    const { x, y } = position.ok;
    const { width, height } = size.ok;
    const file = join(paths.artifacts, `${this.name}-${name}.png`);
    const crop = `${Math.round(width)}x${Math.round(height)}+${Math.round(x)}+${Math.round(y)}`;
    const out = await runToEnd("import", ["-window", "root", "-crop", crop, "+repage", file], { env: process.env });
    if (out.code !== 0) throw new Error(`import failed for ${label}: ${out.lines.join("\n")}`);
    return file;
  }

  /** The whole virtual screen; saved as <suite>-<name>.png. */
  async screenshotScreen(name) {
    const file = join(paths.artifacts, `${this.name}-${name}.png`);
    const out = await runToEnd("import", ["-window", "root", file], { env: process.env });
    if (out.code !== 0) throw new Error(`import failed: ${out.lines.join("\n")}`);
    return file;
  }

  /** Adds answers to the dialog queue: each { value, kind? } answers one dialog in order. */
  answerDialogs(...answers) {
    appendFileSync(this.dialogQueue, answers.map((a) => JSON.stringify(a) + "\n").join(""));
  }

  /** The "[shell:dialog]" records printed so far. */
  dialogRecords() {
    return this.output
      .filter((l) => l.startsWith("[shell:dialog] "))
      .map((l) => JSON.parse(l.slice("[shell:dialog] ".length)));
  }

  /** Labels of the windows the application has. */
  async windowLabels(from = "main") {
    const r = await this.invoke(from, "plugin:window|get_all_windows");
    if (r.err) throw new Error(r.err);
    return r.ok;
  }

  async stop() {
    try {
      await this.wd.deleteSession();
    } catch {
      // the application may already be gone
    }
    await this.stopAllChildren();
    for (const c of this.cleanups) c();
  }
}

// A size asked for while the window is still settling an earlier one can be
// lost on a starved machine: it is asked for again until the page sees it.
/** Sets window `label` to `width`×`height` (logical pixels); returns once its page has that viewport. */
export async function resize(app, label, width, height) {
  const what = `${label} at ${width}×${height}`;
  for (let attempt = 1; ; attempt++) {
    const r = await app.invoke("main", "plugin:window|set_size", { label, value: { Logical: { width, height } } });
    if (!("ok" in r)) throw new Error(`set_size ${label}: ${r.err}`);
    try {
      await app.waitFor(label, `return innerWidth === ${width} && innerHeight === ${height};`, {
        what,
        timeoutMs: 15_000,
      });
      return;
    } catch (error) {
      if (attempt === 4) throw error;
    }
  }
}

/** A saved context pack "Launch review": `fields` (id, languagePair, ...) over the defaults. */
export const contextPack = (fields) => ({
  id: "pack",
  name: "Launch review",
  version: 1,
  topic: "Product launch",
  scope: "both",
  languagePair: { a: "en", b: "ja" },
  languagePairLocked: false,
  terms: [],
  selectedTemplateModuleIds: [],
  updatedAt: "2026-03-01T00:00:00.000Z",
  ...fields,
});

/** Reloads main with `pack` the only saved context pack, open in the editor and active nowhere. */
export function reloadEditingPack(app, pack) {
  const stored = JSON.stringify({
    activePackId: null,
    activeListenPackId: null,
    activeSpeakPackId: null,
    editingPackId: pack.id,
    packs: [pack],
  });
  return app.reload("main", `localStorage.setItem("parlanto:meeting-context-packs", ${JSON.stringify(stored)});`);
}
