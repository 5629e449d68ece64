# Apple silicon, macOS 13 and later: the libraries Tolvar.app links, static, built for the same
# minimum macOS as the app (CMakePresets.json, Info.plist), so nothing in the bundle needs more.
set(VCPKG_TARGET_ARCHITECTURE arm64)
set(VCPKG_CRT_LINKAGE dynamic)
set(VCPKG_LIBRARY_LINKAGE static)
set(VCPKG_CMAKE_SYSTEM_NAME Darwin)
set(VCPKG_OSX_ARCHITECTURES arm64)
set(VCPKG_OSX_DEPLOYMENT_TARGET 13.0)
# Release builds only: the app is a release, and the test build links them just as well.
set(VCPKG_BUILD_TYPE release)
