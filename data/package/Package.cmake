# The Debian package, made by CPack from the install tree: tools/package.sh
# configures a build for /usr and runs cpack. The package's dependencies are
# computed from the binaries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "POP3 mail fetcher with an account editor")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Corvane keeps a list of POP3 mail accounts and fetches the mail of one
account at a time through its mail daemon, then moves the fetched messages
into that account's own directory.

The daemon speaks POP3 over TLS 1.2 or newer with the system's certificate
store and host name verification, and deletes a message on the server only
once it lies complete on disk. The mailcheck command runs the same check
from a shell, and systemd user units start the daemon on demand and check
every account every 15 minutes.")
set(CORVANE_PACKAGE_MAINTAINER "Corvane maintainers <maintainers@users.noreply.c-seed-68c78f84.example>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT ${CORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The daemon verifies servers against the system's CA store. Passwords and
# refresh tokens go into a Secret Service where one runs (libsecret, linked,
# talks to it); without one they stay in the 0600 files. secret-tool reads
# back what is stored. qt6-wayland: the native Wayland platform plugin
# (without it, XWayland).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, qt6-wayland, gnome-keyring | keepassxc")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS libsecret-tools)
# The compiled-in daemon path names the build's prefix, so the package
# installs there too (tools/package.sh uses /usr); with DESTDIR, so that the
# units, made at install time, name that prefix and not cpack's staging tree.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
