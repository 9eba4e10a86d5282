#!/usr/bin/env bash
# The install and update benchmarks in one run, each beside its reference:
#   - install of a >= 2 GiB game (half stored random data, half Deflate text, 24 large files)
#     from loopback nginx: the launcher vs curl + openssl dgst -sha256 + unzip in sequence,
#     and the launcher once more with its flushes made no-ops (bench/no_flush.c; one run
#     each: bench/install_bench.sh gives medians);
#   - re-verification with unpacking (a complete download.partial): the launcher vs
#     openssl dgst -sha256 + unzip;
#   - extraction alone: the launcher's extract_archive vs unzip -q, and what larger buffers
#     and a second thread would change (measured beside it, not used by the launcher);
#   - five update scenarios: bytes fetched (nginx's log) vs the ideal (the compressed size of
#     what changed), for content-defined blocks and for fixed 4 MiB blocks;
#   - the release tool's packing time on a 600 MiB game, before (BASE_REV) and now.
#
#   bench/suite.sh            (VESK_BENCH_MIB: MiB per large file, default 86 -> 2 GiB game)
#
# Builds a release build folder of its own (VESK_BENCH_BUILD_DIR, default build-bench), the
# earlier release tool from git (VESK_BENCH_BASE_REV, default b96792b) and works in a scratch
# folder that is removed at the end (VESK_BENCH_WORK). Takes several minutes and about 16 GiB
# of disk. Not part of the test command.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. bench/nginx.sh

mib=${VESK_BENCH_MIB:-86}
port=${VESK_BENCH_PORT:-28443}
build=${VESK_BENCH_BUILD_DIR:-$root/build-bench}
base_rev=${VESK_BENCH_BASE_REV:-b96792b}
pki=$build/pki
work=${VESK_BENCH_WORK:-$build/suite-work}
MiB=1048576

for tool in /usr/bin/time curl openssl unzip gzip /usr/sbin/nginx cmake ninja git cc; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup)" >&2; exit 1; }
done

bash scripts/make-dev-pki "$pki"
configure() {  # source folder, build folder
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF \
    -DVESK_BUILD_SHELL=OFF \
    -DVESK_RELEASE_KEY="$(cat "$pki/release.pub")" \
    -DVESK_CA_BUNDLE="$pki/ca.pem" \
    -DVESK_DOWNLOAD_URL=https://127.0.0.1:$port \
    -DVESK_SITE_URL=https://127.0.0.1:$((port + 1)) >/dev/null
}
configure . "$build"
cmake --build "$build" -j "$(nproc)" --target orvel-vesk-cli orvel-vesk-publish vesk-bench-tool \
  >/dev/null
bin=$build/bin
tool=$bin/vesk-bench-tool
no_flush=$(bench_no_flush_library "$build")

bench_work_folder "$work"

# The release tool as it was before content-defined blocks, for the packing time.
base_src=$work/base-src
mkdir -p "$base_src"
git archive "$base_rev" | tar -x -C "$base_src"
configure "$base_src" "$build/base"
cmake --build "$build/base" -j "$(nproc)" --target orvel-vesk-publish >/dev/null

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
peak_mib() { awk '/Maximum resident set size/ { printf "%.1f", $NF / 1024 }' "$1"; }
random_file() {  # path bytes seed
  { openssl enc -aes-128-ctr -nosalt -pass pass:"vesk$3" -pbkdf2 </dev/zero 2>/dev/null || true; } \
    | head -c "$2" > "$1"
}
deflated() { gzip -6 -c | wc -c | awk '{ print $1 - 18 }'; }  # raw Deflate: no gzip frame

make_game() {  # folder MiB-per-file files-of-each-kind
  local dir=$1 size=$(( $2 * MiB )) count=$3
  mkdir -p "$dir/Tessarine/Binaries/Win64" "$dir/Tessarine/Content/Paks" "$dir/Tessarine/Config"
  printf '#!/bin/sh\nexit 0\n' > "$dir/OrvelVesk.exe"
  chmod 755 "$dir/OrvelVesk.exe"
  echo bridge > "$dir/Tessarine/Binaries/Win64/uebridge.exe"
  echo shipping > "$dir/Tessarine/Binaries/Win64/OrvelVesk-Win64-Shipping.exe"
  head -c 1000 /dev/urandom > "$dir/Tessarine/Content/Paks/Tessarine-Windows.ucas"
  "$tool" text 20000 99 > "$dir/Tessarine/Config/Default.ini"
  local pids=()
  for i in $(seq -w 1 "$count"); do
    random_file "$dir/Tessarine/Content/Paks/data$i.pak" "$size" "$i" & pids+=($!)
    "$tool" text "$size" "$i" > "$dir/Tessarine/Content/Paks/text$i.txt" & pids+=($!)
  done
  wait "${pids[@]}"  # not nginx
}

