# shellcheck shell=dash
# The jobs: /etc/cases parted by port, the cases of each port whose device is usb_chip's (a chip's,
# or a CDC-ACM port's served in the guest) a job of its own, begun beside the others, and the rest
# one job run here, with the host; each job's report once all are done; then the cases of
# /etc/cases.alone one after the other.

run_jobs() {
  mkdir -p /tmp/jobs
  : >/tmp/jobs/host
  while read -r kind target line rest; do
    [ "$kind" != driver ] || [ ! -e "/tmp/chip/$line.log" ] || : >"/tmp/jobs/$target"
    if [ -e "/tmp/jobs/$target" ]; then
      echo "$kind $target $line $rest" >>"/tmp/jobs/$target"
    else
      echo "$kind $target $line $rest" >>/tmp/jobs/host
    fi
  done </etc/cases
  for job in /tmp/jobs/*; do
    [ "$job" != /tmp/jobs/host ] || continue
    { run_cases "$job" >"$job.out" 2>&1; : >"$job.done"; } &
    echo $! >"$job.pid"
  done
  run_cases /tmp/jobs/host
  # Each job's report once it is done, or what it has once the guest has been up JOBS_LIMIT s
  # (before the host's limit), so that a job that hangs still shows where.
  for job in /tmp/jobs/*.pid; do
    [ -e "$job" ] || continue # none
    job=${job%.pid}
    while [ ! -e "$job.done" ] && [ "$(cut -d. -f1 /proc/uptime)" -lt "$JOBS_LIMIT" ]; do
      sleep 0.5
    done
    [ -e "$job.done" ] || { kill "$(cat "$job.pid")"; echo "# $job: not done at $JOBS_LIMIT s"; }
    cat "$job.out"
  done
  # The cases that time the line within a few ms, one at a time with nothing else running.
  [ ! -s /etc/cases.alone ] || run_cases /etc/cases.alone
}
