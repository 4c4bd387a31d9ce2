# shellcheck shell=dash
# The guest's USB gadgets on dummy_hcd, whose real host drivers make the USB ports: the CDC-ACM
# gadget of GADGETS and a gadget of its own for each chip of CHIPS that /bin/usb_chip plays; the
# links /dev/NAME to a chip's tty; and the cases run again after a request the host lost.

words() { echo $#; }

# NAME ENTRY...: the VALUE of NAME's "NAME=VALUE" among the ENTRYs (CHIP_HOLDS, CHIP_SPEEDS), or
# nothing.
entry_of() {
  name=$1
  shift
  for entry; do
    [ "${entry%%=*}" != "$name" ] || echo "${entry#*=}"
  done
}

is_chip() {
  case " $CHIPS " in *" $1 "*) return 0 ;; esac
  return 1
}

# One USB gadget on dummy_hcd's device side with an acm function for each relay port of GADGETS:
# the host side's cdc_acm binds to it (ttyACM0, ...), and each function's device end (ttyGS0, ...)
# is relayed both ways, raw, to its serial port, whose host end the host serves as any line's;
# or, for "device", served by usb_chip's device in the guest, as a chip's port (its log and pid
# under /tmp/chip by the host driver's device).
gadgets() {
  mount -t configfs none /sys/kernel/config || return
  g=/sys/kernel/config/usb_gadget/stage
  mkdir "$g" "$g/strings/0x409" "$g/configs/c.1"
  echo 0x1d6b >"$g/idVendor"
  echo 0x0104 >"$g/idProduct"
  echo mbrtu >"$g/strings/0x409/manufacturer"
  echo "kernel stage ACM" >"$g/strings/0x409/product"
  echo 1 >"$g/strings/0x409/serialnumber"
  n=0
  for relay in $GADGETS; do
    mkdir "$g/functions/acm.usb$n"
    ln -s "$g/functions/acm.usb$n" "$g/configs/c.1/"
    n=$((n + 1))
  done
  echo dummy_udc.0 >"$g/UDC"
  n=0
  mkdir -p /tmp/chip
  for relay in $GADGETS; do
    if [ "$relay" = device ]; then
      : >"/tmp/chip/ttyACM$n.log"
      # shellcheck disable=SC2086 # the tables' options
      /bin/usb_chip --tty "/dev/ttyGS$n" --log "/tmp/chip/ttyACM$n.log" \
        --play "/tmp/chip/ttyACM$n.play" --stream /etc/stream.bin $DEVICE_TABLES \
        2>"/tmp/chip/ttyACM$n.err" &
      echo $! >"/tmp/chip/ttyACM$n.pid"
    else
      # The tty layer keeps these settings for the relays' own opens.
      stty -F "/dev/ttyGS$n" raw -echo clocal
      stty -F "/dev/$relay" raw -echo clocal 115200
      cat "/dev/ttyGS$n" >"/dev/$relay" &
      cat "/dev/$relay" >"/dev/ttyGS$n" &
    fi
    n=$((n + 1))
  done
}

