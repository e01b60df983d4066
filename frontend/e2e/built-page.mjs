// Builds a page of its own from a folder of the front end (an index.html and its modules) and serves it on
// 127.0.0.1, for the browser tests and benches that drive part of the page in Chromium without the rest.

import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

// `folder` relative to frontend/. The page is cross-origin isolated, so that its clock is fine enough to time
// single steps. Each build writes to a folder of its own, so builds of parallel test files need not take
// vite's one-build-per-project lock (which would refuse the second one).
export async function serveBuiltPage(folder) {
  const out = mkdtempSync(path.join(tmpdir(), "orvek-page-"));
  const built = spawnSync(
    process.execPath,
    [path.join(frontend, "node_modules/vite/bin/vite.js"), "build", path.join(frontend, folder), "--config", path.join(frontend, "vite.config.ts"), "--outDir", out, "--emptyOutDir", "--bypass-lock"],
    { cwd: frontend, encoding: "utf8" },
  );
  if (built.status !== 0) throw new Error(`vite build: ${built.stderr}${built.stdout}`);
  const mime = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };
  const server = http.createServer((req, res) => {
    const rel = req.url.split("?")[0].replace(/^\/+/, "") || "index.html";
    const file = path.join(out, rel);
    if (!file.startsWith(out)) return res.writeHead(404).end();
    try {
      const body = readFileSync(file);
      res
        .writeHead(200, {
          "Content-Type": mime[path.extname(file)] ?? "application/octet-stream",
          "Cross-Origin-Opener-Policy": "same-origin",
          "Cross-Origin-Embedder-Policy": "require-corp",
        })
        .end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    close: () =>
      new Promise((r) => {
        server.closeAllConnections();
        server.close(() => {
          rmSync(out, { recursive: true, force: true });
          r();
        });
      }),
  };
}

export const serveAudioPage = () => serveBuiltPage("e2e/audio-page");