publish() {  # publish-binary game version out [options...]
  local publisher=$1 game=$2 version=$3 out=$4
  shift 4
  "$publisher" game --secret "$pki/release.key" --version "$version" --input "$game" \
    --output "$out" "$@"
}

# ---- nginx, logging the body bytes of every response
www=$work/www
nginx_dir=$work/nginx
mkdir -p "$www" "$nginx_dir/logs"
bench_nginx_start "$nginx_dir" "$port" "$www" "$pki" "$nginx_dir/logs/access.log"
log=$nginx_dir/logs/access.log
clear_log() { : > "$log"; kill -USR1 "$nginx_pid"; sleep 0.2; : > "$log"; }
archive_bytes() { awk -v a="/$1" '$1 == a { sum += $3 } END { print sum + 0 }' "$log"; }

launcher() {  # data-folder time-file [preload]: one synchronize --requested
  XDG_DATA_HOME=$1 LD_PRELOAD=${3:-} /usr/bin/time -v -o "$2" "$bin/orvel-vesk-cli" \
    synchronize --requested > "$2.out"
  tail -n 1 "$2.out" | grep -q '"error":null' \
    || { echo "the launcher failed:" >&2; tail -n 1 "$2.out" >&2; exit 1; }
}
game_folder_of() { echo "$1/game.orvelvesk.launcher/alpha/Orvel Vesk"; }

# ---- packing time: 600 MiB, before and now
pack_mib=${VESK_BENCH_PACK_MIB:-50}
echo "making a $(( pack_mib * 12 )) MiB game and a $(( mib * 24 )) MiB game ($(nproc) cores)" >&2
small=$work/game600
make_game "$small" "$pack_mib" 6
p0=$(now); publish "$build/base/bin/orvel-vesk-publish" "$small" 1 "$work/pack-old" >/dev/null; p1=$(now)
publish "$bin/orvel-vesk-publish" "$small" 1 "$work/pack-new" >/dev/null; p2=$(now)
pack_old=$(seconds "$p0" "$p1")
pack_new=$(seconds "$p1" "$p2")
rm -rf "$small" "$work/pack-old" "$work/pack-new"

# ---- the large game, content-defined (the default)
game=$work/game
make_game "$game" "$mib" 12
g0=$(now); publish "$bin/orvel-vesk-publish" "$game" 1 "$www" >/dev/null; g1=$(now)
pack_large=$(seconds "$g0" "$g1")
archive=$www/OrvelVesk-1.zip
size=$(stat -c %s "$archive")
unpacked=$(awk '{ if (match($0, /"unpacked":[0-9]+/)) print substr($0, RSTART + 11, RLENGTH - 11) }' \
  "$www/windows-x64.json")
blocks=$(grep -o '"size":' "$www/windows-x64.json" | wc -l)
blocks=$(( blocks - 1 ))

# Install: the launcher with and without its flushes, each on a settled disk, then the
# reference on the same file over the same TLS.
sync
l0=$(now); launcher "$work/data-install" "$work/install.time"; l1=$(now)
i1=$(seconds "$l0" "$l1")
rm -rf "$work/data-install"
sync
l0=$(now); launcher "$work/data-install" "$work/unflushed.time" "$no_flush"; l1=$(now)
i0=$(seconds "$l0" "$l1")
rm -rf "$work/data-install"
ref=$work/reference
mkdir -p "$ref/out"
r0=$(now)
curl -sS --fail --cacert "$pki/ca.pem" -o "$ref/a.zip" "https://127.0.0.1:$port/OrvelVesk-1.zip"
r1=$(now)
openssl dgst -sha256 "$ref/a.zip" >/dev/null
r2=$(now)
unzip -q "$ref/a.zip" -d "$ref/out"
r3=$(now)
sync
r4=$(now)
rm -rf "$ref/out"

# Re-verification with unpacking: a complete download.partial and no installed build.
data=$work/data-verify
mkdir -p "$(game_folder_of "$data")"
cp "$ref/a.zip" "$(game_folder_of "$data")/download.partial"
sync
clear_log
l0=$(now); launcher "$data" "$work/verify.time"; l1=$(now)
v1=$(seconds "$l0" "$l1")
verify_fetched=$(archive_bytes OrvelVesk-1.zip)
rm -rf "$data"
o0=$(now); openssl dgst -sha256 "$ref/a.zip" >/dev/null; o1=$(now)
mkdir -p "$ref/out"; unzip -q "$ref/a.zip" -d "$ref/out"; o2=$(now)
rm -rf "$ref/out"

