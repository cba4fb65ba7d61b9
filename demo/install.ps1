# The demo's install script: on this platform the stand-in powershell.exe runs it with sh.
# It prints the progress lines a real install prints, a little apart.
say() { printf '%s install: %s\n' "$(date '+%Y/%m/%d %H:%M:%S')" "$1"; sleep "${DEMO_PAUSE:-0.4}"; }
say "bootstrapping the installer agent"
say "checking host readiness"
say "fetching the tap network driver"
say "installing the tap network driver"
say "the tap driver is installed"
say "turning on the windows hypervisor platform"
say "the windows hypervisor platform is on"
say "fetching + verifying tarnel/agent.bin"
test -f "$TARNEL_ARTIFACTS/tarnel/agent.bin" && say "verified tarnel/agent.bin ($(wc -c < "$TARNEL_ARTIFACTS/tarnel/agent.bin") bytes)"
say "registering the tarnel service"
say "installing the notification-area icon"
say "building the network bridge"
say "the bridge is built"
say "flushing the installed files"
say "installed"
exit 0
