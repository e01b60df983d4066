export const inputClass = "rounded border border-neutral-700 bg-neutral-900 px-1.5 py-0.5 font-mono";
export const selectClass = "rounded border border-neutral-700 bg-neutral-900 px-1 py-0.5";
export const buttonClass = "rounded border border-neutral-600 px-2 py-0.5 hover:bg-neutral-800 disabled:opacity-50";
