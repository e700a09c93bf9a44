#!/usr/bin/env bash
# The commissioning record's page as a browser takes it: vordctl records a cabinet of one
# simulated module, and headless Chromium shows the page (a screenshot) and prints it (a PDF).
# Neither may be blank (the PDF's text, read back by pdftotext, holds the record, on A4 pages),
# and the page may reach nothing outside itself: its text names no
# http(s) address, src=, url(), @import, <link> or <script>, and Chromium's network log holds
# no request the page started (its initiator is the file page's opaque origin, "null"). That
# last check is first shown to see such a request, on a page made to fetch an image.
# Usage: record_page_test.sh VORDCTL VORD_MODULE_SIM
# Exit status 77 (skipped) when chromium is not installed.
set -u
vordctl=$1
simulator=$2
command -v chromium >/dev/null || { echo "SKIP: chromium is not installed"; exit 77; }
scratch=$(mktemp -d)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

coproc module { exec "$simulator" --tcp 0 --address 3; }
trap 'kill "$module_PID" 2>/dev/null; wait "$module_PID" 2>/dev/null; rm -rf "$scratch"' EXIT
port=
while read -r -t 10 line <&"${module[0]}"; do
  [[ $line == "tcp: "* ]] && port=${line##*:}
  [[ $line == ready ]] && break
done
[[ $line == ready && $port ]] || { echo "FAIL: the simulator did not start"; exit 1; }
connection=tcp:127.0.0.1:$port

"$vordctl" -c "$connection" -a 3 read -o "$scratch/golden.conf" ||
  { echo "FAIL: vordctl read"; exit 1; }
cat >"$scratch/cabinet.toml" <<TOML
name = "Browser check"
[buses.gateway]
connection = "$connection"
[[modules]]
tag = "X3.4"
bus = "gateway"
address = 3
configuration = "golden.conf"
outputs = [2, 1, 0, 0, 0, 0]
inputs = { AD0 = [1900, 2100] }
TOML
page=$scratch/record.html
"$vordctl" record "$scratch/cabinet.toml" -o "$page" --seconds 0.3 --by tester >/dev/null ||
  fail "vordctl record did not find the module ok"
[ -s "$page" ] || { echo "FAIL: no page written"; exit 1; }
grep -qiE 'https?:|src=|url\(|@import|<link|<script' "$page" &&
  fail "the page refers outside itself: $(grep -oiE '.{20}(https?:|src=|url\(|@import|<link|<script).{20}' "$page" | head -3)"

# Chromium's own services (updates, time, accounts) ask the network too, the page not being
# their initiator; the resolver rule keeps every one from getting out.
browse() { # OUTPUT-OPTION NET-LOG FILE
  timeout 120 chromium --headless --no-sandbox --disable-gpu --no-first-run \
    --host-resolver-rules="MAP * ~NOTFOUND" --user-data-dir="$scratch/profile" \
    --window-size=1000,1400 --log-net-log="$2" "$1" "file://$3" >"$scratch/chromium.log" 2>&1
}
page_requests() { grep -c '"initiator":"null"' "$1"; }

printf '<!DOCTYPE html><html><body><img src="http://example.invalid/x.png"></body></html>\n' \
  >"$scratch/fetching.html"
browse --screenshot="$scratch/fetching.png" "$scratch/fetching.log" "$scratch/fetching.html"
(($(page_requests "$scratch/fetching.log") > 0)) ||
  fail "the network log shows no request of a page that makes one: the check sees nothing"

browse --screenshot="$scratch/record.png" "$scratch/screen.log" "$page" ||
  fail "chromium --screenshot: $(tail -3 "$scratch/chromium.log")"
browse --print-to-pdf="$scratch/record.pdf" "$scratch/print.log" "$page" ||
  fail "chromium --print-to-pdf: $(tail -3 "$scratch/chromium.log")"
for log in "$scratch/screen.log" "$scratch/print.log"; do
  (($(page_requests "$log") == 0)) || fail "the page asked the network ($log)"
done

if [ -s "$scratch/record.png" ]; then
  colours=$(identify -format %k "$scratch/record.png")
  ((colours > 1)) || fail "the screenshot is blank: $colours colour"
else
  fail "no screenshot"
fi
if [ -s "$scratch/record.pdf" ]; then
  [[ $(head -c 5 "$scratch/record.pdf") == %PDF- ]] || fail "the print is no PDF"
  pages=$(grep -ac '/Type */Page\b' "$scratch/record.pdf")
  ((pages >= 1)) || fail "the PDF has no page"
  # The printed text holds the record, not an empty or an error page.
  pdftotext -layout "$scratch/record.pdf" "$scratch/record.txt" || fail "pdftotext cannot read the PDF"
  for text in 'Browser check' 'X3.4' 'tester' 'SHA-256'; do
    grep -qF "$text" "$scratch/record.txt" || fail "the PDF's text lacks '$text'"
  done
  # A4 pages, as the page asks for in print.
  size=$(pdfinfo "$scratch/record.pdf" | sed -n 's/^Page size: *//p')
  [[ $size == *"(A4)"* ]] || fail "the PDF's pages are $size, not A4"
else
  fail "no PDF"
fi

((failures == 0)) && echo "ok: the record's page shows and prints, reaching nothing outside"
((failures == 0))
