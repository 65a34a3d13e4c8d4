// A fake desktop shell for browser tests. `fakeShellInitScript(options)` returns
// an init script that installs the host side of the page bridge before any page
// script runs: the window label, a command router that applies the per-window
// grants, recorded calls, scripted answers and errors, window state, and an event
// bus relayed between the pages of one browser context.
//
// The host object is `window.__PARLANTO__` (see ui/HOST-BRIDGE.md). In the page,
// tests reach the fake's controls as `window.__FAKE_SHELL__`:
//   calls                      every command call: { cmd, args, window, result | error }
//   script(cmd, planned)          answer of a command: { value } | { error } | { delayMs, ... } or a list used in turn;
//                              { error, ...keys } (code, details, reasons, kind, httpStatus, serverCode) is an
//                              error with keys, rejected as the shell rejects one (an Error with the text as
//                              message, carrying the keys)
//   emit(event, payload, to?)  sends an event as the host would (to all windows, or to one label)
//   setFocused(bool)           emits the window's focus or blur event
//   requestClose()             emits the window's close request
//   windows()                  the window registry shared by the pages
//   secrets()                  the desktop auth secrets the page stored
//   setSecretStore(mode)       "available", "unavailable" (store fails, read answers null)
//                              or "forgetful" (store succeeds, read answers null)
//   setUpdater(script)         the scripted updater (option `updater`): { offer: { version,
//                              notes, date, urgency } | null, contentLength, chunks, chunkDelayMs,
//                              checkError, downloadError, installError, restartError,
//                              reloadOnRestart, held }; `held: true` makes each download
//                              chunk and the restart wait for releaseUpdater()
//   releaseUpdater(n)          lets n held updater steps go (released ahead, they are kept)
//   updaterState()             { installedVersion, restarts }: kept in local storage, so a
//                              restart (a reload of the page) runs the installed version
//
// The main window starts past its first-use gates unless a test asks for them:
// consent is given, and first launch and the tour are marked done in local
// storage (a tour marked here also answers the telemetry invite, as before the
// tour existed), once per tab and only where the test seeded no value. `consent: false` and
// `onboarded: false` show the disclaimer, the first-launch dialog and the tour.
// The grants the desktop shell enforces, generated from its command table
// (parlanto-wire-dump --write ui; scripts/test checks the file is current).
import generatedGrants from "./grants.generated.json" with { type: "json" };

function buildGrants() {
  return { grants: generatedGrants.grants, known: generatedGrants.known };
}

// The host's deployment configuration, in the shape get_deployment_config answers.
export const DEFAULT_DEPLOYMENT_CONFIG = {
  schemaVersion: 1,
  revision: 1,
  apiBaseUrl: "https://api.parlanto.test",
  websiteUrl: "https://parlanto.test",
  identity: { issuer: "https://id.parlanto.test/pool", clientId: "parlantobrowsertests0000000" },
};

export const DEFAULT_WINDOWS = {
  main: {
    title: "Parlanto",
    visible: true,
    minimized: false,
    focused: true,
    fullscreen: false,
    simpleFullscreen: false,
    alwaysOnTop: false,
    width: 800,
    height: 600,
    x: 80,
    y: 60,
  },
  subtitle: {
    title: "Live Translation",
    visible: false,
    minimized: false,
    focused: false,
    fullscreen: false,
    simpleFullscreen: false,
    alwaysOnTop: true,
    width: 490,
    height: 220,
    x: 200,
    y: 500,
  },
  "meeting-recap": {
    title: "Professional Meeting Recap",
    visible: false,
    minimized: false,
    focused: false,
    fullscreen: false,
    simpleFullscreen: false,
    alwaysOnTop: false,
    width: 920,
    height: 720,
    x: 120,
    y: 40,
  },
};

