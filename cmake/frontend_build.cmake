# Builds the front end in its own folder when its inputs changed: `npm ci` when the lock file changed (or
# node_modules is gone), `vite build` when any source did (or dist/ is gone). One stamp beside dist/,
# "dist.stamp", records the lock's and the sources' digests; ".dist.lock" beside it keeps two build trees from
# building at once, so every build tree embeds the same dist/.
#
# cmake -DFRONTEND=<folder> -DNPM=<npm> -P frontend_build.cmake
cmake_minimum_required(VERSION 3.25)

set(stamp "${FRONTEND}/dist.stamp")
if(NOT EXISTS "${FRONTEND}/package-lock.json")
  message(FATAL_ERROR "frontend: ${FRONTEND}/package-lock.json is missing; `npm ci` needs the committed lock")
endif()
file(LOCK "${FRONTEND}/.dist.lock" GUARD PROCESS TIMEOUT 3600)

# The sources: the folder's own files and everything under src/, public/ and scripts/ (the notices list is made
# from scripts/; never node_modules, dist or the browser tests).
file(GLOB top LIST_DIRECTORIES false RELATIVE "${FRONTEND}" "${FRONTEND}/*")
list(REMOVE_ITEM top dist.stamp .dist.lock)
file(GLOB_RECURSE nested LIST_DIRECTORIES false RELATIVE "${FRONTEND}" "${FRONTEND}/src/*" "${FRONTEND}/public/*"
     "${FRONTEND}/scripts/*")
set(inputs ${top} ${nested})
list(SORT inputs)
set(listing "")
foreach(f IN LISTS inputs)
  file(SHA256 "${FRONTEND}/${f}" h)
  string(APPEND listing "${h}  ${f}\n")
endforeach()
string(SHA256 sources_sha "${listing}")
file(SHA256 "${FRONTEND}/package-lock.json" lock_sha)

set(old "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" old)
endif()
set(want "lock ${lock_sha}\nsources ${sources_sha}\n")
if(old STREQUAL want AND IS_DIRECTORY "${FRONTEND}/node_modules" AND EXISTS "${FRONTEND}/dist/index.html")
  return()
endif()

# A build that fails half-way leaves only the lock's line, so the next one builds again.
file(REMOVE "${stamp}")
if(NOT old MATCHES "lock ${lock_sha}\n" OR NOT IS_DIRECTORY "${FRONTEND}/node_modules")
  message(STATUS "frontend: npm ci")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frontend: npm ci failed (${rc})")
  endif()
endif()
file(WRITE "${stamp}" "lock ${lock_sha}\n")
message(STATUS "frontend: vite build")
execute_process(COMMAND "${FRONTEND}/node_modules/.bin/vite" build --base /
                WORKING_DIRECTORY "${FRONTEND}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS "${FRONTEND}/dist/index.html")
  message(FATAL_ERROR "frontend: vite build failed (${rc})")
endif()
file(WRITE "${stamp}" "${want}")
