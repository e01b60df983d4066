// What the trains and notices browser tests share: today's business day as the page reckons it, opening a
// panel from the menu (or showing its tab when open), and the panels' counts.

// The local date, the day before until the boundary hour.
export function today(now = new Date(), boundary = 3) {
  const d = new Date(now);
  if (d.getHours() < boundary) d.setDate(d.getDate() - 1);
  const p = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}

export async function showPanel(page, title) {
  // The dock first: a saved layout puts its tabs back a moment after the page loads, and a menu click on a
  // panel that is open closes it.
  await page.locator(".dv-tab", { hasText: "detail" }).first().waitFor();
  const tab = page.locator(".dv-tab", { hasText: title });
  if ((await tab.count()) === 0) {
    await page.getByRole("button", { name: "欄 ▾" }).click();
    await page.getByRole("menuitemcheckbox", { name: title, exact: true }).click();
  }
  await tab.first().click();
}

const count = (unit) => async (page) =>
  Number((await page.getByText(new RegExp(`^[\\d,]+ ${unit}$`)).textContent()).replace(/[^\d]/g, ""));
export const trainCount = count("列車");
export const noticeCount = count("件");
