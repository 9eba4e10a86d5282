#!/usr/bin/env bash
# Install benchmark: the launcher installing a >= 1 GiB release from nginx on 127.0.0.1,
# beside curl + sha256sum + unzip doing the same work on the same file.
#
#   bench/install_bench.sh [MiB per large file, default 272]
#
# The launcher installs VESK_BENCH_RUNS times (default 5) as it ships and as many times with
# its flushes made no-ops by bench/no_flush.c (LD_PRELOAD), alternating, each into an empty
# data folder after the disk has settled; the medians and their difference are the cost of
# the flushes.
# The game holds four large files of incompressible random data and the required files, so
# the archive is stored and a little over 1 GiB. Builds its own release build folder
# (VESK_BENCH_BUILD_DIR, default build-bench) and works in a scratch folder that is removed
# at the end (VESK_BENCH_WORK, default under the build folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. bench/nginx.sh

mib=${1:-272}
runs=${VESK_BENCH_RUNS:-5}
port=${VESK_BENCH_PORT:-28443}
build=${VESK_BENCH_BUILD_DIR:-$root/build-bench}
pki=$build/pki
work=${VESK_BENCH_WORK:-$build/bench-work}

for tool in /usr/bin/time curl sha256sum unzip /usr/sbin/nginx cmake ninja cc; do
  command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup; apt-get install time)" >&2; exit 1; }
done

bash scripts/make-dev-pki "$pki"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=OFF \
  -DVESK_BUILD_SHELL=OFF \
  -DVESK_RELEASE_KEY="$(cat "$pki/release.pub")" \
  -DVESK_CA_BUNDLE="$pki/ca.pem" \
  -DVESK_DOWNLOAD_URL=https://127.0.0.1:$port \
  -DVESK_SITE_URL=https://127.0.0.1:$((port + 1)) >/dev/null
cmake --build "$build" -j "$(nproc)" --target orvel-vesk-cli orvel-vesk-publish >/dev/null
no_flush=$(bench_no_flush_library "$build")

bench_work_folder "$work"

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
peak_kib() { sed -n 's/^\tMaximum resident set size (kbytes): //p' "$1"; }
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "making the game: 4 x $mib MiB of random data and the required files"
game=$work/game
mkdir -p "$game/Tessarine/Binaries/Win64" "$game/Tessarine/Content/Paks"
printf '#!/bin/sh\nexit 0\n' > "$game/OrvelVesk.exe"
chmod 755 "$game/OrvelVesk.exe"
echo bridge > "$game/Tessarine/Binaries/Win64/uebridge.exe"
echo shipping > "$game/Tessarine/Binaries/Win64/OrvelVesk-Win64-Shipping.exe"
for i in 1 2 3 4; do
  # openssl ends on the closed pipe once head has enough.
  { openssl enc -aes-128-ctr -nosalt -pass pass:"bench$i$RANDOM" -pbkdf2 </dev/zero 2>/dev/null || true; } \
    | head -c $((mib * 1048576)) > "$game/Tessarine/Content/Paks/data$i.pak"
done
head -c 1000 /dev/urandom > "$game/Tessarine/Content/Paks/Tessarine-Windows.ucas"

www=$work/www
p0=$(now)
/usr/bin/time -v -o "$work/publish.time" "$build/bin/orvel-vesk-publish" game \
  --secret "$pki/release.key" --version 1 --input "$game" --output "$www" --compression store \
  >/dev/null
p1=$(now)
archive=$www/OrvelVesk-1.zip
size=$(stat -c %s "$archive")
[ "$size" -ge 1073741824 ] || { echo "archive below 1 GiB ($size bytes)" >&2; exit 1; }

nginx_dir=$work/nginx
mkdir -p "$nginx_dir/logs"
bench_nginx_start "$nginx_dir" "$port" "$www" "$pki"


