# How many compiles run at once, by memory as well as by cores.
#
# Most sources need 150 to 450 MB in the compiler, but the batch files of the library (eight
# sources in one compiler run, see vesk_batch_sources) need far more: a batch of the repository
# component or of the call frame peaked at 1.66 to 1.70 GB in cc1plus at -O3, and 1.73 GB at -Og
# under the sanitizers (a player batch 0.3 to 0.45 GB). Run by cores alone, 15 of them at once
# need close to 26 GB, and the kernel kills compilers on a machine with 16 or 24 GB. With Ninja
# the batched targets compile in a pool of their own, `vesk_heavy`, of one job for every 2 GB in
# three quarters of the memory this build may use (the machine's, or its control group's limit
# when lower); the last quarter is for the other compiles, which still run as many at once as
# there are cores (ninja -j: scripts/build.sh sets it from VESK_BUILD_JOBS, or the cores). The
# links run in `vesk_link`, sized the same way.
#
#   -DVESK_HEAVY_JOBS=N   jobs in the heavy pool (default: 3/4 of the memory / VESK_HEAVY_JOB_MB)
#   -DVESK_LINK_JOBS=N    links at once (default: 3/4 of the memory / VESK_LINK_JOB_MB)
#   VESK_BUILD_JOBS=N     (environment, at configure time and in scripts/build.sh) all jobs at
#                         once; the pools never exceed it.

set(VESK_HEAVY_JOB_MB 2048 CACHE STRING "Memory one heavy compile may take, in MB")
set(VESK_LINK_JOB_MB 2048 CACHE STRING "Memory one link may take, in MB")

# The memory this build may use: the machine's, or less when the control group this configure
# runs in, or one of its parents, has a lower limit (cgroup v2 memory.max, or the v1 memory
# controller's memory.limit_in_bytes).
function(vesk_cgroup_limit_mb out group root limit_name)
  set(lowest "")
  while(TRUE)
    set(limit_file "${root}${group}/${limit_name}")
    if(EXISTS "${limit_file}")
      file(READ "${limit_file}" limit)
      string(STRIP "${limit}" limit)
      # "max", or v1's "no limit" of about 2^63, which CMake's arithmetic cannot hold.
      string(LENGTH "${limit}" digits)
      if(limit MATCHES "^[0-9]+$" AND digits LESS 19)
        math(EXPR limit_mb "${limit} / 1048576")
        if(lowest STREQUAL "" OR limit_mb LESS lowest)
          set(lowest ${limit_mb})
        endif()
      endif()
    endif()
    if(group STREQUAL "/" OR group STREQUAL "")
      break()
    endif()
    cmake_path(GET group PARENT_PATH group)
  endwhile()
  set(${out} "${lowest}" PARENT_SCOPE)
endfunction()

function(vesk_build_memory_mb out)
  cmake_host_system_information(RESULT memory QUERY TOTAL_PHYSICAL_MEMORY)
  if(EXISTS /proc/self/cgroup)
    file(STRINGS /proc/self/cgroup groups)
    foreach(line IN LISTS groups)
      set(limit "")
      if(line MATCHES "^0::(.*)$")
        vesk_cgroup_limit_mb(limit "${CMAKE_MATCH_1}" /sys/fs/cgroup memory.max)
      elseif(line MATCHES "^[0-9]+:([^:]*,)?memory(,[^:]*)?:(.*)$")
        vesk_cgroup_limit_mb(limit "${CMAKE_MATCH_3}" /sys/fs/cgroup/memory memory.limit_in_bytes)
      endif()
      if(NOT limit STREQUAL "" AND limit LESS memory)
        set(memory ${limit})
      endif()
    endforeach()
  endif()
  set(${out} ${memory} PARENT_SCOPE)
endfunction()

function(vesk_pool_size out memory per_job cores)
  math(EXPR jobs "${memory} * 3 / 4 / ${per_job}")
  if(jobs LESS 1)
    set(jobs 1)
  endif()
  if(jobs GREATER cores)
    set(jobs ${cores})
  endif()
  set(${out} ${jobs} PARENT_SCOPE)
endfunction()

if(CMAKE_GENERATOR MATCHES "Ninja")
  cmake_host_system_information(RESULT vesk_cores QUERY NUMBER_OF_LOGICAL_CORES)
  if(DEFINED ENV{VESK_BUILD_JOBS} AND "$ENV{VESK_BUILD_JOBS}" MATCHES "^[1-9][0-9]*$")
    set(vesk_cores $ENV{VESK_BUILD_JOBS})
  endif()
  vesk_build_memory_mb(vesk_memory_mb)
  if(NOT VESK_HEAVY_JOBS)
    vesk_pool_size(vesk_heavy_jobs ${vesk_memory_mb} ${VESK_HEAVY_JOB_MB} ${vesk_cores})
  else()
    set(vesk_heavy_jobs ${VESK_HEAVY_JOBS})
  endif()
  if(NOT VESK_LINK_JOBS)
    vesk_pool_size(vesk_link_jobs ${vesk_memory_mb} ${VESK_LINK_JOB_MB} ${vesk_cores})
  else()
    set(vesk_link_jobs ${VESK_LINK_JOBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS vesk_heavy=${vesk_heavy_jobs} vesk_link=${vesk_link_jobs})
  set(CMAKE_JOB_POOL_LINK vesk_link)
  message(STATUS "Build jobs: ${vesk_cores} at once, ${vesk_heavy_jobs} heavy compiles and ${vesk_link_jobs} links "
                 "(${vesk_memory_mb} MB of memory)")
endif()

# Puts a target's compiles into the heavy pool.
function(vesk_heavy_compiles target)
  if(CMAKE_GENERATOR MATCHES "Ninja")
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE vesk_heavy)
  endif()
endfunction()
