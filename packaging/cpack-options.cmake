# Read by cpack before it packages: the package installs under /usr, and its manual pages name the
# paths of the prefix that the build tree was configured for, so the two must agree.
if(NOT CPACK_QUILLMERE_CONFIGURED_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
  message(FATAL_ERROR "this build tree is configured for the prefix "
    "${CPACK_QUILLMERE_CONFIGURED_PREFIX}; the package installs under "
    "${CPACK_PACKAGING_INSTALL_PREFIX}: configure it with "
    "-DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX} (scripts/package.sh does)")
endif()
