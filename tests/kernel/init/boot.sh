# shellcheck shell=dash
# The guest's system: its file systems and console made ready, the kernel modules of MODULES
# loaded in order, and at the end what the host is told besides the results before the power goes
# off.

boot_guest() {
  mount -t devtmpfs dev /dev
  exec </dev/console >/dev/console 2>&1
  mount -t proc proc /proc
  mount -t sysfs sys /sys
  # Kernel messages in the middle of a result line would garble it.
  echo 1 >/proc/sys/kernel/printk
  # The host's answers are not to come back as lines of their own.
  stty -echo
}

# MODULES from /lib/modules (the guest has no modprobe: a module's dependencies come before it).
load_modules() {
  # shellcheck disable=SC2086 # a word each
  udcs=$(words $GADGETS $CHIPS)
  for module in $MODULES; do
    if [ "$module" = dummy_hcd ]; then
      # One device controller for each gadget.
      insmod "/lib/modules/$module.ko" "num=$udcs" || say "insmod $module failed"
    else
      insmod "/lib/modules/$module.ko" || say "insmod $module failed"
    fi
  done
}

# What usb_chip said on standard error and the kernel's messages of the ports, for the log; the
# end; the power off (some boards halt without ending QEMU: the host stops it).
end_guest() {
  for errors in /tmp/chip/*.err; do
    [ ! -e "$errors" ] || sed -e "s|^|# $errors: |" "$errors"
  done
  dmesg | grep -i -e 'tty' -e 'ftdi' -e 'usb' -e 'uart' -e 'ch341' -e 'cp210x' -e 'pl2303' |
    sed -e 's/^/# /'
  say end "uptime=$(cut -d' ' -f1 /proc/uptime)"
  poweroff -f
}
