// Process-wide signal dispositions.
#pragma once

// Makes SIGCONT interrupt a blocking wait (EINTR) instead of leaving its restart to the system.
// Every wait here recomputes what is left from its own deadline, so a stopped and continued
// process still ends its wait when it was due; a system that restarts the wait itself may restart
// it with the whole time-out again (qemu's user emulation does). Nothing else changes: the default
// action of SIGCONT, carrying on, is kept.
void interruptWaitsWhenContinued();

// Makes a write to a pipe or socket whose reader is gone fail with EPIPE ("broken pipe") instead of
// ending the process, so that such an output is a failed write like a full disk: the caller can
// still put the device's settings back and end with its own status.
void ignoreBrokenPipes();

// Makes a write past the file-size limit (RLIMIT_FSIZE: `ulimit -f`, systemd's LimitFSIZE) fail
// with EFBIG ("file too large") instead of ending the process with SIGXFSZ, so that it too is a
// failed write the caller handles like a broken pipe.
void ignoreFileSizeLimit();
