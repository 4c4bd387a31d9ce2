#!/bin/busybox sh
# shellcheck shell=dash
# The guest's /init for the kernel stage (tests/kernel/stage.py): a busybox system in an
# initramfs that runs mbrtu's cases on real serial drivers and reports on its console. Its jobs
# are the files of tests/kernel/init/, which the root carries in /lib/init:
#   console.sh   the talk with the host on the console ("@KT" lines)
#   boot.sh      the file systems and console, the kernel modules, the end
#   usb.sh       the USB gadgets (CDC-ACM, the chips usb_chip plays), a case run again after a
#                request the host's driver lost
#   drivers.sh   a port's drivers and the speeds its line runs
#   cases.sh     the case runners (send, held, monitor, unplug, stop), a job's lines in turn
#   jobs.sh      the jobs: /etc/cases parted by port, run beside one another, then
#                /etc/cases.alone
# The host writes what to do (tests/kernel/guest_files.py):
#   /etc/stage.conf   MODULES (kernel modules in /lib/modules to load first, in order),
#                     GADGETS (for each CDC-ACM gadget port, the serial port its device end
#                     is relayed to, where the host serves it, or "device"), CHIPS (the USB serial
#                     chips /bin/usb_chip plays, each on a gadget of its own: the device /dev/NAME
#                     is its port, a link to the tty its driver makes), CHIP_HOLDS ("NAME=MS"
#                     for each chip that holds what it receives MS ms, usb_chip's --hold-ms),
#                     CHIP_SPEEDS ("NAME=SPEED", the gadget's max_speed, for a chip that runs
#                     below dummy_hcd's high speed), DEVICE_TABLES (the tables of the chips'
#                     device, as the host's simulated device has them),
#                     STREAM_BYTES (how many bytes the host feeds the monitor), SPEEDS (the
#                     speeds to try on each port) and JOBS_LIMIT (the uptime in seconds after
#                     which the jobs report what they have)
#   /etc/cases        one case a line (cases.sh says what each holds)
#   /etc/cases.alone  the cases that time the line, run once the jobs are done, one at a time
#   /etc/stream.bin   the known stream usb_chip's device feeds

/bin/busybox --install -s
# shellcheck source=init/console.sh
. /lib/init/console.sh
# shellcheck source=init/boot.sh
. /lib/init/boot.sh
# shellcheck source=init/usb.sh
. /lib/init/usb.sh
# shellcheck source=init/drivers.sh
. /lib/init/drivers.sh
# shellcheck source=init/cases.sh
. /lib/init/cases.sh
# shellcheck source=init/jobs.sh
. /lib/init/jobs.sh

boot_guest
# shellcheck source=/dev/null
. /etc/stage.conf
say start "kernel=$(uname -r)" "machine=$(uname -m)" "uptime=$(cut -d' ' -f1 /proc/uptime)"
load_modules
[ -z "$GADGETS" ] || gadgets
[ -z "$CHIPS" ] || chips
run_jobs
end_guest