# Links /dev/NAME to the tty the driver makes for the chip NAME, the one whose USB device has NAME
# for its serial number (its gadget's), as udev's /dev/serial/by-id links find an adapter; waits
# up to 10 s for it. Says the tty, or "no tty".
link_chip() {
  tries=0
  while [ $tries -lt 100 ]; do
    for tty in /sys/class/tty/ttyUSB*; do
      name=${tty##*/}
      if [ "$(cat "$tty/device/../../serial" 2>/dev/null)" = "$1" ] && [ -e "/dev/$name" ]; then
        ln -s -f -n "$name" "/dev/$1"
        echo "$name"
        return
      fi
    done
    sleep 0.1
    tries=$((tries + 1))
  done
  echo "no tty"
}

# Each chip of CHIPS played by usb_chip on a gadget of its own, on the next of dummy_hcd's
# controllers after the CDC-ACM gadget's, bound one at a time once the ports the stage has
# besides are there (so that theirs keep their names), holding what it receives as CHIP_HOLDS says
# and at the USB speed CHIP_SPEEDS says: /dev/NAME links to the tty its driver makes,
# /tmp/chip/NAME.log is its log and /tmp/chip/NAME.pid its process.
chips() {
  [ -d /sys/kernel/config/usb_gadget ] || mount -t configfs none /sys/kernel/config
  mkdir -p /tmp/chip
  awk '$1 == "driver" { print $3; print $4 }' /etc/cases | while read -r dev; do
    ! is_chip "$dev" || continue
    tries=0
    while [ ! -e "/dev/$dev" ] && [ $tries -lt 200 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
  done
  # shellcheck disable=SC2086 # a word each
  udc=$(words $GADGETS)
  for chip in $CHIPS; do
    g=/sys/kernel/config/usb_gadget/$chip
    mkdir "$g" "$g/strings/0x409" "$g/configs/c.1" "$g/functions/ffs.$chip"
    # shellcheck disable=SC2046 # usb_chip --ids: VENDOR PRODUCT BCDDEVICE
    set -- $(/bin/usb_chip --chip "$chip" --ids)
    echo "$1" >"$g/idVendor"
    echo "$2" >"$g/idProduct"
    echo "$3" >"$g/bcdDevice"
    echo "$chip" >"$g/strings/0x409/serialnumber"
    ln -s "$g/functions/ffs.$chip" "$g/configs/c.1/"
    mkdir -p "/dev/ffs-$chip"
    mount -t functionfs "$chip" "/dev/ffs-$chip"
    # dummy_hcd enumerates at high speed unless the gadget's max_speed says less.
    # shellcheck disable=SC2086 # an entry each
    speed=$(entry_of "$chip" $CHIP_SPEEDS)
    [ -z "$speed" ] || echo "$speed" >"$g/max_speed"
    # shellcheck disable=SC2086 # an entry each
    hold=$(entry_of "$chip" $CHIP_HOLDS)
    # shellcheck disable=SC2086 # the tables' options
    /bin/usb_chip --chip "$chip" ${hold:+--hold-ms "$hold"} --ffs "/dev/ffs-$chip" \
      --log "/tmp/chip/$chip.log" --play "/tmp/chip/$chip.play" --stream /etc/stream.bin \
      $DEVICE_TABLES 2>"/tmp/chip/$chip.err" &
    echo $! >"/tmp/chip/$chip.pid"
    # pl2303 gives the chip 100 ms for each vendor request, the TA's detection among them: on a
    # busy emulated board the chip goes first.
    renice -n -20 -p $! >/dev/null
    tries=0
    while [ ! -e "/dev/ffs-$chip/ep1" ] && [ $tries -lt 100 ]; do
      sleep 0.05
      tries=$((tries + 1))
    done
    echo "dummy_udc.$udc" >"$g/UDC"
    udc=$((udc + 1))
    say chip "$chip" "$(link_chip "$chip")"
  done
}

# How many control requests the USB serial drivers have given up on: each logs "failed" (ch341's
# "failed to send control message", pl2303's "pl2303_set_line_request - failed: -110", ...). Those
# sent to a chip that was unplugged fail with -19 (ENODEV), no fault of the emulation's.
usb_faults() { dmesg | grep -e 'failed' | grep -c -v -e ': -19$'; }

# TARGET CASE COMMAND...: runs COMMAND, then again, twice at most, while a USB serial driver gave
# up on a request to a chip meanwhile. The drivers allow 100 ms (pl2303) to 5 s for each, which a
# guest of a busy machine now and then misses: the emulation's fault, not the tool's, so the
# results of the last run stand in the place of the first's, and each run again is told to the
# host as the result "again" (the tables name those cases).
again_if_lost() {
  lost_target=$1 lost_case=$2
  shift 2
  attempt=0
  while :; do
    faults=$(usb_faults)
    "$@"
    if [ "$(usb_faults)" = "$faults" ] || [ $attempt -ge 2 ]; then
      return 0
    fi
    attempt=$((attempt + 1))
    echo "# $lost_target $lost_case: a request to the chip was lost; again"
    result "$lost_target" "$lost_case" again "$attempt"
  done
}
