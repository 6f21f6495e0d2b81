#!/bin/sh
# Renders each manual page given with groff's strictest warnings on; any
# warning (or a failed render) fails the check.
status=0
for page in "$@"; do
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || status=1
  if [ -n "$warnings" ]; then
    echo "$page:"
    echo "$warnings"
    status=1
  fi
done
exit $status
