// The open-source notices list, made at build time: the page's production packages (from the lock file, with
// their package.json and licence files) and the native libraries the program links (native-libraries.json,
// with the Debian copyright files of the packages that installed them).
//
//   node scripts/notices.mjs [out.json]     writes the list (or prints it)
//   noticesPlugin()                         the same list as the lazily loaded module "virtual:orvek-notices"

import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const frontendDir = path.resolve(here, "..");

// A Debian copyright file longer than this keeps only its "Files: *" paragraph and the licences named.
export const WHOLE_COPYRIGHT_LIMIT = 64 * 1024;

const licenceFile = /^(licen[cs]e|copying|notice)(\..*)?$/i;

function readJson(file) {
  return JSON.parse(readFileSync(file, "utf8"));
}

function urlOf(pkg) {
  const repo = typeof pkg.repository === "string" ? pkg.repository : pkg.repository?.url;
  const raw = pkg.homepage ?? repo ?? "";
  return String(raw)
    .replace(/^git\+/, "")
    .replace(/\.git$/, "")
    .replace(/^git:\/\//, "https://");
}

// Packages that only carry type declarations never reach the bundle.
function typesOnly(pkg) {
  return !pkg.main && !pkg.module && !pkg.exports && !pkg.browser && (pkg.types || pkg.typings);
}

// The production packages of the lock file that ship code, each with its licence files' texts.
export function npmEntries(dir = frontendDir) {
  const lock = readJson(path.join(dir, "package-lock.json"));
  const out = [];
  for (const [key, info] of Object.entries(lock.packages ?? {})) {
    if (key === "" || info.dev || info.devOptional) continue;
    const folder = path.join(dir, key);
    const manifest = path.join(folder, "package.json");
    if (!existsSync(manifest)) continue;
    const pkg = readJson(manifest);
    if (typesOnly(pkg)) continue;
    const files = readdirSync(folder)
      .filter((f) => licenceFile.test(f))
      .sort();
    out.push({
      kind: "npm",
      name: pkg.name ?? key.replace(/^.*node_modules\//, ""),
      version: pkg.version ?? info.version ?? "",
      license: typeof pkg.license === "string" ? pkg.license : (pkg.license?.type ?? info.license ?? ""),
      url: urlOf(pkg),
      texts: files.map((f) => readFileSync(path.join(folder, f), "utf8").trim()),
    });
  }
  return out;
}

function paragraphs(text) {
  return text.split(/\n[ \t]*\n/).map((p) => p.replace(/^\n+|\s+$/g, ""));
}

// A long Debian copyright file shortened to the notice of the whole package and the licences it names.
export function shortenCopyright(text, licences) {
  if (text.length <= WHOLE_COPYRIGHT_LIMIT) return text.trim();
  const paras = paragraphs(text);
  const wanted = new Set(licences.map((l) => l.toLowerCase()));
  const main = paras.find((p) => /^Files:\s*\*\s*$/m.test(p.split("\n")[0]));
  const standalone = paras.filter((p) => {
    const m = /^License:\s*(.+)$/.exec(p.split("\n")[0]);
    return m && wanted.has(m[1].trim().toLowerCase());
  });
  return [main, ...standalone].filter(Boolean).join("\n\n");
}

function debianVersion(pkg) {
  const r = spawnSync("dpkg-query", ["-W", "-f=${Version}", pkg], { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim() : "";
}

export function nativeEntries({
  list = readJson(path.join(here, "native-libraries.json")).libraries,
  docDir = "/usr/share/doc",
  version = debianVersion,
} = {}) {
  return list.map((lib) => {
    const file = path.join(docDir, lib.package, "copyright");
    const texts = existsSync(file) ? [shortenCopyright(readFileSync(file, "utf8"), lib.licenses ?? [])] : [];
    return {
      kind: lib.kind ?? "native",
      name: lib.name,
      version: version(lib.package),
      license: lib.license,
      url: lib.url ?? "",
      texts,
      ...(lib.note ? { note: lib.note } : {}),
      ...(lib.source_url ? { source_url: lib.source_url } : {}),
    };
  });
}

// One copy of each distinct text; entries point at theirs.
export function buildList(entries, target) {
  const texts = [];
  const index = new Map();
  const out = entries.map((e) => {
    const positions = e.texts
      .filter((t) => t !== "")
      .map((t) => {
        if (!index.has(t)) {
          index.set(t, texts.length);
          texts.push(t);
        }
        return index.get(t);
      });
    return { ...e, texts: positions };
  });
  out.sort((a, b) => a.kind.localeCompare(b.kind) || a.name.localeCompare(b.name, "en"));
  return { target, texts, entries: out };
}

export function buildTarget() {
  const arch = { x64: "x86_64", arm64: "aarch64", ia32: "i686" }[process.arch] ?? process.arch;
  return process.platform === "linux" ? `${arch}-linux-gnu` : `${arch}-${process.platform}`;
}

export function collectNotices(dir = frontendDir) {
  return buildList([...npmEntries(dir), ...nativeEntries()], buildTarget());
}

const VIRTUAL = "virtual:orvek-notices";
const RESOLVED = "\0" + VIRTUAL;

// A development server and the unit tests get no list: the dialog then says so.
export function noticesPlugin() {
  let build = false;
  return {
    name: "orvek-notices",
    configResolved(config) {
      build = config.command === "build";
    },
    resolveId(id) {
      return id === VIRTUAL ? RESOLVED : null;
    },
    load(id) {
      if (id !== RESOLVED) return null;
      return `export default ${build ? JSON.stringify(collectNotices()) : "null"};`;
    },
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const text = JSON.stringify(collectNotices(), null, 1);
  if (process.argv[2]) writeFileSync(process.argv[2], text);
  else process.stdout.write(text + "\n");
}
