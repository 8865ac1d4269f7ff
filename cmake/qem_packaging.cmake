# Installation layout and the Debian package. Every program goes to bin/ beside the others, so
# that qem_par finds forkqem and forkqem the workers in the installed layout as in the build
# tree; the bundled example and the README go to share/.
include(GNUInstallDirs)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/example/ DESTINATION ${CMAKE_INSTALL_DATADIR}/qem/example)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/qem)

set(CPACK_PACKAGE_NAME qem)
set(CPACK_PACKAGE_VENDOR "QEM developers")
set(CPACK_PACKAGE_CONTACT "QEM developers <qem@localhost>")
set(CPACK_PACKAGE_VERSION 2025.01.19)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "processing of rotation-method single-crystal X-ray diffraction data")
set(CPACK_PACKAGE_DESCRIPTION "From detector frames to corrected reflection intensities \
(qem_par with its workers and forkqem), with programs for scaling several data sets, export to \
refinement programs, frame and cell tools.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The shared libraries the programs link come from dpkg-shlibdeps; the decompressors of
# compressed frames and ssh for the cluster nodes are started as outside programs, and HDF5
# loads the filters of compressed data sets other than bitshuffle-LZ4 as plug-ins.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gzip, bzip2, xz-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client, hdf5-filter-plugin, bitshuffle")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "slurm-client")
include(CPack)