# Extraction alone, and the same work through larger buffers or with a second thread.
extract_run() {  # label command...
  rm -rf "$ref/out"; mkdir -p "$ref/out"; sync
  local t0 t1; t0=$(now); "$@" >/dev/null; t1=$(now)
  seconds "$t0" "$t1"
}
x_launcher=$(extract_run "$tool" extract "$ref/a.zip" "$ref/out" "$unpacked")
x_unzip=$(extract_run unzip -q "$ref/a.zip" -d "$ref/out")
x_8k=$(extract_run "$tool" extract-wide "$ref/a.zip" "$ref/out" 8192)
x_1m=$(extract_run "$tool" extract-wide "$ref/a.zip" "$ref/out" 1048576)
x_two8k=$(extract_run "$tool" extract-two "$ref/a.zip" "$ref/out" 8192)
x_two1m=$(extract_run "$tool" extract-two "$ref/a.zip" "$ref/out" 1048576)
rm -rf "$ref"

# ---- updates
paks=$game/Tessarine/Content/Paks
"$tool" text $(( mib * MiB )) 500 > "$work/replacement.txt"
random_file "$work/insert.bin" "$MiB" 501
"$tool" text "$MiB" 502 > "$work/insert.txt"
"$tool" text 4096 503 > "$work/first.cfg"
ideal_replace=$(deflated < "$work/replacement.txt")
ideal_insert_stored=$MiB
ideal_insert_text=$(deflated < "$work/insert.txt")
ideal_first=$(deflated < "$work/first.cfg")
ideal_16=16

# Each scenario's game: hard links to the base game, the changed file written anew.
scenario_game() {  # name -> folder
  local dir=$work/s-$1
  rm -rf "$dir"
  cp -al "$game" "$dir"
  local p=$dir/Tessarine/Content/Paks half=$(( mib * MiB / 2 ))
  case $1 in
    replace) rm "$p/text05.txt"; cp "$work/replacement.txt" "$p/text05.txt" ;;
    insert-stored)
      { head -c "$half" "$paks/data06.pak"; cat "$work/insert.bin"; tail -c +$(( half + 1 )) "$paks/data06.pak"; } > "$p/new"
      mv "$p/new" "$p/data06.pak" ;;
    insert-text)
      { head -c "$half" "$paks/text06.txt"; cat "$work/insert.txt"; tail -c +$(( half + 1 )) "$paks/text06.txt"; } > "$p/new"
      mv "$p/new" "$p/text06.txt" ;;
    first) cp "$work/first.cfg" "$dir/0-first.cfg" ;;
    16-bytes)
      cp "$paks/data07.pak" "$p/new"
      printf 'sixteen bytes!!!' | dd of="$p/new" bs=1 seek="$half" conv=notrunc status=none
      mv "$p/new" "$p/data07.pak" ;;
  esac
  echo "$dir"
}

scenarios=(replace insert-stored insert-text first 16-bytes)
declare -A ideal=([replace]=$ideal_replace [insert-stored]=$ideal_insert_stored
  [insert-text]=$ideal_insert_text [first]=$ideal_first [16-bytes]=$ideal_16)
declare -A label=([replace]="one file replaced (text, $mib MiB)"
  [insert-stored]="1 MiB inserted into a stored file"
  [insert-text]="1 MiB inserted into a Deflate file"
  [first]="a 4 KiB file added first" [16-bytes]="16 bytes changed in place")
declare -A fetched

