#!/usr/bin/env bash
# Soak benchmark: runs the real server with the soak resources (a Lua, a
# JavaScript and a Squirrel one, each taking every script path a game mode
# uses) and bots that keep joining, playing and leaving, for a chosen time.
# The server logs its memory after a full collection of every script VM
# (TAVRIN_MEMORY_REPORT); at the end the script prints that memory over time,
# each series' slope over the second half of the run (the first half is
# warm-up) and the errors in the server's log, which would spoil the run.
# Flat memory shows as slopes near 0 KB/h; a leak as a slope that stays.
#
#   bench/soak/run-soak.sh [-d DURATION] [-b BOTS] [-i INTERVAL] [-B BUILD_DIR] [-o RUN_DIR]
#
#   -d  how long the bots play: seconds, or a number with s, m or h (default 10m)
#   -b  number of bots (default 8)
#   -i  seconds between memory samples (default 10)
#   -B  a build with -DTAVRIN_BUILD_BENCH=ON (default build-rel in the source tree)
#   -o  the run folder (default a new folder under /tmp); it keeps the
#       server's log, the bots' output and the samples
#
# After the bots have left, two more samples show what stays with no client.
# Ctrl-C ends the run early and still prints what was measured.
set -uo pipefail

SOURCE_DIR=$(cd "$(dirname "$0")/../.." && pwd)
DURATION=10m
BOTS=8
INTERVAL=10
BUILD_DIR=$SOURCE_DIR/build-rel
RUN_DIR=

usage() {
	sed -n '\|^#   bench/soak/run-soak.sh|,\|^#       server|p' "$0" | sed 's/^# \{0,1\}//' >&2
	exit 2
}

fail() {
	echo "run-soak: $*" >&2
	exit 1
}

while getopts "d:b:i:B:o:h" option; do
	case $option in
		d) DURATION=$OPTARG ;;
		b) BOTS=$OPTARG ;;
		i) INTERVAL=$OPTARG ;;
		B) BUILD_DIR=$OPTARG ;;
		o) RUN_DIR=$OPTARG ;;
		*) usage ;;
	esac
done
[ $OPTIND -gt $# ] || usage

# Seconds from 600, 90s, 10m or 2h.
case $DURATION in
	*[0-9]s) SECONDS_TOTAL=${DURATION%s} ;;
	*[0-9]m) SECONDS_TOTAL=$(( ${DURATION%m} * 60 )) ;;
	*[0-9]h) SECONDS_TOTAL=$(( ${DURATION%h} * 3600 )) ;;
	*) SECONDS_TOTAL=$DURATION ;;
esac
[[ $SECONDS_TOTAL =~ ^[0-9]+$ ]] && [ "$SECONDS_TOTAL" -gt 0 ] || fail "the duration must be a whole number of seconds, minutes (m) or hours (h): $DURATION"
[[ $BOTS =~ ^[0-9]+$ ]] && [ "$BOTS" -ge 1 ] && [ "$BOTS" -le 127 ] || fail "the bot count must be from 1 to 127: $BOTS"
[[ $INTERVAL =~ ^[0-9]+$ ]] && [ "$INTERVAL" -ge 1 ] || fail "the sample interval must be a whole number of seconds above 0: $INTERVAL"

SERVER_BIN=$BUILD_DIR/Server/ZelvoServer
BOTS_BIN=$BUILD_DIR/bench/tavrin_soak_bots
if [ ! -x "$SERVER_BIN" ] || [ ! -x "$BOTS_BIN" ]; then
	fail "no server or bot driver in $BUILD_DIR; build them with
  cmake -S $SOURCE_DIR -B $BUILD_DIR -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=ON
  cmake --build $BUILD_DIR --target ZelvoServer tavrin_soak_bots -j3"
fi

# Whether a TCP or UDP socket (IPv4 or IPv6) is bound to the port.
port_in_use() {
	local hex
	hex=$(printf ':%04X' "$1")
	awk -v port="$hex" 'FNR > 1 && substr($2, length($2) - 4) == port { found = 1 } END { exit !found }' \
		/proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 2>/dev/null
}

# A port that no socket uses now, other than the one given.
free_port() {
	local port
	for _ in $(seq 200); do
		port=$(( 20000 + RANDOM % 40000 ))
		if [ "$port" != "${1:-}" ] && ! port_in_use "$port"; then
			echo "$port"
			return 0
		fi
	done
	return 1
}

# The run folder: the server beside its configuration and the resources.
if [ -z "$RUN_DIR" ]; then
	RUN_DIR=$(mktemp -d /tmp/tavrin-soak.XXXXXX) || fail "cannot make a run folder"
else
	mkdir -p "$RUN_DIR" || fail "cannot make $RUN_DIR"
	[ -z "$(ls -A "$RUN_DIR")" ] || fail "the run folder $RUN_DIR is not empty"
