import { describe, expect, it } from "vitest";
import { fieldVocabulary, fieldWords, valueWord } from "./vocabulary";

// Every key with its label, one a line, in the table's order.
const labelled = `
class_code 系統クラス
class_label 系統名
class_fleet 所属・車種(推定)
formation 編成番号
car_kind 先頭車の記号
car_series 先頭車の形式
car_number 先頭車の車両番号
car_name 先頭車
unit ユニット
partner_class 連結相手の系統クラス
train_no 列車番号
prefix_code 頭冠記号コード(生値)
train_digits 列車番号(BCD)
letter_code 末尾記号コード
car_type 先頭車形式コード
car_type_name 先頭車形式
cars 両数
load12 乗客荷重
load_percent 乗車率(%)
load_aux8 グリーン車の荷重
green_class グリーン車の混雑階級
series_code8 車種コード
radio_number 無線機番号
zone ゾーン
zone_code ゾーンコード
network 網
system_bits 系統ビット
dest_zone 宛先のゾーン
versions 版数
w22 w[22..23]
station 駅
last_station 直前駅
next_station 次駅
ahead_station 5駅先
position_counter 位置カウンタ(m)
kilopost_from_tokyo_km 東京起点キロ程(km)
active_radio 現用無線機(推定)
vehicle_info 車両情報あり
number_prefix 頭冠記号コード
b_position_counter B枠の位置カウンタ(m)
b_last_station B枠の直前駅
verified 検証
head_verified 頭部検証済み
unknown_after_train 列番後の未検証値
load_percent_approx 旧乗車率換算(棄却)
analog16 旧analog16(チェックサム)
distance_from_last_station_m 直前駅からの距離(m)
cab_state 運転状態
number_phase 列番の状態
cab 運転台
role 運転台
registered_at 登録日時
flag 新規登録フラグ
number_state 番号設定
slot スロット
address 宛先
channel 音声チャネル番号
frequency_hz 周波数
status 状態コード
busy 使用中
call_serial 呼の通番
result 結果
step 手順の段
connects 接続
serial 通番
record_kind 転送種別
data_kind 記録種別
stamp 日時
to_all 全列車宛て
category 区分
title 件名
from_station 発駅
to_station 着駅
issuer 発行者
issued_at 発行日時
text 本文
notice_number 通告番号
formation_by_key 編成(キーから)
outer_erasures 外符号の修復数
phase_map 相の写像
checksum_ok チェックサム一致
checksum チェックサム
layout レイアウト
message_id メッセージID
refers_to_message_id 参照先の本文ID
refers_to 参照先の本文
words_seen 受信した語
words_total 語数
missing 欠けた語
words 語ごとの読み
body_text 本文
reception 受信状態
complete 全語受信
unverified_words 未検証の語
parts_total 総パート数
parts_seen 受信パート
missing_parts 欠落パート
part_details パートごとの受信状態
groups_total 総群数
missing_groups 欠落群
descriptor 識別欄（未特定）
channel_code チャネルの生値
datetime 日時
counter 通番
trailer 末尾バイト
words_received 受信語数
body_offset 本文の開始位置
length 長さ
day 日
target_mode 宛先種別
type SDU型
part パート番号
dispatch_notice 指令の通告あり
ahead_track 5駅先の線別
b_last_track 直前駅の線別
message_length メッセージ長
app_id アプリ番号
serial_high 報告通番(上位)
id14 移動局ID(14bit)
record_key 記録キー
group グループ
number 番号
poll_byte ポーリング反響
data_time 報告日時
rx_minus_data_seconds 受信−報告時刻(秒)
link_fec リンク層FEC
verified_fields FEC検証済み欄
corrected_symbols 訂正シンボル数
ids 有効な運行情報ID
count 件数
parts パート数
encoding 符号化
fields 欄
header 見出し
body_hex 本文(hex)
notice_id 運行情報ID
id2 初報ID
lines 線区別の遅延サマリ
data_hex データ(hex)
max_delay_min 最大遅延(分)
delayed 遅延本数
on_line 在線本数
delay_classes 遅延の階級別本数
records_ok レコード整合
prefix_hex 書庫の前(hex)
line_codes 配信先の線区コード
lha 圧縮(LHA)
known 受信済みの本文
sdu SDU(16進)
word 語(16進)
raw_hex 枠(16進)
payload_hex 枠の中身(16進)
midamble 同期語の一致率
car_kind_code 先頭車の記号コード
reason 読めなかった理由
`
  .trim()
  .split("\n")
  .map((line) => {
    const at = line.indexOf(" ");
    return [line.slice(0, at), line.slice(at + 1)] as const;
  });

