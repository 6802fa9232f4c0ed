# Sourced by the scripts that run codeturn.exe under Wine.
#
# wine_session_begin makes a fresh home with a private Wine prefix and
# defines `run`, which runs a command there as the Wine user: nobody when we
# are root, since Wine running as root opens read-only files for writing.
# start_wine_session DISPLAY restarts Wine's server for a display ("" for
# none). wine_session_end removes it all.

# Debian's wine64 keeps its programs out of the PATH.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[ -x "$wine" ] || wine=$(command -v wine64 || true)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver64 || command -v wineserver || true)

wine_session_begin() {
  [ -x "$wine" ] || { echo "no wine64 found" >&2; return 1; }
  wine_home=$(mktemp -d /tmp/codeturn-wine-XXXXXX)
  wine_user=()
  if [ "$(id -u)" -eq 0 ]; then
    chown 65534:65534 "$wine_home"
    wine_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  run mkdir -p "$wine_home/tmp" "$wine_home/bin"
  run timeout 300 "$wine" wineboot -i >/dev/null 2>&1
  # Unmanaged windows close at once instead of waiting for a window manager.
  run "$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
}

# copy_in SOURCE... TARGET copies into the session as ourselves, who can read
# any checkout, then hands the copies to the Wine user, who may not reach the
# folders they came from (a checkout under a private home, say).
copy_in() {
  local target=${!#}
  local into_folder=""
  [ -d "$target" ] && into_folder=yes
  cp -R "$@"
  [ "$(id -u)" -eq 0 ] || return 0
  if [ -n "$into_folder" ]; then
    local source
    for source in "${@:1:$#-1}"; do
      chown -R 65534:65534 "$target/$(basename "$source")"
    done
  else
    chown -R 65534:65534 "$target"
  fi
}

# run runs a command as the Wine user in the session's home; run_exec does the
# same in place of the calling (sub)shell, so that $! of `(run_exec ...) &` is
# the pid of the program itself.
run() { (run_exec "$@"); }

run_exec() {
  exec "${wine_user[@]}" env HOME="$wine_home" WINEPREFIX="$wine_home/prefix" WINEDEBUG=-all \
    TMPDIR="$wine_home/tmp" "$@"
}

# A server that stays, with its helper processes (the desktop among them)
# started with no pipes of ours: otherwise every run would wait for the
# helpers that inherited them. The desktop keeps the display it started with.
start_wine_session() {
  run "$wineserver" -k >/dev/null 2>&1 || true
  run "$wineserver" -w
  run env DISPLAY="$1" "$wineserver" -p >/dev/null 2>&1 </dev/null
  run env DISPLAY="$1" "$wine" cmd /c ver >/dev/null 2>&1 </dev/null
}

wine_session_end() {
  [ -n "${wine_home:-}" ] || return 0
  run "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$wine_home"
}
