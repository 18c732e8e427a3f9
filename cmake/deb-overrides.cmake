# Run by CPack as it stages the .deb (CPACK_INSTALL_SCRIPTS), never by cmake --install: lintian's
# overrides belong to the Debian package alone. Installs docs/lintian-overrides as
# share/lintian/overrides/resort, where lintian reads a package's own (file(INSTALL) puts the
# staging directory, DESTDIR, before the destination).
file(INSTALL "${CPACK_RESORT_LINTIAN_OVERRIDES}"
     DESTINATION "${CPACK_PACKAGING_INSTALL_PREFIX}/share/lintian/overrides"
     RENAME resort PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
