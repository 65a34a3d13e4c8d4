// Child processes of the native-window tests: output kept line by line,
// waits for a line, and an end by pid (the child's own process group first,
// so what it started ends with it).
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { createServer } from "node:net";

const started = new Set();

export class Child {
  constructor(name, command, args, options = {}) {
    this.name = name;
    this.lines = [];
    this.arrivals = []; // when each line arrived: process.hrtime.bigint(), the monotonic clock in ns
    this.waiters = [];
    this.exit = null;
    this.proc = spawn(command, args, {
      env: options.env ?? process.env,
      cwd: options.cwd,
      stdio: [options.input === undefined && !options.interactive ? "ignore" : "pipe", "pipe", "pipe"],
      detached: true, // its own process group, ended as a whole
    });
    this.pid = this.proc.pid;
    started.add(this);
    if (options.input !== undefined) this.proc.stdin.end(options.input);
    const echo = options.echo ?? process.env.PARLANTO_NATIVE_ECHO === "1";
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      let partial = "";
      stream.setEncoding("utf8");
      stream.on("data", (chunk) => {
        partial += chunk;
        let nl;
        while ((nl = partial.indexOf("\n")) >= 0) {
          this.addLine(partial.slice(0, nl));
          partial = partial.slice(nl + 1);
        }
      });
      stream.on("end", () => {
        if (partial) this.addLine(partial);
        partial = "";
      });
    }
    this.exited = new Promise((resolve) => {
      this.proc.on("exit", (code, signal) => {
        this.exit = { code, signal };
        started.delete(this);
        for (const w of this.waiters.splice(0))
          w.reject(new Error(`${this.name} ended (${code ?? signal}) while waiting for ${w.what}`));
        resolve(this.exit);
      });
      this.proc.on("error", (error) => {
        this.exit = { code: null, signal: null, error };
        started.delete(this);
        for (const w of this.waiters.splice(0)) w.reject(error);
        resolve(this.exit);
      });
    });
    this.echo = echo;
  }

  /** Writes a line to the child's input (started with `interactive`). */
  write(line) {
    this.proc.stdin.write(`${line}\n`);
  }

  addLine(line) {
    this.lines.push(line);
    this.arrivals.push(process.hrtime.bigint());
    if (this.echo) console.log(`    [${this.name}] ${line}`);
    for (const w of [...this.waiters]) {
      if (w.match(line)) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        w.resolve(line);
      }
    }
  }

  /**
   * Waits for a line matching `pattern` (text contained, or a RegExp); lines
   * already seen count unless `from` (an index into lines) skips them.
   */
  waitForLine(pattern, timeoutMs = 30_000, from = 0) {
    const match = typeof pattern === "string" ? (l) => l.includes(pattern) : (l) => pattern.test(l);
    const seen = this.lines.slice(from).find(match);
    if (seen !== undefined) return Promise.resolve(seen);
    if (this.exit) return Promise.reject(new Error(`${this.name} already ended`));
    return new Promise((resolve, reject) => {
      const waiter = { match, resolve, reject, what: String(pattern) };
      this.waiters.push(waiter);
      setTimeout(() => {
        const i = this.waiters.indexOf(waiter);
        if (i < 0) return;
        this.waiters.splice(i, 1);
        reject(
          new Error(
            `${this.name}: no line matching ${pattern} within ${timeoutMs} ms; last lines:\n      ` +
              this.lines.slice(-15).join("\n      "),
          ),
        );
      }, timeoutMs);
    });
  }

  /** Ends the child by its pid: SIGTERM to its group, SIGKILL after `graceMs`. */
  async stop(graceMs = 5_000) {
    if (this.exit) return this.exit;
    signalGroup(this.pid, "SIGTERM");
    const timer = setTimeout(() => signalGroup(this.pid, "SIGKILL"), graceMs);
    await this.exited;
    clearTimeout(timer);
    // Whatever the child left in its group goes too.
    signalGroup(this.pid, "SIGKILL");
    return this.exit;
  }
}

function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    try {
      process.kill(pid, signal);
    } catch {
      // already gone
    }
  }
}

/** Ends every child still running (last resort on an abnormal exit). */
export async function stopAll() {
  await Promise.all([...started].map((c) => c.stop(2_000)));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Runs a command to its end; answers { code, stdout, stderr }. */
export async function runToEnd(command, args, options = {}) {
  const child = new Child(options.name ?? command, command, args, options);
  const exit = await child.exited;
  return { code: exit.code, lines: child.lines };
}

/** The processes named `comm` whose parent is `parentPid`; one that has exited but is not yet reaped counts as gone. */
export function childPids(parentPid, comm) {
  const out = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const [state, ppid] = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(ppid) === parentPid && name === comm && state !== "Z") out.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}
