#!/usr/bin/env bash
# Builds the Debian package kelvor-sandbox_<version>_<arch>.deb into the
# repository's root: a Release build with Debian's hardening flags, laid out
# under /usr by CPack, its dependencies computed by dpkg-shlibdeps. Then checks
# that the package holds exactly what it should.
# usage: scripts/package.sh [CMAKE_OPTION...]   (for example -DKELVOR_WERROR=ON)
# Install it with: apt-get install ./kelvor-sandbox_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build/package

# Debian's compiler and linker flags: stack protector, fortify, relro and now.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKELVOR_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" \
  "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"

rm -rf "$build/cpack" && rm -f kelvor-sandbox_*.deb
(cd "$build" && cpack -B cpack >/dev/null)
deb=$(find "$build/cpack" -maxdepth 1 -name 'kelvor-sandbox_*.deb')
mv "$deb" .
deb=$(basename "$deb")

# The package holds the two programs, the launcher's settings and AppArmor profile, the manual pages and
# the documentation, nothing else.
expected='./etc/apparmor.d/usr.bin.sandbox-exec
./etc/kelvor-sandbox/launcher.conf
./usr/bin/kelvor-sandbox
./usr/bin/sandbox-exec
./usr/share/doc/kelvor-sandbox/README.md
./usr/share/doc/kelvor-sandbox/changelog.gz
./usr/share/doc/kelvor-sandbox/container-seccomp.json
./usr/share/doc/kelvor-sandbox/copyright
./usr/share/doc/kelvor-sandbox/kelvor-sandbox.schema.json
./usr/share/man/man1/kelvor-sandbox.1.gz
./usr/share/man/man1/sandbox-exec.1.gz'
actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)
if [ "$actual" != "$expected" ]; then
  echo "package: $deb holds other files than expected:" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
# Listed once: grep -q ending a pipe early would break tar's output, and pipefail would call that a miss.
controls=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for control in preinst postinst postrm conffiles; do
  grep -qx "./$control" <<<"$controls" || { echo "package: $deb has no $control" >&2; exit 1; }
done
dpkg-deb --field "$deb" Package Version Architecture Depends
echo "built $deb"
