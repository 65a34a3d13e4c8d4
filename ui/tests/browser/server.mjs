// Serves ui/dist the way the desktop shell serves its asset table: the lookup
// order path, path.html, path/index.html, index.html, and the content-security
// policy on every HTML response with a fresh script nonce.
import { createServer } from "node:http";
import { randomBytes } from "node:crypto";
import { readFile, stat } from "node:fs/promises";
import { extname, join, normalize, sep } from "node:path";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".json": "application/json",
  ".woff2": "font/woff2",
};

export const SERVICE_ORIGIN = "https://api.parlanto.test";
export const IDENTITY_ORIGIN = "https://id.parlanto.test";

export function contentSecurityPolicy(nonce, extraConnect = []) {
  return [
    "default-src 'self'",
    `script-src 'self' 'nonce-${nonce}'`,
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: blob:",
    "media-src 'self' data: blob:",
    "font-src 'self' data:",
    `connect-src 'self' ipc: http://ipc.localhost ${[SERVICE_ORIGIN, IDENTITY_ORIGIN, ...extraConnect].join(" ")}`,
    "object-src 'none'",
    "frame-src 'none'",
    "frame-ancestors 'none'",
    "form-action 'none'",
    "base-uri 'self'",
  ].join("; ");
}

async function isFile(path) {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

/** Starts the server on 127.0.0.1 with a free port. Extra routes may add test pages. */
export async function serveDist(distDir, extraRoutes = {}) {
  const root = normalize(distDir);
  // Origins a test adds to connect-src, e.g. a service stand-in on loopback.
  const extraConnect = [];
  const csp = (nonce) => contentSecurityPolicy(nonce, extraConnect);
  const server = createServer(async (req, res) => {
    try {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      let path = decodeURIComponent(url.pathname).replace(/^\/+/, "");
      if (extraRoutes["/" + path]) {
        const route = extraRoutes["/" + path];
        res.writeHead(200, {
          "content-type": route.type,
          "content-security-policy": csp(randomBytes(16).toString("base64")),
        });
        res.end(route.body);
        return;
      }
      const candidates = path === "" ? ["index.html"] : [path, `${path}.html`, `${path}/index.html`, "index.html"];
      let file = null;
      for (const c of candidates) {
        const full = normalize(join(root, c));
        if (full !== root && !full.startsWith(root + sep)) continue;
        if (await isFile(full)) {
          file = full;
          break;
        }
      }
      if (!file) {
        res.writeHead(404).end();
        return;
      }
      const type = TYPES[extname(file)] ?? "application/octet-stream";
      const headers = { "content-type": type, "cache-control": "no-store" };
      if (type.startsWith("text/html")) headers["content-security-policy"] = csp(randomBytes(16).toString("base64"));
      res.writeHead(200, headers);
      res.end(await readFile(file));
    } catch (error) {
      res.writeHead(500).end(String(error));
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    allowConnect: (origin) => extraConnect.includes(origin) || extraConnect.push(origin),
    close: () => new Promise((r) => server.close(r)),
  };
}