fi
RUN_DIR=$(cd "$RUN_DIR" && pwd)
GAME_PORT=$(free_port) || fail "no free port"
HTTP_PORT=$(free_port "$GAME_PORT") || fail "no free port"
cp "$SERVER_BIN" "$RUN_DIR/" && mkdir "$RUN_DIR/resources" && cp -r "$SOURCE_DIR"/bench/soak/resources/* "$RUN_DIR/resources/" \
	|| fail "cannot lay out $RUN_DIR"
cat > "$RUN_DIR/server.xml" <<EOF
<server>
	<servername>Soak</servername>
	<game>gta:iii</game>
	<bindip>127.0.0.1</bindip>
	<port>$GAME_PORT</port>
	<httpport>$HTTP_PORT</httpport>
	<maxplayers>127</maxplayers>
	<logpath>.</logpath>
	<resources>
		<resource src="soak_lua" />
		<resource src="soak_js" />
		<resource src="soak_sq" />
	</resources>
</server>
EOF

SAMPLES=$RUN_DIR/samples.tsv
LOG=$RUN_DIR/ServerLog.log
SERVER_PID=
BOTS_PID=
START=$(date +%s)
STOPPED=0

elapsed() {
	echo $(( $(date +%s) - START ))
}

# Ends a process that this script started: the signal, then up to the given
# seconds of waiting, then SIGKILL.
stop_process() {
	local pid=$1 signal=$2 seconds=$3
	[ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
	kill "-$signal" "$pid" 2>/dev/null
	for _ in $(seq $(( seconds * 10 ))); do
		kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
		sleep 0.1
	done
	echo "run-soak: process $pid did not end; killing it" >&2
	kill -KILL "$pid" 2>/dev/null
	wait "$pid" 2>/dev/null
}

stop_all() {
	[ "$STOPPED" = 1 ] && return
	STOPPED=1
	stop_process "$BOTS_PID" TERM 30
	stop_process "$SERVER_PID" INT 30
}

# The last client count the bots reported.
clients_now() {
	local line
	line=$(grep -a '^bots' "$RUN_DIR/bots.out" 2>/dev/null | tail -n 1)
	line=${line#*joined=}
	echo "${line%% *}" | grep -E '^[0-9]+$' || echo 0
}

# Memory lines of the log not yet taken become samples: seconds since the
# start, RSS, Lua, JavaScript and Squirrel in KB ("-" when not known), clients.
TAKEN=0
take_samples() {
	[ -f "$LOG" ] || return 0
	local lines count clients
	lines=$(grep -a 'Memory: RSS' "$LOG" | tr -d '\r')
	count=$(printf '%s' "$lines" | grep -c 'Memory' || true)
	[ "$count" -gt "$TAKEN" ] || return 0
	clients=$(clients_now)
	printf '%s\n' "$lines" | tail -n $(( count - TAKEN )) | awk -v t="$(elapsed)" -v clients="$clients" '{
		sub(/.*Memory: /, "")
		n = split($0, fields, ", ")
		line = t
		for (i = 1; i <= n; i++) {
			split(fields[i], words, " ")
			line = line "\t" (words[2] ~ /^[0-9]+$/ ? words[2] : "-")
		}
		print line "\t" clients
	}' >> "$SAMPLES"
	if [ -t 2 ]; then
		tail -n 1 "$SAMPLES" | awk -F'\t' '{ printf "\r[%5ds] RSS %s KB, Lua %s KB, JS %s KB, Squirrel %s KB, clients %s   ", $1, $2, $3, $4, $5, $6 }' >&2
	fi
	TAKEN=$count
}

# Time as h:mm:ss.
format_time() {
	printf '%d:%02d:%02d' $(( $1 / 3600 )) $(( $1 % 3600 / 60 )) $(( $1 % 60 ))
}

report() {
	[ -t 2 ] && echo >&2
	take_samples
	echo
	echo "Soak: $BOTS bots for $SECONDS_TOTAL s, a sample every $INTERVAL s; run folder $RUN_DIR"
	if [ ! -s "$SAMPLES" ]; then
		echo "No memory samples were taken."
	else
		# At most 25 rows: every sample when there are few, else evenly spaced ones with the first and the last.
		awk -F'\t' '
			{ row[NR] = $0 }
			END {
				printf "%8s %10s %10s %10s %10s %8s\n", "time", "RSS KB", "Lua KB", "JS KB", "Sq KB", "clients"
				step = NR > 25 ? (NR - 1) / 24 : 1
				last = 0
				for (k = 0; ; k++) {
					i = int(1 + k * step + 0.5)
					if (i > NR) break
					if (i == last) continue
					last = i
					split(row[i], f, "\t")
					printf "%8s %10s %10s %10s %10s %8s\n", sprintf("%d:%02d:%02d", f[1] / 3600, f[1] % 3600 / 60, f[1] % 60), f[2], f[3], f[4], f[5], f[6]
				}
				if (last != NR) {
					split(row[NR], f, "\t")
					printf "%8s %10s %10s %10s %10s %8s\n", sprintf("%d:%02d:%02d", f[1] / 3600, f[1] % 3600 / 60, f[1] % 60), f[2], f[3], f[4], f[5], f[6]
				}
			}' "$SAMPLES"
		# Least-squares slope of each series over the samples of the second
		# half of the bots' time, in KB per hour.
		awk -F'\t' -v half=$(( SECONDS_TOTAL / 2 )) -v end="$SECONDS_TOTAL" '
			BEGIN { split("RSS Lua JavaScript Squirrel", names, " ") }
			$1 >= half && $1 <= end {
				for (s = 1; s <= 4; s++) {
					v = $(s + 1)
					if (v == "-") continue
					n[s]++; sx[s] += $1; sy[s] += v; sxx[s] += $1 * $1; sxy[s] += $1 * v
					if (n[s] == 1) first[s] = v
					lastv[s] = v
				}
			}
			END {
				line = "Slope over the second half (KB/h):"
				for (s = 1; s <= 4; s++) {
					d = n[s] * sxx[s] - sx[s] * sx[s]
					if (n[s] < 3 || d == 0)
						line = line sprintf("  %s n/a", names[s])
					else
						line = line sprintf("  %s %+.1f", names[s], (n[s] * sxy[s] - sx[s] * sy[s]) / d * 3600)
				}
				print line
			}' "$SAMPLES"
		awk -F'\t' 'NR == 1 { for (s = 2; s <= 5; s++) a[s] = $s } { for (s = 2; s <= 5; s++) b[s] = $s }
			END {
				split("RSS Lua JavaScript Squirrel", names, " ")
				line = "First to last sample (KB):"
				for (s = 2; s <= 5; s++)
					line = line (a[s] == "-" || b[s] == "-" ? sprintf("  %s n/a", names[s - 1]) : sprintf("  %s %+d", names[s - 1], b[s] - a[s]))
				print line
			}' "$SAMPLES"
	fi
	local bots
	bots=$(grep -a '^bots' "$RUN_DIR/bots.out" 2>/dev/null | tail -n 1)
	echo "Bots: ${bots:-no report}"
	if [ -f "$LOG" ]; then
		local errors warnings
		errors=$(grep -ac '\[ERROR\]\|\[CRITICAL\]' "$LOG")
		warnings=$(grep -ac '\[WARN\]' "$LOG")
		echo "Server log: $errors errors, $warnings warnings"
		if [ "$errors" -gt 0 ]; then
			echo "Most frequent errors (a soak with script errors does not count):"
			grep -a '\[ERROR\]\|\[CRITICAL\]' "$LOG" | tr -d '\r' | sed 's/^<[^>]*> *//' | sort | uniq -c | sort -rn | head -n 5
		fi
	else
		echo "Server log: missing"
	fi
}

