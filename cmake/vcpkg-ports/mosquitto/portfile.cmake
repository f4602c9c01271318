# libmosquitto 2.0.11, as Debian 12 ships it and scripts/windows-build.sh
# builds it for MinGW: the library only, TLS on, threading off, and the same
# patches (no wake-up socket pair for clients driven by the program's own
# event loop; upstream: https://github.com/eclipse-mosquitto/mosquitto/pull/3062;
# and the import library installed beside the DLL's).
# The tarball is upstream's release, which Debian's orig tarball is byte for
# byte (same SHA-512).
vcpkg_download_distfile(ARCHIVE
  URLS "https://mosquitto.org/files/source/mosquitto-${VERSION}.tar.gz"
  FILENAME "mosquitto-${VERSION}.tar.gz"
  SHA512 d0c7c52cb76c4711e54f841217529326d682c4decfc7a1bc96d872904e68df444ca3918fab7ba041b62f7b5420c89c631227b69a8eec51fd2e2dd480d8244710
)
vcpkg_extract_source_archive(SOURCE_PATH
  ARCHIVE "${ARCHIVE}"
  PATCHES
    "${CMAKE_CURRENT_LIST_DIR}/../../../scripts/windows/mosquitto-external-loop.patch"
    "${CMAKE_CURRENT_LIST_DIR}/../../../scripts/windows/mosquitto-import-library.patch"
)

string(COMPARE EQUAL "${VCPKG_LIBRARY_LINKAGE}" "static" static)
vcpkg_cmake_configure(
  SOURCE_PATH "${SOURCE_PATH}"
  OPTIONS
    -DWITH_TLS=ON -DWITH_TLS_PSK=ON
    -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF
    -DDOCUMENTATION=OFF -DWITH_CJSON=OFF -DWITH_THREADING=OFF -DWITH_LIB_CPP=OFF -DWITH_SRV=OFF
    -DWITH_STATIC_LIBRARIES=${static}
)
vcpkg_cmake_install()
vcpkg_copy_pdbs()
vcpkg_fixup_pkgconfig()
file(REMOVE_RECURSE "${CURRENT_PACKAGES_DIR}/debug/include" "${CURRENT_PACKAGES_DIR}/debug/share")
vcpkg_install_copyright(FILE_LIST "${SOURCE_PATH}/LICENSE.txt" "${SOURCE_PATH}/epl-v20" "${SOURCE_PATH}/edl-v10")