/** Runs inside the page. Must stay self-contained: it is serialised into the init script. */
function installFakeShell(config) {
  const label = config.label;
  const grants = config.grants;
  const known = new Set(config.known);
  const scripted = Object.assign({}, config.answers || {});
  const REGISTRY_KEY = "__fake-shell:windows";
  const channel = typeof BroadcastChannel === "function" ? new BroadcastChannel("parlanto-fake-shell") : null;

  const calls = [];
  const listeners = new Map();
  let nextHandler = 1;
  let nextListener = 1;

  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  function readRegistry() {
    try {
      const raw = window.localStorage.getItem(REGISTRY_KEY);
      if (raw) return JSON.parse(raw);
    } catch {}
    return clone(config.windows);
  }
  function writeRegistry(reg) {
    try {
      window.localStorage.setItem(REGISTRY_KEY, JSON.stringify(reg));
    } catch {}
  }
  if (config.resetWindows) writeRegistry(clone(config.windows));

  // The Keychain stand-in: kept in local storage so it survives a reload of the
  // page, as the Keychain survives a restart.
  const SECRETS_KEY = "__fake-shell:secrets";
  let secretMode = config.secretStore || "available";
  function readSecrets() {
    try {
      const raw = window.localStorage.getItem(SECRETS_KEY);
      if (raw) return JSON.parse(raw);
    } catch {}
    return Object.assign({}, config.secrets || {});
  }
  function writeSecrets(secrets) {
    try {
      window.localStorage.setItem(SECRETS_KEY, JSON.stringify(secrets));
    } catch {}
  }
  function secretName(args) {
    if (label !== "main") fail("desktop auth secrets are only available to the main window");
    if (args.name !== "refresh_token") fail("unsupported desktop auth secret");
    return args.name;
  }

  // Events reach this page when sent to every window or to this window; a
  // listener aimed at another window's label hears nothing here.
  function deliverLocal(message) {
    if (message.to !== null && message.to !== label) return;
    for (const [id, l] of Array.from(listeners.entries())) {
      if (l.event !== message.event) continue;
      if (l.target.kind === "AnyLabel" && l.target.label !== label) continue;
      const event = { event: message.event, id, payload: clone(message.payload), source: message.source };
      setTimeout(() => {
        if (listeners.has(id)) l.fn(event);
      }, 0);
    }
  }
  function publish(event, payload, to, source) {
    const message = { type: "event", event, payload: clone(payload), to: to ?? null, source };
    deliverLocal(message);
    if (channel) channel.postMessage(message);
  }
  if (channel) {
    channel.onmessage = (e) => {
      if (e.data && e.data.type === "event") deliverLocal(e.data);
    };
  }

  function nextAnswer(cmd) {
    const planned = scripted[cmd];
    if (Array.isArray(planned)) return planned.length > 1 ? planned.shift() : planned[0];
    return planned;
  }

  const fail = (text) => {
    throw text;
  };

  function windowOp(op, args) {
    const reg = readRegistry();
    const target = args && typeof args.label === "string" ? args.label : label;
    if (op === "get_all_windows") return Object.keys(reg);
    const w = reg[target];
    if (!w) fail(`window not found: ${target}`);
    const set = (patch) => {
      Object.assign(w, patch);
      writeRegistry(reg);
    };
    // Sizes and positions come as { value: { Logical | Physical: {...} } }, as the shells take them.
    const logical = (a) => {
      const v = a.value && typeof a.value === "object" ? a.value : a;
      if (v.Logical) return v.Logical;
      if (v.Physical)
        return Object.fromEntries(Object.entries(v.Physical).map(([k, n]) => [k, n / config.scaleFactor]));
      return v;
    };
    switch (op) {
      case "show":
        return (set({ visible: true }), null);
      case "hide":
        return (set({ visible: false }), null);
      case "minimize":
        return (set({ minimized: true, focused: false }), null);
      case "unminimize":
        return (set({ minimized: false }), null);
      case "set_focus":
        for (const other of Object.values(reg)) other.focused = false;
        return (set({ focused: true, minimized: false }), null);
      case "set_title":
        return (set({ title: String(args.value) }), null);
      case "set_size": {
        const v = logical(args);
        return (set({ width: v.width, height: v.height }), null);
      }
      case "set_position": {
        const v = logical(args);
        return (set({ x: v.x, y: v.y }), null);
      }
      case "set_size_constraints":
        return (set({ constraints: args.value ?? args.constraints }), null);
      case "set_fullscreen":
        return (set({ fullscreen: !!args.value }), null);
      case "set_simple_fullscreen":
        return (set({ simpleFullscreen: !!args.value }), null);
      case "set_always_on_top":
        return (set({ alwaysOnTop: !!args.value }), null);
      case "start_dragging":
        return null;
      case "close":
      case "destroy":
        delete reg[target];
        writeRegistry(reg);
        return null;
      case "is_visible":
        return !!w.visible;
      case "is_minimized":
        return !!w.minimized;
      case "is_focused":
        return !!w.focused;
      case "is_fullscreen":
        return !!w.fullscreen;
      case "is_always_on_top":
        return !!w.alwaysOnTop;
      case "title":
        return w.title;
      case "scale_factor":
        return config.scaleFactor;
      case "inner_size":
      case "outer_size":
        return { width: Math.round(w.width * config.scaleFactor), height: Math.round(w.height * config.scaleFactor) };
      case "inner_position":
      case "outer_position":
        return { x: Math.round(w.x * config.scaleFactor), y: Math.round(w.y * config.scaleFactor) };
      case "available_monitors":
        return fakeMonitor() ? [fakeMonitor()] : [];
      case "current_monitor":
      case "primary_monitor":
        return fakeMonitor();
      default:
        return null;
    }
  }
  function fakeMonitor() {
    const m = config.monitor;
    if (!m) return null;
    const s = config.scaleFactor;
    return {
      name: "Fake Display",
      scaleFactor: s,
      position: { x: 0, y: 0 },
      size: { width: m.width * s, height: m.height * s },
      workArea: { position: { x: 0, y: m.workTop * s }, size: { width: m.width * s, height: m.workHeight * s } },
    };
  }

  // Consent lives with the host: it survives a reload of the page.
  const CONSENT_KEY = "__fake-shell:consent";
  function consentGiven() {
    try {
      const stored = window.localStorage.getItem(CONSENT_KEY);
      if (stored !== null) return stored === "1";
    } catch {}
    return config.consent;
  }
  if (label === "main" && config.onboarded) {
    try {
      if (!window.sessionStorage.getItem("__fake-shell:onboarded")) {
        window.sessionStorage.setItem("__fake-shell:onboarded", "1");
        const ls = window.localStorage;
        if (ls.getItem("parlanto:first-launch-done") === null) ls.setItem("parlanto:first-launch-done", "1");
        if (ls.getItem("parlanto:main-tour-done") === null) {
          ls.setItem("parlanto:main-tour-done", "1");
          if (ls.getItem("parlanto:client-telemetry-prompted-v1") === null)
            ls.setItem("parlanto:client-telemetry-prompted-v1", "1");
        }
      }
    } catch {}
  }

  // The scripted self-updater. What was installed survives a reload, as the
  // installed files survive a restart.
  const UPDATER_KEY = "__fake-shell:updater";
  let updaterScript = Object.assign({ offer: null }, config.updater || {});
  const updateHandles = new Map();
  let nextRid = 1;
  function updaterState() {
    try {
      const raw = window.localStorage.getItem(UPDATER_KEY);
      if (raw) return JSON.parse(raw);
    } catch {}
    return { installedVersion: null, restarts: 0 };
  }
  function writeUpdaterState(state) {
    try {
      window.localStorage.setItem(UPDATER_KEY, JSON.stringify(state));
    } catch {}
  }
  const runningVersion = () => updaterState().installedVersion || config.version;
  const versionParts = (v) =>
    String(v)
      .split(/[.-]/)
      .map((n) => Number(n) || 0);
  function newer(a, b) {
    const x = versionParts(a);
    const y = versionParts(b);
    for (let i = 0; i < Math.max(x.length, y.length); i++)
      if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) > (y[i] || 0);
    return false;
  }
  const pause = (ms) => new Promise((r) => setTimeout(r, ms || 0));
  // Held steps wait for the test, so a state lasts until the test has seen it.
  let releasedSteps = 0;
  const heldSteps = [];
  function updaterStep(u) {
    if (!u.held) return pause(u.chunkDelayMs);
    if (releasedSteps > 0) {
      releasedSteps--;
      return Promise.resolve();
    }
    return new Promise((r) => heldSteps.push(r));
  }
  function releaseUpdater(n = 1) {
    for (let i = 0; i < n; i++) {
      const next = heldSteps.shift();
      if (next) next();
      else releasedSteps++;
    }
  }
  async function updater(cmd, args) {
    const u = updaterScript;
    switch (cmd) {
      case "plugin:updater|check": {
        if (u.checkError) fail(u.checkError);
        const offer = u.offer;
        if (!offer || !newer(offer.version, runningVersion())) return null;
        const rid = nextRid++;
        updateHandles.clear();
        const rawJson = {
          version: offer.version,
          notes: offer.notes ?? "",
          pub_date: offer.date ?? "2026-12-01T00:00:00Z",
          platforms: { "linux-x86_64": { url: "https://updates.parlanto.test/p.zip", signature: "c2ln" } },
        };
        if ("urgency" in offer) rawJson.urgency = offer.urgency;
        updateHandles.set(rid, { version: offer.version, downloaded: false });
        return {
          rid,
          version: offer.version,
          currentVersion: runningVersion(),
          date: rawJson.pub_date,
          body: offer.notes ?? "",
          rawJson,
        };
      }
      case "plugin:updater|download": {
        const h = updateHandles.get(args.rid);
        if (!h) fail("the update handle is not known");
        const send = (event, data) =>
          publish("updater://download", { id: args.onEvent, event, data }, label, undefined);
        const length = "contentLength" in u ? u.contentLength : 1000;
        send("Started", { contentLength: length });
        for (const n of u.chunks || [250, 250, 250, 250]) {
          await updaterStep(u);
          send("Progress", { chunkLength: n });
        }
        if (u.downloadError) fail(u.downloadError);
        send("Finished", {});
        h.downloaded = true;
        return null;
      }
      case "plugin:updater|install": {
        const h = updateHandles.get(args.rid);
        if (!h || !h.downloaded) fail("the update has not been downloaded");
        if (u.installError) fail(u.installError);
        writeUpdaterState(Object.assign(updaterState(), { installedVersion: h.version }));
        return null;
      }
      case "plugin:process|restart": {
        if (u.held) await updaterStep(u);
        if (u.restartError) fail(u.restartError);
        const state = updaterState();
        state.restarts = (state.restarts || 0) + 1;
        writeUpdaterState(state);
        if (u.reloadOnRestart) setTimeout(() => window.location.reload(), 50);
        return null;
      }
    }
    return null;
  }

  function builtIn(cmd, args) {
    switch (cmd) {
      case "plugin:event|listen":
        return { handled: true, value: nextListener++ };
      case "plugin:event|unlisten":
        return { handled: true, value: null };
      case "plugin:event|emit":
        publish(args.event, args.payload, null, label);
        return { handled: true, value: null };
      case "plugin:event|emit_to": {
        const to = args.target && args.target.label;
        if (!readRegistry()[to]) fail(`window \`${to}\` not found`);
        publish(args.event, args.payload, to, label);
        return { handled: true, value: null };
      }
      case "plugin:webview|create_webview_window": {
        const options = args.options || {};
        const reg = readRegistry();
        if (!options.label) fail("invalid args `options` for command `create_webview_window`: missing field `label`");
        if (reg[options.label]) fail(`a window with label \`${options.label}\` already exists`);
        if (config.createWindowFails) fail(config.createWindowFails === true ? "" : String(config.createWindowFails));
        reg[options.label] = {
          title: options.title ?? "",
          visible: options.visible !== false,
          minimized: false,
          focused: false,
          fullscreen: false,
          simpleFullscreen: false,
          alwaysOnTop: !!options.alwaysOnTop,
          width: options.width ?? 800,
          height: options.height ?? 600,
          x: 100,
          y: 100,
          created: true,
        };
        writeRegistry(reg);
        return { handled: true, value: null, delayMs: config.createDelayMs };
      }
      case "plugin:opener|open_url": {
        if (!/^(mailto:|tel:|http:\/\/|https:\/\/)/i.test(String(args.url)))
          fail(`Not allowed to open url ${args.url}`);
        return { handled: true, value: null };
      }
      case "plugin:app|version":
        return { handled: true, value: runningVersion() };
      case "get_deployment_config":
        return { handled: true, value: clone(config.deploymentConfig) };
      case "get_system_locale":
        return { handled: true, value: config.systemLocale };
      case "check_consent":
        return { handled: true, value: consentGiven() };
      case "give_consent":
        try {
          window.localStorage.setItem(CONSENT_KEY, "1");
        } catch {}
        return { handled: true, value: null };
      case "get_desktop_installation_id_hash":
        return { handled: true, value: config.installationIdHash };
      case "read_desktop_auth_secret": {
        const name = secretName(args);
        if (secretMode !== "available") return { handled: true, value: null };
        const value = readSecrets()[name];
        return { handled: true, value: typeof value === "string" ? value : null };
      }
      case "store_desktop_auth_secret": {
        const name = secretName(args);
        if (secretMode === "unavailable") fail("desktop-secure-storage-unavailable");
        const secrets = readSecrets();
        secrets[name] = String(args.value);
        writeSecrets(secrets);
        return { handled: true, value: null };
      }
      case "delete_desktop_auth_secret": {
        const name = secretName(args);
        const secrets = readSecrets();
        delete secrets[name];
        writeSecrets(secrets);
        return { handled: true, value: null };
      }
    }
    if (cmd.startsWith("plugin:window|"))
      return { handled: true, value: windowOp(cmd.slice("plugin:window|".length), args) };
    return { handled: false };
  }

  async function invoke(cmd, args) {
    const call = { cmd: String(cmd), args: clone(args ?? {}), window: label, at: Date.now() };
    calls.push(call);
    try {
      if (!known.has(call.cmd)) fail(`Command ${call.cmd} not found`);
      if (!(grants[call.cmd] || []).includes(label)) fail(`Command ${call.cmd} not allowed by ACL`);
      const planned = nextAnswer(call.cmd);
      if (planned && planned.delayMs) await new Promise((r) => setTimeout(r, planned.delayMs));
      let value;
      if (planned && "error" in planned) {
        // eslint-disable-next-line no-unused-vars
        const { error, delayMs, ...keys } = planned;
        if (Object.keys(keys).length > 0) {
          const coded = Object.assign(new Error(String(error)), keys);
          coded.name = "CommandError";
          throw coded;
        }
        fail(error);
      } else if (planned && "value" in planned) value = clone(planned.value);
      else if (call.cmd.startsWith("plugin:updater|") || call.cmd === "plugin:process|restart")
        value = await updater(call.cmd, args ?? {});
      else {
        const out = builtIn(call.cmd, args ?? {});
        if (out.delayMs) await new Promise((r) => setTimeout(r, out.delayMs));
        value = out.handled ? out.value : null;
      }
      call.result = value ?? null;
      return value ?? null;
    } catch (error) {
      call.error = typeof error === "string" ? error : String(error && error.message ? error.message : error);
      if (error && typeof error === "object" && error.name === "CommandError") {
        if (typeof error.code === "string") call.code = error.code;
        throw error;
      }
      throw call.error;
    }
  }

  function targetOf(options) {
    const t = options && options.target;
    if (t === undefined || t === null) return { kind: "Any" };
    if (typeof t === "string") return { kind: "AnyLabel", label: t };
    return t.kind === "AnyLabel" ? { kind: "AnyLabel", label: t.label } : { kind: "Any" };
  }
  async function listen(event, fn, options) {
    const target = targetOf(options);
    const id = await invoke("plugin:event|listen", { event, target, handler: nextHandler++ });
    listeners.set(id, { event, target, fn });
    return async () => {
      if (!listeners.delete(id)) return;
      await invoke("plugin:event|unlisten", { event, eventId: id });
    };
  }
  const host = {
    label,
    invoke,
    listen,
    async once(event, fn, options) {
      let off = null;
      off = await listen(
        event,
        (e) => {
          if (off) off();
          fn(e);
        },
        options,
      );
      return off;
    },
    emit: (event, payload) => invoke("plugin:event|emit", { event, payload }),
    emitTo: (to, event, payload) =>
      invoke("plugin:event|emit_to", { target: { kind: "AnyLabel", label: to }, event, payload }),
  };
  Object.defineProperty(window, "__PARLANTO__", { value: Object.freeze(host), configurable: false, writable: false });
  window.__FAKE_SHELL__ = {
    label,
    calls,
    script(cmd, planned) {
      if (planned === undefined) delete scripted[cmd];
      else scripted[cmd] = planned;
    },
    emit(event, payload, to) {
      publish(event, payload, to ?? null, undefined);
    },
    setFocused(focused) {
      publish(focused ? "window://focus" : "window://blur", null, label);
    },
    requestClose() {
      publish("window://close-requested", null, label);
    },
    windows: readRegistry,
    secrets: readSecrets,
    /** Stops hearing other pages' events (a replaced shell in the unit tests). */
    detach() {
      if (channel) channel.close();
      listeners.clear();
    },
    setSecretStore(mode) {
      secretMode = mode;
    },
    setUpdater(script) {
      updaterScript = Object.assign({ offer: null }, script || {});
    },
    updaterState,
    releaseUpdater,
    listenerCount(event) {
      let n = 0;
      for (const l of listeners.values()) if (!event || l.event === event) n++;
      return n;
    },
  };
}

