#!/bin/sh
# Runs rpc-params on the cases of the parameter readers' edge list and compares what it prints and its exit code.
tool=$1
status=0
check() {  # METHOD BODY EXPECTED-EXIT EXPECTED-OUTPUT
  actual=$("$tool" "$1" "$2" 2>&1)
  code=$?
  if [ "$code" != "$3" ] || [ "$actual" != "$4" ]; then
    printf 'rpc-params %s %s\n  got (exit %s): %s\n  want (exit %s): %s\n' "$1" "$2" "$code" "$actual" "$3" "$4"
    status=1
  fi
}
check set_iq_recording '{"radioId":5,"on":0}' 1 '引数が合いません: invalid type: integer `0`, expected a boolean'
check set_iq_recording '{"radioId":"a","on":true}' 0 '{"radioId":"a","on":true}'
check apply_patch '{"gain":5}' 1 '引数が合いません: invalid type: integer `5`, expected internally tagged enum GainConfig'
check apply_patch '{"radioId":"a","gain":{"type":"airspy","lna":300,"bias_t":"x"}}' 1 \
  '引数が合いません: invalid type: string "x", expected a boolean'
check apply_patch '{"radioId":"a"}' 0 '{"radioId":"a","monitored":null,"gain":null,"gainAuto":null}'
check cu8_control '{"radioId":"a","command":{"type":"seek","samples":18446744073709551616}}' 1 \
  '引数が合いません: invalid type: floating point `1.8446744073709552e+19`, expected u64'
check cu8_control '{"radioId":"a","command":["resume",1]}' 1 \
  '引数が合いません: invalid length 1, expected 0 elements in sequence'
check cu8_control '{"radioId":"a","command":{"type":"speed","speed":0.5}}' 0 \
  '{"radioId":"a","command":{"type":"speed","speed":0.5}}'
check tuning_preview '{"req":["s",false,null,[],false,true,7]}' 1 \
  '引数が合いません: invalid length 7, expected fewer elements in array'
check tuning_preview '{"req":{"session":"s","reset":false,"pcm":[32767,-32768],"bypass":false,"last":true}}' 0 \
  '{"req":{"session":"s","reset":false,"channel":null,"pcm":[32767,-32768],"bypass":false,"last":true}}'
check check_path '{"path":"/data","kind":"DIR"}' 1 '引数が合いません: unknown variant `DIR`, expected `dir` or `cu8`'
check check_path '{"path":"/data","kind":{"cu8":null}}' 0 '{"path":"/data","kind":"cu8"}'
check restart_radio '{"radioid":"a"}' 1 '引数が合いません: missing field `radioId`'
check restart_radio '{"radioId":"a","extra":[1,2]}' 0 '{"radioId":"a"}'
check set_voice_tuning '{"params":{"speed":"Fast"}}' 1 \
  '引数が合いません: unknown variant `Fast`, expected one of `slow`, `normal`, `fast`'
check read_jsonl '{"name":"a","offset":1e20,"maxBytes":1}' 1 \
  '引数が合いません: invalid type: floating point `1e+20`, expected u64'
check soapy_caps '{"driver":"lime","serial":null,"args":{}}' 1 '引数が合いません: invalid type: null, expected a string'
check states '{}' 0 '{}'
check nope '{}' 1 '知らないコマンドです: nope'
check rtl_gains '[]' 1 '本文は JSON のオブジェクトにしてください'
check rtl_gains '{' 1 '本文を JSON として読めません: EOF while parsing an object at line 1 column 1'
"$tool" --help >/dev/null || { echo "--help failed"; status=1; }
"$tool" only-one-argument >/dev/null 2>&1; [ $? = 2 ] || { echo "usage error not exit 2"; status=1; }
exit $status
