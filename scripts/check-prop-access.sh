#!/usr/bin/env bash
# Tells how to let this user open the props when no prop's hidraw device can be
# opened: on Linux /dev/hidraw* belong to root unless a udev rule grants access.
# Installs nothing. Arguments (for trying it on a copy): the sysfs hidraw class
# folder and the device folder.
set -uo pipefail
sysfs="${1:-/sys/class/hidraw}"
dev="${2:-/dev}"
rule="70-brindlex-props.rules"
vendor="0000C4E9"

found=()
usable=()
for node in "$sysfs"/hidraw*; do
  [ -r "$node/device/uevent" ] || continue
  # HID_ID=<bus>:<vendor>:<product>, each in upper-case hex.
  id=$(sed -n 's/^HID_ID=//p' "$node/device/uevent")
  [ "$(echo "$id" | cut -d: -f2 | tr a-f A-F)" = "$vendor" ] || continue
  file="$dev/$(basename "$node")"
  found+=("$file")
  if [ -r "$file" ] && [ -w "$file" ]; then usable+=("$file"); fi
done

[ ${#usable[@]} -gt 0 ] && exit 0

here="$(cd "$(dirname "$0")/.." && pwd)"
if [ ${#found[@]} -gt 0 ]; then
  echo "Props are plugged in (${found[*]}), but you may not open them." >&2
else
  echo "No prop found that you may open (none plugged in, or no access)." >&2
fi
if [ -e "/etc/udev/rules.d/$rule" ]; then
  echo "The udev rule /etc/udev/rules.d/$rule is installed; load it again with" >&2
  echo "  sudo udevadm control --reload && sudo udevadm trigger" >&2
  echo "and plug the props in again (it gives access to the user at the machine, not to a remote login)." >&2
else
  echo "To let your user open the props, install the udev rule once:" >&2
  echo "  sudo cp \"$here/packaging/linux/$rule\" /etc/udev/rules.d/" >&2
  echo "  sudo udevadm control --reload && sudo udevadm trigger" >&2
  echo "and plug the props in again." >&2
fi
exit 0
