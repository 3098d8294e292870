# Bullet's linear-math, collision and dynamics parts built thread-safe (BT_THREADSAFE) as a
# static position-independent library of this build, `vesk_bullet`: Debian's binary package is
# built without thread support. The source is Debian's source package `bullet`, which
# scripts/deps.d/bullet-source.sh fetches into a machine-wide cache; each build tree unpacks
# the three parts once and compiles them like the rest of the build (through the compiler
# cache), so a fresh clone on a machine that built them before compiles nothing new.
#
# Bullet is built optimised and without our warnings whatever the build type; under the
# sanitizers it is instrumented like our own code, so a fault of ours that corrupts its state on
# a job thread is caught where it happens.

set(VESK_BULLET_VERSION "3.24+dfsg")
set(VESK_BULLET_SHA256 "43c1edae2024ba18bb5d7bfd3bb2394b066a79151a29789504a2d8efcdc333d7")
set(_bullet_tarball_name "bullet_${VESK_BULLET_VERSION}.orig.tar.xz")

set(_bullet_caches)
if(DEFINED ENV{VESK_SOURCE_CACHE})
  list(APPEND _bullet_caches "$ENV{VESK_SOURCE_CACHE}")
endif()
list(APPEND _bullet_caches "/var/cache/vesk-sources" "$ENV{HOME}/.cache/vesk-sources")
set(VESK_BULLET_TARBALL "" CACHE FILEPATH "Debian's bullet ${VESK_BULLET_VERSION} source tarball")
if(NOT VESK_BULLET_TARBALL OR NOT EXISTS "${VESK_BULLET_TARBALL}")
  foreach(cache IN LISTS _bullet_caches)
    if(EXISTS "${cache}/bullet/${_bullet_tarball_name}")
      set(VESK_BULLET_TARBALL "${cache}/bullet/${_bullet_tarball_name}" CACHE FILEPATH
          "Debian's bullet ${VESK_BULLET_VERSION} source tarball" FORCE)
      break()
    endif()
  endforeach()
endif()
if(NOT VESK_BULLET_TARBALL OR NOT EXISTS "${VESK_BULLET_TARBALL}")
  message(FATAL_ERROR "Debian's bullet ${VESK_BULLET_VERSION} source package is not fetched: run "
                      "scripts/install-deps.sh (or scripts/deps.d/bullet-source.sh), or set VESK_BULLET_TARBALL")
endif()

set(_bullet_root "${CMAKE_BINARY_DIR}/_deps/bullet-${VESK_BULLET_VERSION}")
set(_bullet_stamp "${_bullet_root}/unpacked-${VESK_BULLET_SHA256}")
if(NOT EXISTS "${_bullet_stamp}")
  file(SHA256 "${VESK_BULLET_TARBALL}" _bullet_sha256)
  if(NOT _bullet_sha256 STREQUAL VESK_BULLET_SHA256)
    message(FATAL_ERROR "${VESK_BULLET_TARBALL} is not Debian's bullet ${VESK_BULLET_VERSION} source "
                        "(sha256 ${_bullet_sha256}); remove it and run scripts/deps.d/bullet-source.sh")
  endif()
  file(REMOVE_RECURSE "${_bullet_root}")
  file(ARCHIVE_EXTRACT INPUT "${VESK_BULLET_TARBALL}" DESTINATION "${_bullet_root}.unpacking"
       PATTERNS "bullet3-3.24/src/LinearMath" "bullet3-3.24/src/BulletCollision" "bullet3-3.24/src/BulletDynamics"
                "bullet3-3.24/src/btBulletCollisionCommon.h" "bullet3-3.24/src/btBulletDynamicsCommon.h"
                "bullet3-3.24/LICENSE.txt")
  file(RENAME "${_bullet_root}.unpacking/bullet3-3.24" "${_bullet_root}")
  file(REMOVE_RECURSE "${_bullet_root}.unpacking")
  file(WRITE "${_bullet_stamp}" "${VESK_BULLET_TARBALL}\n")
endif()

file(GLOB_RECURSE _bullet_sources
     "${_bullet_root}/src/LinearMath/*.cpp" "${_bullet_root}/src/BulletCollision/*.cpp"
     "${_bullet_root}/src/BulletDynamics/*.cpp")
add_library(vesk_bullet STATIC ${_bullet_sources})
set_target_properties(vesk_bullet PROPERTIES POSITION_INDEPENDENT_CODE ON UNITY_BUILD OFF)
target_include_directories(vesk_bullet SYSTEM PUBLIC "${_bullet_root}/src")
# BT_THREADSAFE changes the layout of shared classes, so everything that includes Bullet's
# headers must see it too.
target_compile_definitions(vesk_bullet PUBLIC BT_THREADSAFE=1)
target_compile_options(vesk_bullet PRIVATE -w -O2)
find_package(Threads REQUIRED)
target_link_libraries(vesk_bullet PUBLIC Threads::Threads)
