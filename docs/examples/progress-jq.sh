#!/bin/sh
# A line per step of a flash, from its event stream on stdin:
#   corvane-cli flash --all --events fw.mtp | sh docs/examples/progress-jq.sh
jq -r --unbuffered 'select(.event == "progress" or .event == "result")
  | "\(.where) \(if .event == "progress" then "\(.stage) \(.percent)%"
                elif .ok then "flashed" else "failed in \(.stage): \(.reason)" end)"'
