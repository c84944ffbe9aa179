# Sourced by the scripts beside it: installs the packed package into
# $work/node_modules beside koffi's Windows build (linked from $modules),
# and names paths as Wine's drive Z: shows them.

# A Unix path as a Windows program under Wine sees it.
windows() { printf 'Z:%s' "$(realpath -m "$1")" | tr / '\\'; }

# install_package PACKAGE MODULES WORK: WORK is made anew.
install_package() {
  local package=$1 modules=$2 work=$3 module
  if [ ! -d "$modules/koffi" ]; then
    echo "koffi for Windows is missing in $modules: run scripts/setup.sh" >&2
    exit 1
  fi
  rm -rf "$work"
  mkdir -p "$work/node_modules/pelmora"
  tar -xzf "$package" -C "$work/node_modules/pelmora" --strip-components=1
  for module in "$modules"/*; do
    case "$(basename "$module")" in pelmora|node-win-*) continue ;; esac
    ln -s "$(realpath "$module")" "$work/node_modules/$(basename "$module")"
  done
}
