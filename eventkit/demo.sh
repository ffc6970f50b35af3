#!/bin/bash
# A short conversation with the calendar helper on a fresh, temporary calendar store,
# printing each line sent (>) and each line received (<). Usage: demo.sh <helper-binary>
set -euo pipefail
helper=${1:?usage: demo.sh <path to quillbeam-eventkit>}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

export QUILLBEAM_CALENDAR_STORE=$root/calendars TZ=Europe/Berlin
coproc HELPER { "$helper"; }

# Sends one line and prints it and the answer; an answer that was "changed" is printed
# and the next line is read too.
ask() {
  echo "> $1"
  echo "$1" >&"${HELPER[1]}"
  local line
  while IFS= read -r -t 10 line <&"${HELPER[0]}"; do
    echo "< $line"
    [[ $line == '{"event":"changed"}' ]] || break
  done
}
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p" | head -n 1; }

day=$(date -u -d 'tomorrow' +%F)
start="${day}T08:00:00.000Z"
end="${day}T08:30:00.000Z"
window_end=$(date -u -d '+30 days' +%FT%T.000Z)
window_start=$(date -u +%FT%T.000Z)

ask '{"id":1,"method":"status"}'
ask '{"id":2,"method":"requestAccess"}'
calendars=$(ask '{"id":3,"method":"listCalendars"}')
echo "$calendars"
calendar=$(echo "$calendars" | grep '^<' | field id)
created=$(ask '{"id":4,"method":"createEvent","params":{"calendarId":"'"$calendar"'","title":"Stand-up","startISO":"'"$start"'","endISO":"'"$end"'","timeZone":"Europe/Berlin","recurrence":{"frequency":"weekly","daysOfWeek":[{"day":2},{"day":4}],"count":6},"alarms":[{"relativeSeconds":-600}],"notes":"Daily sync"}}')
echo "$created"
item=$(echo "$created" | grep '^<' | field calendarItemIdentifier)
listing=$(ask '{"id":5,"method":"listEvents","params":{"startISO":"'"$window_start"'","endISO":"'"$window_end"'","calendarIds":["'"$calendar"'"]}}')
echo "$listing"
second=$(echo "$listing" | grep '^<' | grep -o '"occurrenceStartISO":"[^"]*"' | sed -n '2s/.*:"\(.*\)"/\1/p')
ask '{"id":6,"method":"updateEvent","params":{"calendarItemIdentifier":"'"$item"'","title":"Stand-up (moved)","startISO":"'"$start"'","endISO":"'"$end"'","timeZone":"Europe/Berlin","recurrence":{"frequency":"weekly","daysOfWeek":[{"day":2},{"day":4}],"count":6},"exdatesISO":["'"$second"'"]}}'
ask '{"id":7,"method":"listEvents","params":{"startISO":"'"$window_start"'","endISO":"'"$window_end"'","calendarIds":["'"$calendar"'"]}}'
ask '{"id":8,"method":"deleteEvent","params":{"calendarItemIdentifier":"'"$item"'"}}'
ask '{"id":9,"method":"deleteEvent","params":{"calendarItemIdentifier":"'"$item"'"}}'
ask '{"id":10,"method":"Status"}'
ask 'this is not json'

exec {HELPER[1]}>&-
wait "$HELPER_PID"
echo "(helper exited with status $?)"