on_interrupt() {
	echo "run-soak: interrupted" >&2
	stop_all
	report
	exit 130
}
trap on_interrupt INT TERM
trap stop_all EXIT

echo "run-soak: $BOTS bots for $SECONDS_TOTAL s on port $GAME_PORT, run folder $RUN_DIR" >&2
(cd "$RUN_DIR" && TAVRIN_MEMORY_REPORT=$INTERVAL exec ./ZelvoServer -noinput </dev/null >server.out 2>&1) &
SERVER_PID=$!

# The server is ready once its resources are started.
for _ in $(seq 600); do
	grep -aq 'Resources loaded' "$RUN_DIR/server.out" 2>/dev/null && break
	kill -0 "$SERVER_PID" 2>/dev/null || break
	sleep 0.1
done
if ! grep -aq '3/3 Resources loaded' "$RUN_DIR/server.out" 2>/dev/null; then
	tail -n 20 "$RUN_DIR/server.out" >&2
	fail "the server did not start the three soak resources"
fi

# The first memory line, from the server's first pass, is the baseline with nobody on.
START=$(date +%s)
for _ in $(seq 100); do
	grep -aq 'Memory: RSS' "$LOG" 2>/dev/null && break
	sleep 0.1
done
take_samples
"$BOTS_BIN" --port "$GAME_PORT" --bots "$BOTS" --duration "$SECONDS_TOTAL" >"$RUN_DIR/bots.out" 2>&1 &
BOTS_PID=$!

# Sample while the bots play, then two intervals more with nobody on.
DEADLINE=
while :; do
	take_samples
	if ! kill -0 "$SERVER_PID" 2>/dev/null; then
		echo "run-soak: the server ended during the run" >&2
		tail -n 20 "$RUN_DIR/server.out" >&2
		report
		exit 1
	fi
	if [ -z "$DEADLINE" ] && ! kill -0 "$BOTS_PID" 2>/dev/null; then
		wait "$BOTS_PID" 2>/dev/null
		DEADLINE=$(( $(elapsed) + 2 * INTERVAL + 1 ))
	fi
	[ -n "$DEADLINE" ] && [ "$(elapsed)" -ge "$DEADLINE" ] && break
	sleep 0.5
done

stop_all
report
