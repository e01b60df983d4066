// One change of behaviour to the dock library's touch drag of a tab, applied after every install: a press arms
// the tab after 500 ms (or at once on "orvek-drag-arm"), a move over 8 px before that cancels the pending drag
// so that the tab strip can scroll instead, and an armed tab carries the class and sends the event
// "orvek-drag-armed" while touch moves on it do not scroll the page. The library as shipped arms after 250 ms
// and turns any earlier move over 8 px into a drag, so a swipe over the tabs drags one.

import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const MARK = "/* orvek: touch arming of tab drags */";
const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.join(here, "..", "node_modules", "dockview-core", "dist", "package");

const helpers = `${MARK}
const ORVEK_ARM_MS = 500;
function orvekArm(source) {
	if (source._armTimer !== void 0) clearTimeout(source._armTimer);
	source._armTimer = void 0;
	if (source._pendingPointerId === void 0 || source._orvekArmed) return;
	source._armed = true;
	source._orvekArmed = true;
	source.element.classList.add("orvek-drag-armed");
	source._orvekNoScroll = addDisposableListener(source.element, "touchmove", (e) => e.preventDefault(), { passive: false });
	source.element.dispatchEvent(new CustomEvent("orvek-drag-armed", { bubbles: true }));
}
function orvekListen(source) {
	source._orvekArmListener = addDisposableListener(source.element, "orvek-drag-arm", () => orvekArm(source));
}
function orvekDisarm(source) {
	var _a, _b;
	source._orvekArmed = false;
	source.element.classList.remove("orvek-drag-armed");
	(_a = source._orvekNoScroll) === null || _a === void 0 || _a.dispose();
	(_b = source._orvekArmListener) === null || _b === void 0 || _b.dispose();
	source._orvekNoScroll = void 0;
	source._orvekArmListener = void 0;
}
`;

const edits = [
  // helpers ahead of the class
  ["var PointerDragSource = class extends CompositeDisposable {", helpers + "var PointerDragSource = class extends CompositeDisposable {"],
  [
    `if (isTouch && initiationDelay > 0 && Number.isFinite(initiationDelay)) this._armTimer = setTimeout(() => {
			this._armTimer = void 0;
			this._armed = true;
		}, initiationDelay);`,
    `if (isTouch && initiationDelay > 0 && Number.isFinite(initiationDelay)) {
			this._armTimer = setTimeout(() => orvekArm(this), ORVEK_ARM_MS);
			orvekListen(this);
		}`,
  ],
  // before arming a move cancels: the strip scrolls
  ["if (distance > pressTolerance) this._beginDrag(moveEvent);", "if (distance > pressTolerance) this._cancelPending();"],
  // a sibling's long press does not take an armed tab away
  [
    `cancelPending() {
		this._cancelPending();
	}`,
    `cancelPending() {
		if (!this._orvekArmed) this._cancelPending();
	}`,
  ],
  [
    `this._startEvent = void 0;
	}
	_beginDrag(triggerEvent) {`,
    `this._startEvent = void 0;
		orvekDisarm(this);
	}
	_beginDrag(triggerEvent) {`,
  ],
];

for (const name of ["main.esm.mjs", "main.cjs.js"]) {
  const file = path.join(dist, name);
  if (!existsSync(file)) continue;
  let text = readFileSync(file, "utf8");
  if (text.includes(MARK)) continue;
  for (const [from, to] of edits) {
    const at = text.indexOf(from);
    if (at < 0 || text.indexOf(from, at + 1) >= 0) throw new Error(`patch-dockview: ${name}: the text to change is not there once: ${from.slice(0, 60)}`);
    text = text.replace(from, to);
  }
  writeFileSync(file, text);
  console.log(`patch-dockview: ${name} patched`);
}
