# The rule of cmake/PelmoraVersion.cmake on a scratch repository, run with
# cmake -P: only the commit that the tag v<X.Y.Z> names is the release
# X.Y.Z; any other commit is X.Y.Z-dev+<commit>, and a tree without git is
# X.Y.Z-dev. Both of the latter are pre-releases.
#   -D SOURCE_DIR=<source tree> -D SCRATCH=<empty folder to use>
cmake_minimum_required(VERSION 3.21)
include(${SOURCE_DIR}/cmake/PelmoraVersion.cmake)
find_program(GIT NAMES git REQUIRED)

file(REMOVE_RECURSE ${SCRATCH})
# The scratch folder lies in a build tree that may lie in a checkout: git
# must not look above it.
set(ENV{GIT_CEILING_DIRECTORIES} "${SCRATCH}")
file(MAKE_DIRECTORY ${SCRATCH}/repo ${SCRATCH}/plain)
function(git)
  execute_process(COMMAND ${GIT} -C ${SCRATCH}/repo -c user.name=test -c user.email=test@test
                          -c commit.gpgsign=false -c tag.gpgsign=false ${ARGN}
                  OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed
                  ERROR_VARIABLE errors)
  if(failed)
    message(FATAL_ERROR "git ${ARGN}: ${errors}")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()
function(commit)
  git(commit -q --allow-empty -m "a commit")
  git(rev-parse --short=12 HEAD)
  set(head "${git_out}" PARENT_SCOPE)
endfunction()

set(problems "")
function(expect what folder version prerelease)
  pelmora_describe_version(${folder} 0.1.0 got_version got_prerelease files)
  if(NOT got_version STREQUAL version OR NOT got_prerelease STREQUAL prerelease)
    string(APPEND problems "\n  ${what}: ${got_version} (pre-release ${got_prerelease}), "
                           "expected ${version} (pre-release ${prerelease})")
    set(problems "${problems}" PARENT_SCOPE)
  endif()
endfunction()

git(init -q)
commit()
expect("an untagged commit" ${SCRATCH}/repo "0.1.0-dev+${head}" TRUE)
git(tag v0.1.0)
expect("the commit of tag v0.1.0" ${SCRATCH}/repo "0.1.0" FALSE)
git(tag -a -m "annotated" v0.1.0-notes)
expect("the same commit with a second, annotated tag" ${SCRATCH}/repo "0.1.0" FALSE)
commit()
expect("a commit after the release" ${SCRATCH}/repo "0.1.0-dev+${head}" TRUE)
git(tag v0.2.0)
expect("a tag of another version than the project's" ${SCRATCH}/repo "0.1.0-dev+${head}" TRUE)
git(tag 0.1.0)
expect("a tag without its v" ${SCRATCH}/repo "0.1.0-dev+${head}" TRUE)
expect("a tree without git" ${SCRATCH}/plain "0.1.0-dev" TRUE)

file(REMOVE_RECURSE ${SCRATCH})
if(problems)
  message(FATAL_ERROR "the version rule:${problems}")
endif()
message(STATUS "the version rule: a release only at its tag, a dev version everywhere else")
