# shellcheck shell=dash
# The guest's talk with the host (tests/kernel/guest.py) on the console, one line each, all
# starting with "@KT ":
#   @KT start ...                          the cases begin
#   @KT chip NAME TTY                      the chip NAME is bound, its driver's tty TTY ("no tty")
#   @KT sim TARGET DEV CASE BAUD PARITY BITS STOP PLAY   wants a device with this framing on
#                                          DEV's line, or one that plays PLAY; waits for the
#                                          host's "go" on the console
#   @KT feed TARGET DEV CASE               wants the known byte stream written into DEV; waits
#   @KT result TARGET CASE KEY=VALUE       an observation, judged by the host (a chip's
#                                          port: "log", what usb_chip logged in the case)
#   @KT end                                the cases are over; the host stops the machine
# The host prints a line it does not know ("chip", "insmod MODULE failed") as the guest said it.
# Every other line is the log's (the console's file on the host): "# ..." notes where each case
# begins, and the kernel's messages at the end.

say() { echo "@KT $*"; }

result() { echo "@KT result $1 $2 $3=$4"; }

# Says what is wanted and waits for the host to have done it.
ask() {
  say "$@"
  read -r _
}

# A file's lines without the log stamp, joined by "|", as one result's value (one process: on the
# emulated boards each costs tens of milliseconds).
joined() {
  awk '{ sub(/^[0-9][0-9][0-9][0-9]\/[0-9][0-9]\/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] /, "")
         printf "%s%s", (NR > 1 ? "|" : ""), $0 }' "$1"
}
