# Installs the libraries, the public headers, pkg-config files, a CMake
# package config and (for the USB library) its udev rule.
include(CMakePackageConfigHelpers)

set(VK_INCLUDE_SUBDIR "${CMAKE_INSTALL_INCLUDEDIR}/vktransport")
install(FILES ${VK_COMMON_PUBLIC_HEADERS} DESTINATION "${VK_INCLUDE_SUBDIR}/Common")
install(FILES "${CMAKE_SOURCE_DIR}/net/velkor_net.h" DESTINATION "${VK_INCLUDE_SUBDIR}/net")
install(FILES "${CMAKE_SOURCE_DIR}/usb/tevi_usb.h" DESTINATION "${VK_INCLUDE_SUBDIR}/usb")

install(TARGETS velkor_net tevi_usb EXPORT vktransportTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}")
install(EXPORT vktransportTargets NAMESPACE vktransport::
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/vktransport")
configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/vktransportConfig.cmake.in"
  "${CMAKE_BINARY_DIR}/vktransportConfig.cmake"
  INSTALL_DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/vktransport")
write_basic_package_version_file("${CMAKE_BINARY_DIR}/vktransportConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${CMAKE_BINARY_DIR}/vktransportConfig.cmake" "${CMAKE_BINARY_DIR}/vktransportConfigVersion.cmake"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/vktransport")

file(RELATIVE_PATH VK_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
foreach(pc velkor_net tevi_usb)
  configure_file("${CMAKE_SOURCE_DIR}/cmake/${pc}.pc.in" "${CMAKE_BINARY_DIR}/${pc}.pc" @ONLY)
  install(FILES "${CMAKE_BINARY_DIR}/${pc}.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endforeach()
