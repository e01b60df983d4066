import { describe, expect, it } from "vitest";
import { configErrorText, errorList, errorText, prefixedErrorText, SAVE_FAILED_PREFIX, unavailable } from "./errors";

describe("errorText", () => {
  const cases: [string, unknown, string][] = [
    ["null", null, "理由不明"],
    ["undefined", undefined, "理由不明"],
    ["the empty text", "", "理由不明"],
    ["a message text", "無線機が見つからない", "無線機が見つからない"],
    ["an empty list", [], "理由不明"],
    ["one coded error without message", [{ code: "x", channel: "c1" }], "x: c1"],
    ["a coded error with an empty channel", [{ code: "x", channel: "" }], "x"],
    [
      "two coded errors",
      [
        { code: "a", message: "一つ目" },
        { code: "b", message: "二つ目" },
      ],
      "一つ目 / 二つ目",
    ],
    ["preset errors", [{ channel: 2, message: "周波数が範囲外" }], "周波数が範囲外"],
    ["an import conflict", { code: "exists", id: "p1" }, "理由不明"],
    ["an invalid import", { code: "invalid", message: "読めない" }, "読めない"],
    ["an Error", new Error("サーバーに接続できません"), "サーバーに接続できません"],
    ["an object with an empty message", { message: "" }, "理由不明"],
    ["a number", 42, "42"],
    ["false", false, "false"],
  ];
  it.each(cases)("of %s", (_name, failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe("errorList and configErrorText", () => {
  it("keeps a list and wraps anything else as unknown", () => {
    const list = [{ code: "a" }];
    expect(errorList(list)).toBe(list);
    expect(errorList(new Error("m"))).toEqual([{ code: "unknown", message: "m" }]);
    expect(errorList("t")).toEqual([{ code: "unknown", message: "t" }]);
  });
  it("prefers the message over the code", () => {
    expect(configErrorText({ code: "c", channel: "x", message: "m" })).toBe("m");
    expect(configErrorText({ code: "c" })).toBe("c");
  });
  it("rejects unavailable operations with the fixed text", async () => {
    await expect(unavailable()).rejects.toThrow("この画面では使えません");
  });
});

describe("prefixedErrorText", () => {
  const cases: [string, unknown, string][] = [
    ["a plain failure", new Error("書けません"), "設定の保存に失敗: 書けません"],
    ["the program's save error, prefixed already", [{ code: "save", message: "設定の保存に失敗: 一時ファイルを作れません" }], "設定の保存に失敗: 一時ファイルを作れません"],
    ["an empty failure", null, "設定の保存に失敗: 理由不明"],
  ];
  it.each(cases)("of %s", (_name, failure, text) => {
    expect(prefixedErrorText(SAVE_FAILED_PREFIX, failure)).toBe(text);
  });
});
