# The Debian package (scripts/package-linux): /usr/bin/tolvar with the leash its children run
# under and the GPU probe beside it (where the app looks for them), its desktop entry and its icon in
# the hicolor theme. Dependencies: what dpkg-shlibdeps finds the executable linked against, and
# what it needs that no linking shows: libgomp1 for the llama.cpp release's CPU build that the app
# installs, the web engine's helper process (libqt6webenginecore6-bin) and the roots that
# libcurl verifies GitHub's and Hugging Face's certificates with (ca-certificates).
include(GNUInstallDirs)
install(TARGETS tolvar tolvar-leash tolvar-gpu-probe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/tolvar.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/tolvar.png
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvar)
set(CPACK_PACKAGE_VENDOR "Tolvar")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Private chat-model host reachable from your phone")
set(CPACK_PACKAGE_DESCRIPTION "Tolvar runs llama.cpp's llama-server with a Gemma 3n model on this computer, \
puts its own gateway in front of it and publishes it through a Cloudflare quick tunnel; a QR code \
connects the phone app. On first start it downloads a pinned llama.cpp release, the model and a \
pinned cloudflared into ~/.local/share/Tolvar.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Tolvar maintainers <maintainers@tolvar.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgomp1, libqt6webenginecore6-bin, ca-certificates")
# A machine with a GPU runs llama.cpp's Vulkan build, which needs the Vulkan loader and a driver
# (Mesa's for AMD and Intel; NVIDIA's comes with its own driver). Recommended, not required:
# without them the app finds no Vulkan GPU and runs the CPU build.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libvulkan1, mesa-vulkan-drivers")
set(CPACK_STRIP_FILES ON)
include(CPack)
