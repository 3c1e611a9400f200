#!/usr/bin/env bash
# Syntax check of a udev rules file where `udevadm verify` is not available:
# every rule is comma-separated KEY[{attr}] OP "value" pairs, match keys take
# == or !=, assignment keys take = += -= :=, and each rule assigns something.
# Usage: udev_rule_check.sh FILE   (exit 0 when every rule is well-formed)
set -uo pipefail

match_keys=" ACTION DEVPATH KERNEL KERNELS NAME SYMLINK SUBSYSTEM SUBSYSTEMS DRIVER DRIVERS ATTR ATTRS "
match_keys+="SYSCTL ENV CONST TAG TAGS TEST PROGRAM RESULT "
assign_keys=" NAME SYMLINK OWNER GROUP MODE SECLABEL ATTR SYSCTL ENV TAG RUN LABEL GOTO IMPORT OPTIONS "
pair_re='^[[:space:]]*([A-Z_]+)(\{[^}]+\})?[[:space:]]*(==|!=|\+=|-=|:=|=)[[:space:]]*"([^"]*)"[[:space:]]*$'

status=0
n=0
while IFS= read -r line || [ -n "$line" ]; do
  n=$((n + 1))
  [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
  assigns=0
  IFS=',' read -r -a pairs <<<"$line"
  for pair in "${pairs[@]}"; do
    if ! [[ "$pair" =~ $pair_re ]]; then
      echo "line $n: not KEY OP \"value\": [$pair]" >&2
      status=1
      continue
    fi
    key=${BASH_REMATCH[1]} op=${BASH_REMATCH[3]} value=${BASH_REMATCH[4]}
    case "$op" in
      ==|!=) [[ "$match_keys" == *" $key "* ]] || { echo "line $n: $key cannot be matched" >&2; status=1; } ;;
      *) [[ "$assign_keys" == *" $key "* ]] || { echo "line $n: $key cannot be assigned" >&2; status=1; }
         assigns=$((assigns + 1)) ;;
    esac
    if [ "$key" = MODE ] && ! [[ "$value" =~ ^0?[0-7]{3}$ ]]; then
      echo "line $n: MODE [$value] is not octal" >&2
      status=1
    fi
  done
  if [ "$assigns" -eq 0 ]; then
    echo "line $n: the rule assigns nothing" >&2
    status=1
  fi
done <"$1"
exit $status
