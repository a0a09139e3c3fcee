# Runs at install time, because the units name the binary and the environment
# file by absolute paths and only now is the final prefix known: cpack installs
# under /usr, `make install` under PREFIX, `cmake --install --prefix` anywhere.
# Expects QORN_UNIT_TEMPLATE, QORN_INSTANCE_UNIT_TEMPLATE, QORN_ENV_TEMPLATE and
# QORN_STAGE_DIR. file(INSTALL) adds DESTDIR to absolute destinations itself.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${prefix}/etc")
endif()
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
set(QORN_BINDIR "${prefix}/bin")
set(QORN_ENV_FILE "${sysconfdir}/default/qorn_server")
set(unitDir "${prefix}/lib/systemd/system")

# One staging folder per destination, so that concurrent cpack runs (the package
# test) never write the same file.
string(MD5 destination "$ENV{DESTDIR}|${prefix}")
set(stage "${QORN_STAGE_DIR}/unit-${destination}")
configure_file("${QORN_UNIT_TEMPLATE}" "${stage}/qorn_server.service" @ONLY)
configure_file("${QORN_INSTANCE_UNIT_TEMPLATE}" "${stage}/qorn_server@.service" @ONLY)
file(INSTALL DESTINATION "${unitDir}" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${stage}/qorn_server.service" "${stage}/qorn_server@.service")
file(REMOVE_RECURSE "${stage}")

# An operator's edited settings survive a reinstall from source; the package
# manager handles its own copy as a configuration file.
if(EXISTS "$ENV{DESTDIR}${QORN_ENV_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${QORN_ENV_FILE}")
else()
  file(INSTALL "${QORN_ENV_TEMPLATE}" DESTINATION "${sysconfdir}/default"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       RENAME qorn_server)
endif()
