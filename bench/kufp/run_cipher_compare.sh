#!/bin/bash
# Sets the KUFP cipher (encrypt and decrypt of 1200-byte payloads, each with
# its own nonce and tag) against `openssl speed -evp chacha20-poly1305` on
# the same machine, in the same run, on the same core.
#
#   bench/kufp/run_cipher_compare.sh [path/to/bench_kufp] [core]
#
# The default binary is build-kufp-rel/bench/kufp/bench_kufp (configure with
# -DCMAKE_BUILD_TYPE=Release -DKESTRO_BENCH=ON).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
bench="${1:-$here/../../build-kufp-rel/bench/kufp/bench_kufp}"
core="${2:-3}"
seconds=3

openssl_rate() {  # bytes per second of `openssl speed` for 1200-byte blocks
    taskset -c "$core" openssl speed "$@" -evp chacha20-poly1305 -bytes 1200 -seconds "$seconds" -mr 2>/dev/null |
        awk -F: '/^\+F:/ {print $4}'
}

ossl_enc=$(openssl_rate)
ossl_dec=$(openssl_rate -decrypt)
json=$(taskset -c "$core" "$bench" --benchmark_filter='BM_Cipher|BM_EvpUpdateOnly|BM_EvpSealSequence' \
    --benchmark_min_time="$seconds" --benchmark_format=json 2>/dev/null)
ossl_enc2=$(openssl_rate)
ossl_dec2=$(openssl_rate -decrypt)

OSSL_ENC="$ossl_enc $ossl_enc2" OSSL_DEC="$ossl_dec $ossl_dec2" OPENSSL_VERSION="$(openssl version)" \
python3 - "$json" <<'PY'
import json, os, sys
rows = {b["name"]: b["bytes_per_second"] for b in json.loads(sys.argv[1])["benchmarks"]}
def mean(values):
    values = [float(v) for v in values.split()]
    return sum(values) / len(values)
enc, dec = mean(os.environ["OSSL_ENC"]), mean(os.environ["OSSL_DEC"])
print(f"{os.environ['OPENSSL_VERSION']}, 1200-byte payloads, one core")
print(f"{'':44} {'MB/s':>8} {'vs openssl speed':>17}")
def line(name, rate, ref):
    print(f"{name:44} {rate / 1e6:8.0f} {100 * rate / ref:16.1f}%")
line("openssl speed -evp chacha20-poly1305", enc, enc)
line("openssl speed -decrypt -evp chacha20-poly1305", dec, dec)
line("CryptoCipherOpenSsl::Encrypt", rows["BM_CipherEncrypt1200"], enc)
line("CryptoCipherOpenSsl::Decrypt", rows["BM_CipherDecrypt1200"], dec)
line("in-process EVP update loop, encrypt", rows["BM_EvpUpdateOnly1200/decrypt:0"], enc)
line("in-process EVP update loop, decrypt", rows["BM_EvpUpdateOnly1200/decrypt:1"], dec)
line("fewest EVP calls per sealed payload", rows["BM_EvpSealSequence1200"], enc)
print("target: Encrypt and Decrypt >= 85% of openssl speed")
PY
