// The build-time notices list: which packages it takes, how it shortens long copyright files, and that every
// native library the program links is in the hand-kept list.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { frontend, root } from "./harness.mjs";

const notices = await import(path.join(frontend, "scripts/notices.mjs"));

function tree(files) {
  const dir = mkdtempSync(path.join(tmpdir(), "orvek-notices-"));
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    writeFileSync(path.join(dir, rel), typeof text === "string" ? text : JSON.stringify(text));
  }
  return dir;
}

test("takes the production packages that ship code, with their licence files", () => {
  const dir = tree({
    "package-lock.json": {
      packages: {
        "": { name: "app" },
        "node_modules/lib-a": { version: "1.0.0" },
        "node_modules/lib-a/node_modules/lib-b": { version: "2.0.0" },
        "node_modules/tool": { version: "3.0.0", dev: true },
        "node_modules/@types/thing": { version: "4.0.0" },
      },
    },
    "node_modules/lib-a/package.json": { name: "lib-a", version: "1.0.0", license: "MIT", main: "index.js", repository: { url: "git+https://example.org/a.git" } },
    "node_modules/lib-a/LICENSE": "MIT A\n",
    "node_modules/lib-a/NOTICE.md": "notice A",
    "node_modules/lib-a/README.md": "not a licence",
    "node_modules/lib-a/node_modules/lib-b/package.json": { name: "lib-b", version: "2.0.0", license: { type: "ISC" }, exports: "./b.js", homepage: "https://b.example" },
    "node_modules/tool/package.json": { name: "tool", version: "3.0.0", main: "t.js" },
    "node_modules/@types/thing/package.json": { name: "@types/thing", version: "4.0.0", types: "index.d.ts" },
  });
  try {
    assert.deepEqual(notices.npmEntries(dir), [
      { kind: "npm", name: "lib-a", version: "1.0.0", license: "MIT", url: "https://example.org/a", texts: ["MIT A", "notice A"] },
      { kind: "npm", name: "lib-b", version: "2.0.0", license: "ISC", url: "https://b.example", texts: [] },
    ]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("keeps a short copyright file whole and a long one as its main notice and the licences named", () => {
  const short = "Files: *\nCopyright: me\nLicense: MIT\n";
  assert.equal(notices.shortenCopyright(short, []), short.trim());
  const filler = "Files: tests/*\nCopyright: others\nLicense: GPL-3\n\n".repeat(3000);
  const long = `Format: x\n\nFiles: *\nCopyright: 2003 Project\nLicense: BSL-1.0\n\n${filler}License: BSL-1.0\n Boost Software License text\n\nLicense: GPL-3\n GPL text\n`;
  assert.ok(long.length > notices.WHOLE_COPYRIGHT_LIMIT);
  assert.equal(notices.shortenCopyright(long, ["bsl-1.0"]), "Files: *\nCopyright: 2003 Project\nLicense: BSL-1.0\n\nLicense: BSL-1.0\n Boost Software License text");
});

test("stores each text once and points the entries at it", () => {
  const list = notices.buildList(
    [
      { kind: "npm", name: "b", version: "1", license: "MIT", url: "", texts: ["MIT text"] },
      { kind: "native", name: "a", version: "1", license: "MIT", url: "", texts: ["MIT text", "", "other"] },
    ],
    "t",
  );
  assert.deepEqual(list, {
    target: "t",
    texts: ["MIT text", "other"],
    entries: [
      { kind: "native", name: "a", version: "1", license: "MIT", url: "", texts: [0, 1] },
      { kind: "npm", name: "b", version: "1", license: "MIT", url: "", texts: [0] },
    ],
  });
});

// The program's link line in the build tree, each shared library traced to the Debian package that installed it.
function linkedPackages() {
  const ninja = path.join(process.env.ORVEK_BUILD_DIR ?? path.join(root, "build", "release"), "build.ninja");
  if (!existsSync(ninja)) return null;
  const line = readFileSync(ninja, "utf8")
    .split("\n")
    .find((l) => l.startsWith("build bin/orvek-receiver:"));
  if (!line) return null;
  const libs = [...new Set(line.split(/\s+/).filter((w) => w.startsWith("/") && /\.so(\.|$)/.test(w)))];
  return new Map(
    libs.map((lib) => {
      // A merged /usr: dpkg may know the file under /lib.
      const real = realpathSync(lib);
      for (const p of [real, real.replace(/^\/usr\/lib\//, "/lib/")]) {
        const r = spawnSync("dpkg", ["-S", p], { encoding: "utf8" });
        if (r.status === 0) return [lib, r.stdout.split(":")[0].trim()];
      }
      return [lib, null];
    }),
  );
}

test("names every shared library the program links, each with its copyright text and version", (t) => {
  const libraries = JSON.parse(readFileSync(path.join(frontend, "scripts/native-libraries.json"), "utf8")).libraries;
  const listed = new Set(libraries.flatMap((l) => [l.package, ...(l.also ?? [])]));
  const linked = linkedPackages();
  if (!linked) return t.skip("no configured build tree with the desktop program");
  assert.ok(linked.size > 5, "the link line was found");
  for (const [lib, pkg] of linked) {
    assert.ok(pkg, `${lib} belongs to a package`);
    assert.ok(listed.has(pkg), `${lib} (${pkg}) is in the notices list`);
  }
  const entries = notices.nativeEntries();
  for (const e of entries) {
    assert.equal(e.kind, "native");
    assert.ok(e.texts.length === 1 && e.texts[0].length > 100, `${e.name} has its copyright text`);
    assert.notEqual(e.version, "", `${e.name} has its installed version`);
  }
  assert.match(entries.find((e) => e.name === "Boost").texts[0], /Boost Software License - Version 1\.0/);
});
