# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts where, the velmara-try tool (for the build tree and
# for the installed tree), and the Debian package that CPack builds (`make package`),
# with the changelog, copyright file and lintian override of cmake/debian/.
# Included from the top-level CMakeLists.txt after every target is known; needs the
# wrapper and both stand-ins.
include(GNUInstallDirs)
# `make package` builds everything first (the package target's own dependency);
# installing does not, so that packing an already built tree, as the package test
# does, never starts a build.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(VELMARA_TRY_LIBEXEC "${CMAKE_INSTALL_LIBEXECDIR}/velmara")
set(VELMARA_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/velmara")

# velmara-try, twice from one template: in the build tree it runs the programs just
# built; installed, it finds velmara beside itself and the stand-ins in
# libexec/velmara, whatever the prefix. ($here is the script's own folder.)
function(velmara_configure_try out_dir velmara sim_bin)
  set(TRY_VELMARA "${velmara}")
  set(TRY_SIM_BIN "${sim_bin}")
  configure_file(${PROJECT_SOURCE_DIR}/tools/velmara-try.in
                 ${CMAKE_CURRENT_BINARY_DIR}/tools/configured/${out_dir}/velmara-try @ONLY)
  file(COPY ${CMAKE_CURRENT_BINARY_DIR}/tools/configured/${out_dir}/velmara-try
       DESTINATION ${CMAKE_CURRENT_BINARY_DIR}/tools/${out_dir}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endfunction()
velmara_configure_try(. "${PROJECT_BINARY_DIR}/wrapper/velmara" "${VELMARA_SIM_BIN}")
file(RELATIVE_PATH TRY_BIN_TO_LIBEXEC "/${CMAKE_INSTALL_BINDIR}" "/${VELMARA_TRY_LIBEXEC}")
velmara_configure_try(for-install "\$here/velmara" "\$here/${TRY_BIN_TO_LIBEXEC}")

# A file of the package compressed as Debian installs manual pages and changelogs
# (gzip -9 -n: no name, no time stamp), or as it is without gzip.
find_program(VELMARA_GZIP gzip)
function(velmara_compressed source name out_var)
  if(VELMARA_GZIP)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/packaged/${name}.gz)
    set(command ${VELMARA_GZIP} -9 -n -c ${source} > ${out})
  else()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/packaged/${name})
    set(command ${CMAKE_COMMAND} -E copy ${source} ${out})
  endif()
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/packaged
                     COMMAND ${command}
                     DEPENDS ${source})
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()

# The manual pages, and the Debian changelog of this version.
velmara_compressed(${PROJECT_SOURCE_DIR}/docs/velmara.1 velmara.1 VELMARA_MAN_PAGE)
velmara_compressed(${PROJECT_SOURCE_DIR}/docs/velmara-try.1 velmara-try.1 VELMARA_TRY_MAN_PAGE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaged/changelog @ONLY)
velmara_compressed(${CMAKE_CURRENT_BINARY_DIR}/packaged/changelog changelog VELMARA_CHANGELOG)
add_custom_target(velmara_man_page ALL
                  DEPENDS ${VELMARA_MAN_PAGE} ${VELMARA_TRY_MAN_PAGE} ${VELMARA_CHANGELOG})

install(TARGETS velmara RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${VELMARA_MAN_PAGE} ${VELMARA_TRY_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/tools/for-install/velmara-try
        DESTINATION ${CMAKE_INSTALL_BINDIR})
# The stand-ins that velmara-try runs; kept off PATH so that they never shadow a
# real VirtualBox.
install(TARGETS VBoxManage gavra-client-sim RUNTIME DESTINATION ${VELMARA_TRY_LIBEXEC})
# The VBoxControl that the stand-in's VMs give their guests, where it looks for it.
install(TARGETS VBoxControl RUNTIME DESTINATION ${VELMARA_TRY_LIBEXEC}/guest)
# The installed README shows the installed commands; the source tree's shows make.
install(FILES docs/README.installed.md DESTINATION ${VELMARA_DOC_DIR} RENAME README.md)
install(FILES docs/job-file.md docs/guest-protocol.md docs/guest-image.md docs/troubleshooting.md
              ${VELMARA_CHANGELOG} cmake/debian/copyright
        DESTINATION ${VELMARA_DOC_DIR})
# The stand-ins' own guides, which velmara-try's manual page refers to: the
# client's script language and the VirtualBox stand-in's fault file.
install(FILES sim/client/README.md DESTINATION ${VELMARA_DOC_DIR} RENAME client-script.md)
install(FILES sim/vbox/README.md DESTINATION ${VELMARA_DOC_DIR} RENAME virtualbox-stand-in.md)
# Why the statically linked stand-in is so (read by lintian).
install(FILES cmake/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME velmara)
install(DIRECTORY examples/ DESTINATION ${VELMARA_DOC_DIR}/examples
        USE_SOURCE_PERMISSIONS)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmara)
set(CPACK_PACKAGE_VENDOR "velmara developers")
# The same address is in cmake/debian/copyright and changelog.in.
set(CPACK_PACKAGE_CONTACT "velmara developers <developers@velmara.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "job wrapper that runs volunteer-computing tasks in VirtualBox VMs")
# Each line of the long description stays within 80 columns in the control file.
# One string, not a list: a list would lose the description's semicolons.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
velmara is started by the volunteer's Gavra client in a task's slot directory,\n\
as if it were the project's application. It builds, registers and starts a\n\
VirtualBox virtual machine for the task through VBoxManage and supervises it.\n\
It relays the client's suspend, resume, quit and abort, checkpoints with\n\
snapshots, and ends the task with the right status and exit files.\n\
.\n\
velmara --check checks a job description before it is shipped. velmara-try\n\
runs a job and its guest program against the included stand-ins for\n\
VirtualBox and the client, and summarises what a volunteer's machine would do.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS virtualbox)
set(CPACK_STRIP_FILES ON)
find_program(VELMARA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VELMARA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()
include(CPack)