for mode in content fixed; do
  options=()
  [ "$mode" = fixed ] && options=(--chunk-size 4194304)
  rm -rf "$www"/*
  publish "$bin/orvel-vesk-publish" "$game" 1 "$www" "${options[@]}" >/dev/null
  base_data=$work/data-$mode
  launcher "$base_data" "$work/base-$mode.time"
  for s in "${scenarios[@]}"; do
    dir=$(scenario_game "$s")
    rm -f "$www/OrvelVesk-2.zip"
    publish "$bin/orvel-vesk-publish" "$dir" 2 "$www" "${options[@]}" >/dev/null
    # Back to the installed build 1 each time; hard links, as the launcher never writes into
    # an installed build.
    rm -rf "$work/data-run"
    cp -al "$base_data" "$work/data-run"
    clear_log
    launcher "$work/data-run" "$work/update.time"
    fetched[$mode-$s]=$(archive_bytes OrvelVesk-2.zip)
    rm -rf "$dir"
  done
  rm -rf "$base_data" "$work/data-run"
done

# ---- the table
# The release tool's default average block below 16 GiB (default_block_sizes).
avg=${VESK_BENCH_AVG_BLOCK:-524288}
echo
echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); ZIP inflate: $(grep -q 'VESK_WITH_ISAL:BOOL=ON' "$build/CMakeCache.txt" && echo ISA-L || echo zlib)"
printf 'game: %s bytes unpacked in 24 large files, archive %s bytes (%.2f GiB) in %s content-defined blocks\n' \
  "$unpacked" "$size" "$(awk -v s="$size" 'BEGIN { print s / 1073741824 }')" "$blocks"
echo
printf '%-48s %9s %9s %7s %6s  %s\n' "install and unpacking" "launcher" "reference" "ratio" "goal" "peak RSS"
ref_install=$(seconds "$r0" "$r3")
printf '%-48s %9s %9s %7s %6s  %s MiB (goal <= 24)\n' "install from nginx vs curl+openssl+unzip" "$i1" \
  "$ref_install" "$(ratio "$i1" "$ref_install")" "0.75" "$(peak_mib "$work/install.time")"
printf '%-48s %9s %9s %7s %6s  %s of the install\n' "  the same, flushes made no-ops" "$i0" "" "" "" \
  "$(awk -v f="$i1" -v u="$i0" 'BEGIN { printf "flushes: %.1f %%", 100 * (f - u) / f }')"
printf '%-48s %9s %9s %7s\n' "  reference parts: curl / openssl / unzip / sync" "" \
  "$(seconds "$r0" "$r1")/$(seconds "$r1" "$r2")/$(seconds "$r2" "$r3")/$(seconds "$r3" "$r4")" ""
ref_verify=$(seconds "$o0" "$o2")
printf '%-48s %9s %9s %7s %6s  %s MiB\n' "re-verify + unpack vs openssl dgst+unzip" "$v1" "$ref_verify" \
  "$(ratio "$v1" "$ref_verify")" "0.6" "$(peak_mib "$work/verify.time")"
printf '%-48s %9s\n' "  (bytes fetched while re-verifying)" "$verify_fetched"
printf '%-48s %9s %9s %7s\n' "extraction alone vs unzip -q" "$x_launcher" "$x_unzip" "$(ratio "$x_launcher" "$x_unzip")"
printf '%-48s %9s %9s %7s\n' "  what-if, one thread: 8 KiB / 1 MiB buffers" "$x_8k" "$x_1m" "$(ratio "$x_1m" "$x_8k")"
printf '%-48s %9s %9s %7s\n' "  what-if, second thread writing: 8 KiB / 1 MiB" "$x_two8k" "$x_two1m" "$(ratio "$x_two1m" "$x_8k")"
echo
printf '%-40s %10s %10s %6s %10s %6s %9s %5s\n' "update scenario (bytes fetched)" "ideal" "content" "goal" \
  "fixed 4MiB" "ok" "fixed/cdc" "goal"
for s in "${scenarios[@]}"; do
  i=${ideal[$s]}
  c=${fetched[content-$s]}
  f=${fetched[fixed-$s]}
  limit=$(awk -v i="$i" -v a="$avg" 'BEGIN { printf "%d", 1.1 * i + 2 * a }')
  ok=$([ "$c" -le "$limit" ] && echo yes || echo NO)
  shift_goal=-
  case $s in insert-stored|insert-text) shift_goal=">=5" ;; esac
  printf '%-40s %10s %10s %6s %10s %6s %9s %5s\n' "${label[$s]}" "$i" "$c" \
    "$(ratio "$c" "$i")x" "$f" "$ok" "$(ratio "$f" "$c")" "$shift_goal"
done
echo "(goal: content <= 1.1 x ideal + 2 average blocks of $avg bytes; fixed/content >= 5 where fixed blocks shift)"
echo
printf '%-48s %9s %9s %7s %6s\n' "release tool packing" "before" "now" "ratio" "goal"
printf '%-48s %9s %9s %7s %6s\n' "$(( pack_mib * 12 )) MiB game (half random, half text)" "$pack_old" "$pack_new" \
  "$(ratio "$pack_new" "$pack_old")" "0.5"
printf '%-48s %9s %9s\n' "the $(( mib * 24 )) MiB game" "" "$pack_large"
