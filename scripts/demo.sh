#!/bin/sh
# Lays out the sample node under <build>/demo and runs kestrel on it.
set -eu
BUILD=${1:-build}
DEMO="$BUILD/demo"
rm -rf "$DEMO"
mkdir -p "$DEMO"
cp examples/node/* "$DEMO/"
cp "$BUILD/app/kestrel" "$DEMO/kestrel"
cd "$DEMO"

show_msg() {
    # The 190-byte header's names, then the text with its line ends shown.
    f=$1
    printf '    file %s (%s bytes)\n' "$f" "$(wc -c < "$f")"
    printf '    from "%s" to "%s" subject "%s"\n' \
        "$(dd if="$f" bs=1 count=36 2>/dev/null | tr -d '\000')" \
        "$(dd if="$f" bs=1 skip=36 count=36 2>/dev/null | tr -d '\000')" \
        "$(dd if="$f" bs=1 skip=72 count=72 2>/dev/null | tr -d '\000')"
    tail -c +191 "$f" | tr -d '\000' | tr '\r\001' '\n@' | sed 's/^/    | /'
}

run() {
    echo "\$ $*"
    "$@"
}

run ./kestrel welcome.txt /SWelcome /TAll
run ./kestrel welcome.txt /AFIDONEWS "/SWelcome to the echo"
echo
echo "Netmail area:"
for f in netmail/*.msg; do show_msg "$f"; done
echo "FIDONEWS echo:"
for f in echo/fidonews/*.msg; do show_msg "$f"; done
