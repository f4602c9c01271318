#!/bin/sh
# Stands in for the program when help2man writes the man page: the program
# is $PUMP_SIMULATOR_PROGRAM. Its --help is reshaped the way help2man reads
# GNU help texts: the version line on top goes (help2man takes the version
# from --version) and further usage lines become "or:" lines, so that all
# of them land in the SYNOPSIS.
set -eu
program=${PUMP_SIMULATOR_PROGRAM:?PUMP_SIMULATOR_PROGRAM names the program}
if [ "${1:-}" = "--help" ]; then
  # Read to the end before filtering, so a failing --help fails here too.
  help=$("$program" --help)
  printf '%s\n' "$help" | sed -e '1{/^pump-simulator [0-9]/d;}' \
                              -e 's/^       \(pump-simulator \)/  or:  \1/'
else
  exec "$program" "$@"
fi
