// Lint for the page: TypeScript's and React hooks' rules, and the boundary between features.

import path from "node:path";
import js from "@eslint/js";
import tseslint from "typescript-eslint";
import reactHooks from "eslint-plugin-react-hooks";

const srcDir = path.resolve(import.meta.dirname, "src");

// Where a file or import target stands: a feature ("features/<name>"), the app, a shared layer (components, lib,
// stores), or null elsewhere.
function placeOf(file) {
  const rel = path.relative(srcDir, file);
  if (rel.startsWith("..") || path.isAbsolute(rel)) return null;
  const [top, second, ...rest] = rel.split(path.sep);
  if (top === "features") return second !== undefined && rest.length > 0 ? `features/${second}` : null;
  if (top === "app" || top === "components" || top === "lib" || top === "stores") return top;
  return null;
}

const shared = new Set(["components", "lib", "stores"]);

// A feature stands apart: it may use components/, lib/, stores/ and testing/, never another feature nor the app;
// the shared layers use neither a feature nor the app. What two features share moves out of both; what puts features
// together is the app's.
const boundaries = {
  meta: {
    type: "problem",
    messages: {
      cross: "{{from}} imports from {{to}}; move what both use to components/, lib/ or stores/",
      upward: "{{from}} imports from {{to}}; the app puts the features together and the shared layers stand below both",
    },
    schema: [],
  },
  create(context) {
    const from = placeOf(context.filename);
    if (!from || from === "app") return {};
    const check = (node) => {
      const source = node.source?.value;
      if (typeof source !== "string" || !source.startsWith(".")) return;
      const to = placeOf(path.resolve(path.dirname(context.filename), source));
      if (!to || to === from) return;
      if (from.startsWith("features/") && to.startsWith("features/"))
        context.report({ node: node.source, messageId: "cross", data: { from, to } });
      else if (to === "app" || (shared.has(from) && !shared.has(to)))
        context.report({ node: node.source, messageId: "upward", data: { from, to } });
    };
    return {
      ImportDeclaration: check,
      ExportNamedDeclaration: check,
      ExportAllDeclaration: check,
      ImportExpression: check,
    };
  },
};

// An eslint-disable comment says why on its own line, after " -- ".
const disableNeedsReason = {
  meta: { type: "suggestion", messages: { bare: "say why after \" -- \" on this disable comment" }, schema: [] },
  create(context) {
    return {
      Program() {
        for (const c of context.sourceCode.getAllComments()) {
          const text = c.value.trim();
          if (!/^eslint-(disable|enable)/.test(text) || /^eslint-enable/.test(text)) continue;
          const reason = text.split(/\s--\s/)[1];
          if (!reason || reason.trim() === "") context.report({ loc: c.loc, messageId: "bare" });
        }
      },
    };
  },
};

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "e2e/", "bench/", "scripts/"] },
  {
    files: ["src/**/*.{ts,tsx}"],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    plugins: {
      "react-hooks": reactHooks,
      local: { rules: { boundaries, "disable-needs-reason": disableNeedsReason } },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
      "local/boundaries": "error",
      "local/disable-needs-reason": "error",
      // The page's Japanese texts use the ideographic space on purpose.
      "no-irregular-whitespace": ["error", { skipStrings: true, skipTemplates: true, skipJSXText: true }],
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
    },
  },
);
