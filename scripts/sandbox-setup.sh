# Sourced, inside fresh mount and network namespaces and as root, by
# scripts/sandbox-run.sh and by every benchmark that starts the agent, so that
# they all run it in the same sandbox:
#   sandbox_mounts <scratch directory>
#       a throw-away tmpfs over /opt/zembrix, /var/lib/Zembrix and
#       /usr/lib/Zembrix (a missing one is created inside the sandbox only),
#       the host's service manager hidden, only loopback up;
#   sandbox_seed <unit name> <log level> [<stand-in installer>]
#       the unit's configuration (REST API on 127.0.0.1:9772, the task manager
#       working without a policy manager, the reboot detector's time-stamp
#       file), the unit's settings directory, the component-feature map and
#       the TLS settings without which the agent does not start, and the
#       stand-in installer as the installer's sources.

sandbox_mounts() {
  local scratch="$1"
  mount --make-rprivate /
  mount -t tmpfs -o mode=0700 tmpfs "$scratch"
  # A tmpfs at PARENT/NAME. A missing NAME is created inside the sandbox only:
  # the parent gets a writable overlay (or, without overlay support, a tmpfs).
  private_dir() {
    local parent="$1" name="$2" tag="$3"
    if [ ! -d "$parent/$name" ]; then
      mkdir -p "$scratch/$tag-upper" "$scratch/$tag-work"
      mount -t overlay overlay \
        -o "lowerdir=$parent,upperdir=$scratch/$tag-upper,workdir=$scratch/$tag-work" "$parent" 2>/dev/null \
        || mount -t tmpfs -o mode=0755 tmpfs "$parent"
      mkdir -p "$parent/$name"
    fi
    mount -t tmpfs -o mode=0755 tmpfs "$parent/$name"
  }
  private_dir /opt zembrix opt
  private_dir /var/lib Zembrix varlib
  private_dir /usr/lib Zembrix usrlib
  # Their sockets would let systemd-run start the installer as a unit of the
  # host, outside the sandbox.
  local dir
  for dir in /run/systemd /run/dbus; do
    if [ -d "$dir" ]; then
      mount -t tmpfs -o mode=0755 tmpfs "$dir"
    fi
  done
  ip link set lo up
}

sandbox_seed() {
  local unit="$1" level="$2" installer="${3:-}"
  if [ -n "$installer" ]; then
    # The stand-in reports a successful update after two seconds.
    mkdir -p /usr/lib/Zembrix/RemoteInstall
    cp "$installer" /usr/lib/Zembrix/RemoteInstall/quindle2
    cat > /usr/lib/Zembrix/RemoteInstall/scenario.json <<'JSON'
{"startStatus": "ok", "runMs": 2000, "result": {"lastSentInfo": "{\"Result\": \"Success\"}"}}
JSON
  fi
  mkdir -p /opt/zembrix/etc
  cat > "/opt/zembrix/etc/$unit.yaml" <<YAML
logger:
  global_log_level: $level
listen:
  http: 127.0.0.1:9772
# No module of this agent offers a policy manager; the task manager works
# without one only when told so.
task_manager:
  allow_work_without_pm: true
# Without a name the detector would read its working directory as the file.
reboot_detector:
  start_timestamp_file_name: start_timestamps.yaml
YAML
  # Where settings files pushed to the unit are kept; an installation has it
  # even while it is empty.
  mkdir -p "/opt/zembrix/etc/$unit"
  # The update controller refuses to start without a component-feature map.
  echo '{}' > /opt/zembrix/etc/component_feature_map.json
  cat > /opt/zembrix/etc/ynx_tls_config.yaml <<'YAML'
certificate_verification:
  verify_crl: false
  disable_verification: false
YAML
}
