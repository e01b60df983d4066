// Builds the audio modules into a page of their own and serves it on 127.0.0.1, for the browser tests and the
// bench that drive the engine in Chromium without the rest of the page.

import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const frontend = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

export async function serveAudioPage() {
  const out = mkdtempSync(path.join(tmpdir(), "orvek-audio-page-"));
  const built = spawnSync(
    process.execPath,
    [path.join(frontend, "node_modules/vite/bin/vite.js"), "build", "--config", path.join(frontend, "vite.config.ts"), "--outDir", out, "--emptyOutDir", path.join(frontend, "e2e/audio-page")],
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
      // Isolated, so that the page's clock is fine enough to time single blocks.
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
