declare module "virtual:orvek-notices" {
  const list: import("./OssLicensesDialog").NoticeList | null;
  export default list;
}
