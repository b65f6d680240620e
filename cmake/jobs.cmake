# Ninja runs this tree's compiles and links in two pools, each as deep as the memory free when the
# tree is configured holds jobs of its budget (scripts/jobs), and never deeper than the processors
# this process may use: a compile per processor of the heavier sources wants more memory than a
# laptop of 8 cores has, or than a shared machine has left beside another build, and the kernel
# then kills compiles. Each pool is sized to the whole of the free memory, as scripts/build
# compiles everything before it links anything; a build by hand (cmake --build) may run the two
# pools beside each other.
#
# A budget is the peak resident memory of the heaviest job of its kind, measured with g++ 12 and
# ld.bfd, with room to grow:
#   compile 1500 MB  client and test sources reach 1.3 GB, sanitized, at -O2 -g1 or at -O3 -g1
#                    alike. Two sanitized ones went over (the collision library's triangles at
#                    2.5 GB, the assembled application's tests at 2.0 GB while they were one file),
#                    but five compiles at once in the build's own order stay within five budgets:
#                    the sanitized tree, built whole in a cgroup of 8 GB, peaked at 6.6 GB
#   link    6500 MB  sanitized: the client's tests take 5.8 GB, the program, the GPU and e2e tests
#                    and the headless client 3.6 to 4.0 GB
#           1000 MB  otherwise: 0.7 GB at most
# Pools set by hand (CMAKE_JOB_POOLS, CMAKE_JOB_POOL_COMPILE or _LINK) are left as they are.
if(NOT CMAKE_GENERATOR MATCHES "Ninja" OR NOT CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux"
   OR DEFINED CMAKE_JOB_POOLS OR DEFINED CMAKE_JOB_POOL_COMPILE OR DEFINED CMAKE_JOB_POOL_LINK)
  return()
endif()
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  return()
endif()

set(brumak_compile_job_mb 1500)
if(BRUMAK_SANITIZE OR BRUMAK_FUZZ)
  set(brumak_link_job_mb 6500)
else()
  set(brumak_link_job_mb 1000)
endif()

execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/jobs ${brumak_compile_job_mb} ${brumak_link_job_mb}
  OUTPUT_VARIABLE brumak_jobs OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE brumak_jobs_result)
execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/jobs
  OUTPUT_VARIABLE brumak_free OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT brumak_jobs_result EQUAL 0 OR NOT brumak_jobs MATCHES "^[0-9]+ [0-9]+$" OR NOT brumak_free MATCHES "^[0-9]+ [0-9]+$")
  message(WARNING "scripts/jobs could not size the build's pools: ${brumak_jobs}")
  return()
endif()
string(REPLACE " " ";" brumak_jobs "${brumak_jobs}")
list(GET brumak_jobs 0 brumak_compile_jobs)
list(GET brumak_jobs 1 brumak_link_jobs)
string(REPLACE " " ";" brumak_free "${brumak_free}")
list(GET brumak_free 0 brumak_free_cores)
list(GET brumak_free 1 brumak_free_mb)

set_property(GLOBAL PROPERTY JOB_POOLS compile=${brumak_compile_jobs} link=${brumak_link_jobs})
set(CMAKE_JOB_POOL_COMPILE compile)
set(CMAKE_JOB_POOL_LINK link)
message(STATUS "Jobs at once: compile ${brumak_compile_jobs} of ${brumak_compile_job_mb} MB, "
  "link ${brumak_link_jobs} of ${brumak_link_job_mb} MB (${brumak_free_mb} MB free, ${brumak_free_cores} processors)")