// The help texts that must stand exactly as written.
const exactHelp: Record<string, string> = {
  class_code: "車上装置に設定された路線・車両の区分(BCD4桁)。列車種別ではなく回送でも変わらない。地上は系統クラス+編成番号の組で列車を呼ぶ。",
  class_label: "対応表（<接頭辞>-classes.csv）で引いた名前(暫定)。",
  formation: "その系統クラスの中で編成を区別する2桁の番号(BCD)。車両に付いた番号で、日々の運用で変わる列車番号とは別物。",
  train_no: "数字部と末尾記号コードから組み立てた列車番号。頭冠記号のある列車は頭に付ける(工9476D、回4327M、荷9040M など)。上りB枠では、頭冠記号はリンク層FECで確かめた欄(verified_fields)の列番にだけ付け、トップレベルの列番は数字と末尾記号だけ(生のコードは prefix_code)。",
  prefix_code: "上りB枠の列番欄の先頭オクテット。00h・FFh・頭冠記号の表(03h=回 など)のどれでもないB枠は受け付けない(FECで確かめたB枠では00hと03hだけを観測)。",
  letter_code: "列車番号の末尾記号(01h=A〜1Ah=Z、1Bh=甲、1Ch=乙、1Dh=丙、1Eh=デ、1Fh=KR、20h=SR、21h=HB、22h=CK、23h=入)。00h=スペース、FFh=無表示。",
  load_percent: "在線APIの乗車率と同じ式 floor(荷重÷k)。kは車種と両数で決まる(E231の10両=8.88、E235の15両=11.208、11両=7.8225)。表に無い車種はnull。",
  green_class: "在線APIの階級と同じ式 1+[荷重≥77]+[荷重≥104]。",
  radio_number: "車上無線機の13bit番号(ゾーン3bitと組)。",
  slot: "640msのスーパーフレームを16枠に分けた何番目か(0〜15)で運ばれたか。ポーリングはslot10、音声ch使用状況はslot3/11、呼設定はslot5。",
  address: "語の宛先欄(2バイト)。SDUの宛先ではなく、連続する2スロットの「窓」の持ち主の無線機語。窓は(14,15)(0,1)(2,4)(5,6)(7,8)の5対だけ。ポーリングでは常に0000。",
  channel: "n番 = 352.53125MHz + n×6.25kHz。",
  status: "波ごとの状態値。音声波は00/05/10/0d、共用波は00/01を観測。0dや共用波01の厳密な業務上の意味は未確定。",
  result: "呼設定の結果2バイト([結果][段])。0200=呼の成立(数秒後に同じ列番の呼が始まる)、ff01→ff02=呼にならない2段の手順(出区時の通話試験と推定)、4d00=未決。",
  record_kind: "記録転送の種別。0x51=日時が過去(編成宛ては上りの記録への受領応答と推定)、0x52/0x5e/0x58=日時が約2分先(0x5eは記録の送信要求)。",
  cab_state: "3バイト。第1バイト: bit6=先頭運転台/bit7=後部運転台、bit5=編成の現用無線機(active_radio、推定)、bit4=車両情報あり(vehicle_info)。第2バイト: bit7=指令の通告を受けている(dispatch_notice)、下位=列番の状態(number_phase)。第3バイト: bit7=列番設定済み、下位6bit=列車番号の頭冠記号のコード(number_prefix)。",
  number_phase: "運転状態の第2バイトの下位。01=新規設定(新しく設定した列番)、02=再設定(同じ列番が未設定を経て有効に戻った。途中駅での入れ直し)、03=未設定、04=出区前・入区時(推定)。",
  layout: "通告SDUのレイアウト(0x10/0x12=本文、0x1c=配信通知、0x17=確認、0x1a/0x1f=意味未特定の短い通知)。",
  body_text: "本文欄の受信バイトをつないで読んだもの。空白・改行を保持し、欠落は…、未検証の文字には下線を付ける。",
  reception: "本文の欠落・未検証の文字・検査値の一致状態。",
  complete: "必要なパートと語がそろっているか。文字の正しさは別に検査する。",
  words_total: "通告SDUの総語数(開始語の残り語数+1)。開始語を受けていなければ不明。",
  parts_total: "全群のパート数の合計。群が丸ごと欠けて総数を読めなければnull。",
  refers_to: "この復号器が受けた本文(完結した本文か、本文を含む断片)のうち参照先IDのもの。null=まだ受けていない。",
  checksum: "運行情報の本文で99 99の後の2バイト。平文(0x46)は本文の残り全バイトの和、圧縮本文(0xc6)は99 99までの和＋伸長後の平文の和(下位16bit)。上りC枠では頭部末尾の16bit(B頭部の35 01 01の後ろからC頭部15バイト目までの和)。",
  lha: "符号化0xc6の本文に入っているLHA -lh5- 書庫。original_size=伸長後/packed_size=圧縮後のバイト数、crc_ok=書庫のCRC-16一致、error=伸長できなかった理由。",
  link_fec: "隣接2枠のリンク層FECで検証できたか。",
  verified_fields: "リンク層FECで検証できた枠から読んだ欄。",
  sdu: "復号の元になったSDU全体。表に無い値や未解明のバイトを後から読み直すために載せる。",
  word: "リンク層の誤り訂正に通った28バイトの語。呼・呼設定の元の値と、読めなかった語に載る。",
  raw_hex: "デスクランブル前の336bit。生フレーム(frames.jsonl)のraw_hexと同じ値。上りは相の写像を掛ける前の受けたままの枠。",
  payload_hex: "PN9を除いたあとの336bit。生フレームのpayload_hexと同じ値。",
  midamble: "枠の同期語(midamble)が期待値と一致した割合(0〜1)。",
  reason: "broadcast_slot=報知スロット(12・13)の語で読み方が未解明、zone_info=スロット4で系統の諸元の形に合わない、channel_status=スロット3・11でチャンネル状態の形に合わない(網のバイトが20・25以外を含む)、call_setup=スロット5で呼設定の形に合わない(空きの語は出さない)、length=長さの欄がSDUの長さと合わない、type=共用波で型が0x21・0x22でない、format=型は合うが一覧にも本文にも読めない。",
};

