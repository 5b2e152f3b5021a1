# Cross-compiles posnode for the till box: a 32-bit ARMv6 processor with VFP
# (ARM1176), on Debian's armel toolchain (ARMv5TE baseline, soft-float calling
# convention) told to use the ARMv6 instructions and the VFP unit.
#
# Everything is linked statically, so the box needs none of the libraries
# installed. POSNODE_ARM_SYSROOT names the armel tree to build against: Debian's
# armel -dev packages, plus libcurl, libusb and cpp-httplib built by
# scripts/build-arm.sh under its /usr/local. Tests and the other programs built
# here run under qemu-arm emulating an ARM1176.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv6)
set(POSNODE_TARGET_TRIPLET arm-linux-gnueabi)

if(NOT POSNODE_ARM_SYSROOT AND DEFINED ENV{POSNODE_ARM_SYSROOT})
  set(POSNODE_ARM_SYSROOT "$ENV{POSNODE_ARM_SYSROOT}")
endif()
if(NOT POSNODE_ARM_SYSROOT OR NOT EXISTS "${POSNODE_ARM_SYSROOT}/usr/lib/${POSNODE_TARGET_TRIPLET}")
  message(FATAL_ERROR "POSNODE_ARM_SYSROOT must name an armel sysroot (scripts/build-arm.sh makes one); "
                      "got '${POSNODE_ARM_SYSROOT}'")
endif()
# Kept for the try_compile projects CMake runs while configuring.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES POSNODE_ARM_SYSROOT)

set(CMAKE_C_COMPILER ${POSNODE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${POSNODE_TARGET_TRIPLET}-g++)
set(CMAKE_SYSROOT "${POSNODE_ARM_SYSROOT}")

set(POSNODE_ARM_CPU_FLAGS "-march=armv6 -mfpu=vfp -mfloat-abi=softfp")
# Each function and object in its own section, so the linker can drop what
# the static libraries bring and nothing calls (the box's storage is small).
string(APPEND POSNODE_ARM_CPU_FLAGS " -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${POSNODE_ARM_CPU_FLAGS}")
# -Wno-psabi: g++ notes an ABI change of GCC 7.1 at every std::vector<double> argument.
set(CMAKE_CXX_FLAGS_INIT "${POSNODE_ARM_CPU_FLAGS} -Wno-psabi")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--gc-sections")
# Some 64-bit atomics are library calls on ARMv6.
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic")
set(POSNODE_STATIC ON CACHE BOOL "Link every library statically" FORCE)

set(CMAKE_FIND_ROOT_PATH "${POSNODE_ARM_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${POSNODE_TARGET_TRIPLET})

# pkg-config looks only in the sysroot, and prefixes what it finds with it.
set(ENV{PKG_CONFIG_LIBDIR}
    "${POSNODE_ARM_SYSROOT}/usr/local/lib/pkgconfig:${POSNODE_ARM_SYSROOT}/usr/lib/${POSNODE_TARGET_TRIPLET}/pkgconfig:${POSNODE_ARM_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${POSNODE_ARM_SYSROOT}")

find_program(POSNODE_QEMU_ARM qemu-arm)
if(NOT POSNODE_QEMU_ARM)
  message(FATAL_ERROR "qemu-arm not found (Debian package qemu-user): the ARM tests run under it")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${POSNODE_QEMU_ARM};-cpu;arm1176")
