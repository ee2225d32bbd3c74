# Run by cpack on the staged files before it packs them: the install rules put the
# settings file under the prefix (/usr/etc/default), where the package has /etc/default.
set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
if(NOT EXISTS "${staged}/usr/etc/default/ringwatch")
  message(FATAL_ERROR "the settings file is not staged at ${staged}/usr/etc/default")
endif()
file(MAKE_DIRECTORY "${staged}/etc/default")
file(RENAME "${staged}/usr/etc/default/ringwatch" "${staged}/etc/default/ringwatch")
file(REMOVE_RECURSE "${staged}/usr/etc")