describe("field vocabulary", () => {
  it("holds the 155 keys in order with their labels", () => {
    expect(labelled).toHaveLength(155);
    expect([...fieldVocabulary].map(([k, w]) => [k, w.label])).toEqual(labelled);
  });

  it("keeps the fixed help texts byte for byte", () => {
    expect(Object.keys(exactHelp)).toHaveLength(34);
    for (const [key, help] of Object.entries(exactHelp)) expect(fieldVocabulary.get(key)?.help, key).toBe(help);
  });

  it("explains every field in one or two sentences", () => {
    for (const [key, { help }] of fieldVocabulary) {
      expect(help.length, key).toBeGreaterThan(8);
      expect(help.endsWith("。"), key).toBe(true);
    }
  });

  it("labels an unknown key with itself and no help", () => {
    expect(fieldWords("crc_ok")).toEqual({ label: "crc_ok" });
    expect(fieldWords("toString")).toEqual({ label: "toString" });
    expect(fieldWords("cab")).toMatchObject({ label: "運転台" });
  });
});

describe("value words", () => {
  it.each([
    ["verified", "検証済み"],
    ["unverified", "未検証"],
    ["missing", "欠落"],
    ["partial", "部分受信"],
    ["checksum_mismatch", "チェックサム不一致"],
    ["checksum_failed", "チェックサム不一致"],
    ["leading_cab", "先頭運転台"],
    ["trailing_cab", "後部運転台"],
    ["numbered", "設定済み"],
    ["unnumbered", "未設定"],
    ["abc", "abc"],
    ["Missing", "Missing"],
    ["constructor", "constructor"],
  ])("%s reads %s", (v, want) => {
    expect(valueWord(v)).toBe(want);
  });
});