/**
 * The init script for one page.
 * options: label, answers, deploymentConfig, systemLocale, windows, resetWindows,
 * createWindowFails, createDelayMs, scaleFactor, version, installationIdHash,
 * secretStore, secrets, updater, consent (default true), onboarded (default true),
 * monitor ({ width, height, workTop, workHeight } in logical pixels, or null).
 */
export function fakeShellInitScript(options = {}) {
  const { grants, known } = buildGrants();
  const config = {
    label: options.label ?? "main",
    grants,
    known,
    answers: options.answers ?? {},
    deploymentConfig: options.deploymentConfig === undefined ? DEFAULT_DEPLOYMENT_CONFIG : options.deploymentConfig,
    systemLocale: options.systemLocale ?? "en-US",
    windows: options.windows ?? DEFAULT_WINDOWS,
    resetWindows: options.resetWindows ?? false,
    createWindowFails: options.createWindowFails ?? false,
    createDelayMs: options.createDelayMs ?? 0,
    scaleFactor: options.scaleFactor ?? 2,
    version: options.version ?? "1.0.1",
    installationIdHash: options.installationIdHash ?? "5f1c".repeat(16),
    secretStore: options.secretStore ?? "available",
    secrets: options.secrets ?? {},
    updater: options.updater ?? null,
    consent: options.consent ?? true,
    onboarded: options.onboarded ?? true,
    monitor:
      options.monitor === undefined ? { width: 1440, height: 900, workTop: 25, workHeight: 875 } : options.monitor,
  };
  return `(${installFakeShell.toString()})(${JSON.stringify(config)});`;
}
