# Whether and where the SANE back-end vkref (backend/) is built and installed.
#
# VK_BUILD_SANE_BACKEND is on when libsane-dev is found (sane/sane.h and
# the pkg-config file sane-backends). Installed:
#  - libsane-vkref.so.1 into SANE's back-end folder: with the prefix /usr
#    the one SANE itself uses, <libdir>/sane from sane-backends.pc; under
#    any other prefix <libdir>/sane below the prefix (VKREF_BACKEND_DIR);
#  - vkref.conf and dll.d/vkref into SANE's config folder: /etc/sane.d with
#    the prefix /usr, etc/sane.d below any other (VKREF_CONFIG_DIR).
find_package(PkgConfig QUIET)
set(vk_sane_found OFF)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(VK_SANE QUIET sane-backends)
endif()
find_path(VK_SANE_INCLUDE_DIR sane/sane.h)
if(VK_SANE_FOUND AND VK_SANE_INCLUDE_DIR AND EXISTS "${VK_SANE_INCLUDE_DIR}/sane/saneopts.h")
  set(vk_sane_found ON)
endif()
option(VK_BUILD_SANE_BACKEND "Build the SANE back-end vkref (needs libsane-dev)" ${vk_sane_found})
if(VK_BUILD_SANE_BACKEND AND NOT vk_sane_found)
  message(FATAL_ERROR "VK_BUILD_SANE_BACKEND needs libsane-dev (sane/sane.h, sane/saneopts.h, sane-backends.pc)")
endif()

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  if(VK_SANE_FOUND)
    pkg_get_variable(vk_sane_libdir sane-backends libdir)
  endif()
  if(vk_sane_libdir)
    set(VKREF_BACKEND_DIR "${vk_sane_libdir}/sane")
  else()
    set(VKREF_BACKEND_DIR "${CMAKE_INSTALL_LIBDIR}/sane")
  endif()
  set(VKREF_CONFIG_DIR "/etc/sane.d")
  set(VKREF_CONFIG_DIR_FULL "/etc/sane.d")
else()
  set(VKREF_BACKEND_DIR "${CMAKE_INSTALL_LIBDIR}/sane")
  set(VKREF_CONFIG_DIR "${CMAKE_INSTALL_SYSCONFDIR}/sane.d")
  set(VKREF_CONFIG_DIR_FULL "${CMAKE_INSTALL_FULL_SYSCONFDIR}/sane.d")
endif()
