# shellcheck shell=dash
# A port's driver line (/etc/cases' "driver TARGET LINE FEED"): the kernel driver bound to its
# line and to its fed port, and what its line runs of each of the tool's speeds.

# The kernel driver bound to DEV (or to the tty it links to), after its bus: "amba/uart-pl011",
# "pci/serial" (8250_pci), "usb-serial/ftdi_sio".
driver_of() {
  tty=$(basename "$(readlink -f "/dev/$1")")
  if [ -e "/sys/class/tty/$tty/device/driver" ]; then
    echo "$(basename "$(readlink "/sys/class/tty/$tty/device/subsystem")")/$(basename \
      "$(readlink "/sys/class/tty/$tty/device/driver")")"
  else
    echo "no /dev/$1"
  fi
}

# Each speed of SPEEDS set with stty from 9600, and the speed stty shows after it where that is
# another: "ASKED:SHOWN ...".
speeds_shown() {
  for speed in $SPEEDS; do
    stty -F "/dev/$1" 9600 2>/dev/null
    stty -F "/dev/$1" "$speed" 2>/dev/null
    shown=$(stty -F "/dev/$1" speed 2>/dev/null)
    [ "$shown" = "$speed" ] || printf '%s:%s ' "$speed" "$shown"
  done
}

# Every speed of SPEEDS on the chip's port LINE, "ASKED:SHOWN:CHIP ..." (usb_chip's sweep, on one
# descriptor held open), in sweep.
sweep_chip() {
  # shellcheck disable=SC2086 # a speed each
  sweep=$(/bin/usb_chip --sweep "/dev/$1" "/tmp/chip/$1.log" $SPEEDS)
}

# The USB release (bcdDevice, four hex digits) of the device behind the USB serial port DEV, as
# its driver read it: some drivers tell a chip's type by it.
usb_release_of() {
  cat "/sys/class/tty/$(basename "$(readlink -f "/dev/$1")")/device/../../bcdDevice" 2>/dev/null
}

# TARGET LINE FEED: the port's drivers and speeds, as the results "line", "feed" and "speeds", and
# on a chip's port "release", its USB release, and "chip", the sweep whole for the host to judge
# (again if a request to the chip was lost).
report_driver() {
  # Every device appears within 20 s (a USB adapter after its modules load).
  tries=0
  while { [ ! -e "/dev/$2" ] || [ ! -e "/dev/$3" ]; } && [ $tries -lt 200 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  result "$1" driver line "$(driver_of "$2")"
  result "$1" driver feed "$(driver_of "$3")"
  if is_chip "$2"; then
    result "$1" driver release "$(usb_release_of "$2")"
    again_if_lost "$1" driver sweep_chip "$2"
    result "$1" driver chip "$sweep"
    result "$1" driver speeds "$(echo "$sweep" | tr ' ' '\n' |
      awk -F: '$1 != $2 { printf "%s:%s ", $1, $2 }')"
  elif [ -e "/dev/$2" ]; then
    result "$1" driver speeds "$(speeds_shown "$2")"
  fi
}