# The reference: the same bytes over the same TLS, then the same checks done by separate tools.
ref=$work/reference
mkdir -p "$ref/out"
t0=$(now)
/usr/bin/time -v -o "$work/curl.time" curl -sS --fail --cacert "$pki/ca.pem" \
  -o "$ref/OrvelVesk-1.zip" "https://127.0.0.1:$port/OrvelVesk-1.zip"
t1=$(now)
/usr/bin/time -v -o "$work/sha.time" sha256sum "$ref/OrvelVesk-1.zip" >/dev/null
t2=$(now)
/usr/bin/time -v -o "$work/unzip.time" unzip -q "$ref/OrvelVesk-1.zip" -d "$ref/out"
t3=$(now)
rm -rf "$ref"

# The launcher: a first install into an empty data folder, with and without its flushes.
# Each starts on a settled disk, so no run pays for the write-back of the one before.
install() {  # label [preload]
  local data=$work/data
  rm -rf "$data"
  sync
  local a b
  a=$(now)
  XDG_DATA_HOME=$data LD_PRELOAD=${2:-} /usr/bin/time -v -o "$work/launcher-$1.time" \
    "$build/bin/orvel-vesk-cli" synchronize --requested > "$work/launcher.out"
  b=$(now)
  tail -n 1 "$work/launcher.out" | grep -q '"installed":1,' \
    || { echo "the launcher did not install:" >&2; tail -n 1 "$work/launcher.out" >&2; exit 1; }
  seconds "$a" "$b" >> "$work/runs-$1"
  echo >> "$work/runs-$1"
}
for _ in $(seq "$runs"); do
  install flushed
  install unflushed "$no_flush"
done
rm -rf "$work/data"
blocks=$(grep -c '^progress {"phase":"download"' "$work/launcher.out")
flushed=$(median < "$work/runs-flushed")
unflushed=$(median < "$work/runs-unflushed")

echo
printf 'archive: %s bytes (%.2f GiB), %s blocks, stored entries, loopback HTTPS (nginx)\n' \
  "$size" "$(awk -v s="$size" 'BEGIN { print s / 1073741824 }')" "$blocks"
printf '%-44s %10s   %s\n' "" "seconds" "peak RSS"
printf '%-44s %10s   %s MiB   runs: %s\n' "launcher: synchronize --requested" "$flushed" \
  "$(( $(peak_kib "$work/launcher-flushed.time") / 1024 ))" "$(tr '\n' ' ' < "$work/runs-flushed")"
printf '%-44s %10s   %s MiB   runs: %s\n' "  the same, flushes made no-ops" "$unflushed" \
  "$(( $(peak_kib "$work/launcher-unflushed.time") / 1024 ))" "$(tr '\n' ' ' < "$work/runs-unflushed")"
printf '%-44s %10s   %s of the install\n' "  cost of the flushes (medians of $runs)" \
  "$(seconds "$unflushed" "$flushed")" \
  "$(awk -v f="$flushed" -v u="$unflushed" 'BEGIN { printf "%.1f %%", 100 * (f - u) / f }')"
printf '%-44s %10s\n' "reference: curl + sha256sum + unzip" "$(seconds "$t0" "$t3")"
printf '%-44s %10s   %s MiB\n' "  curl download" "$(seconds "$t0" "$t1")" \
  "$(( $(peak_kib "$work/curl.time") / 1024 ))"
printf '%-44s %10s   %s MiB\n' "  sha256sum" "$(seconds "$t1" "$t2")" \
  "$(( $(peak_kib "$work/sha.time") / 1024 ))"
printf '%-44s %10s   %s MiB\n' "  unzip" "$(seconds "$t2" "$t3")" \
  "$(( $(peak_kib "$work/unzip.time") / 1024 ))"
printf '%-44s %10s   %s MiB\n' "(publishing: orvel-vesk-publish game)" "$(seconds "$p0" "$p1")" \
  "$(( $(peak_kib "$work/publish.time") / 1024 ))"
