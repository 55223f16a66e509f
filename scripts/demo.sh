#!/bin/sh
# Lays out the sample node (examples/node) under <build>/demo and runs every job
# of kestrel on it, showing the console output and what lands on disk.
set -eu
BUILD=${1:-build}
DEMO="$BUILD/demo"
rm -rf "$DEMO"
mkdir -p "$DEMO"
cp -r examples/node/. "$DEMO/"
cp "$BUILD/app/kestrel" "$DEMO/kestrel"
cd "$DEMO"

# run NAME COMMAND...: shows and runs one command; with KESTREL_DEMO_OUTPUTS
# set, its output is also kept there as NAME.txt (the README's samples).
run() {
    name=$1
    shift
    echo "\$ $*"
    if [ -n "${KESTREL_DEMO_OUTPUTS:-}" ]; then
        "$@" | tee "$KESTREL_DEMO_OUTPUTS/$name.txt"
    else
        "$@"
    fi
    echo
}

# A *.msg file as another program leaves it: sender, recipient, subject, date
# text, zeros for the numbers, then the text (\r ends a line) and a NUL.
write_msg() {
    f=$1 from=$2 to=$3 subj=$4 text=$5
    {
        printf '%s' "$from"; head -c $((36 - ${#from})) /dev/zero
        printf '%s' "$to"; head -c $((36 - ${#to})) /dev/zero
        printf '%s' "$subj"; head -c $((72 - ${#subj})) /dev/zero
        printf '22 Dec 26  12:00:00'; head -c 27 /dev/zero
        printf "$text"; head -c 1 /dev/zero
    } > "$f"
}

# keep NAME: passes its input on, keeping a copy like run does.
keep() {
    if [ -n "${KESTREL_DEMO_OUTPUTS:-}" ]; then tee "$KESTREL_DEMO_OUTPUTS/$1.txt"; else cat; fi
}

show_msg() {
    f=$1
    printf '    %s: from "%s" to "%s", subject "%s"\n' "$f" \
        "$(dd if="$f" bs=1 count=36 2>/dev/null | tr -d '\000')" \
        "$(dd if="$f" bs=1 skip=36 count=36 2>/dev/null | tr -d '\000')" \
        "$(dd if="$f" bs=1 skip=72 count=72 2>/dev/null | tr -d '\000')"
    tail -c +191 "$f" | tr -d '\000' | tr '\r\001' '\n@' | sed 's/^/      | /'
}

echo "== Posting a text file: netmail, and echomail into each format"
run post-netmail ./kestrel welcome.txt /SWelcome /TAll
run post-echo ./kestrel welcome.txt /AFIDONEWS "/SWelcome to the echo"
run post-jam ./kestrel welcome.txt /ALOCALCHAT "/SHello chat"
run post-squish ./kestrel welcome.txt /ASYSOPS "/SFor the sysop" "/TJohn Smith"
run post-hudson ./kestrel welcome.txt /AHUDSON.CHAT "/SHello Hudson"
echo "The netmail and the *.msg echo on disk:"
for f in netmail/*.msg echo/fidonews/*.msg; do show_msg "$f"; done | keep disk-post
echo

echo "== Converting: MsgCvt.Cfg moves the old archive to Hudson, Squish and back to *.msg"
mkdir -p old/archive
write_msg old/archive/2.msg "Old Timer" "All" "From the archive" 'An old message.\r'
write_msg old/archive/3.msg "Old Timer" "John Smith" "Another one" 'And another.\r'
run convert-msgcvt ./kestrel /C
echo "old/archive is empty now ($(ls old/archive | wc -l) files); the archive arrived in archive/:"
for f in archive/*.msg; do show_msg "$f"; done | keep disk-archive
echo

echo "== Moving an area: FIDONEWS changes from a *.msg directory to a JAM base"
sed 's|^echo/fidonews |Jjam/fidonews  |' Areas.Bbs > Areas.new && mv Areas.new Areas.Bbs
: > MsgCvt.Cfg
run convert-moved ./kestrel /C
echo "jam/: $(ls jam | tr '\n' ' ')"
echo

echo "== Gathering the sysop's personal mail (run twice: the second finds nothing new)"
run personal-first ./kestrel /M
run personal-second ./kestrel /M
echo

echo "== Importing a bad message into the echo its AREA: line names"
mkdir -p bad
write_msg bad/1.msg "Far Away" "All" "Tossed too early" \
    'AREA:LOCALCHAT\r\001MSGID: 2:280/1 5a5a0001\rHello from the uplink.\r---\r * Origin: Uplink (2:280/1)\rSEEN-BY: 280/1 5555\r'
run bad-import ./kestrel /B
echo

echo "== Forwarding AreaFix requests to the uplink"
run areafix ./kestrel /U
echo "Netmail area now:"
for f in netmail/*.msg; do show_msg "$f"; done | keep disk-areafix
