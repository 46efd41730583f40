# Timing of the test command's stages, sourced by test.sh and sanitize.sh.
# Each stage appends "seconds<TAB>name<TAB>status" to $VELMORA_STAGE_LOG,
# shared by the scripts of one run; print_stages prints them as a table.
: "${VELMORA_STAGE_LOG:=$(mktemp -t velmora-stages.XXXXXX)}"
export VELMORA_STAGE_LOG

# stage NAME COMMAND...: runs COMMAND, records its time and returns its status.
stage() {
  local name=$1 start status=0
  shift
  start=$(date +%s)
  "$@" || status=$?
  printf '%s\t%s\t%s\n' "$(( $(date +%s) - start ))" "$name" "$status" >>"$VELMORA_STAGE_LOG"
  return "$status"
}

print_stages() {
  local total=0 seconds name status
  echo
  echo "Stage timings:"
  while IFS=$'\t' read -r seconds name status; do
    total=$((total + seconds))
    printf '  %-34s %4dm%02ds%s\n' "$name" $((seconds / 60)) $((seconds % 60)) \
      "$([ "$status" = 0 ] || echo "  (failed: $status)")"
  done <"$VELMORA_STAGE_LOG"
  printf '  %-34s %4dm%02ds\n' "total" $((total / 60)) $((total % 60))
}
