# The version a build calls itself. A release is what a tag makes: a build of
# the commit that the tag v<X.Y.Z> names (X.Y.Z being project(VERSION)) is
# X.Y.Z; every other build says that it is not that release, in its file
# names, its --version and its version resources' strings:
# X.Y.Z-dev+<commit>, or X.Y.Z-dev where there is no git checkout to ask.
# The numeric parts (the resources' fixed fields, the CMake package's
# version file, pelmora.pc) stay X.Y.Z.
#   pelmora_describe_version(<source dir> <X.Y.Z> <out version> <out prerelease>
#                            <out files>)
# <out prerelease> is TRUE for every build that is not the release; <out
# files> lists the git files whose change moves the version (HEAD, the
# branch, the tags), for CMAKE_CONFIGURE_DEPENDS.
function(pelmora_describe_version source_dir base out_version out_prerelease out_files)
  set(version "${base}-dev")
  set(prerelease TRUE)
  set(files "")
  find_program(PELMORA_GIT NAMES git)
  if(PELMORA_GIT)
    execute_process(COMMAND ${PELMORA_GIT} -C ${source_dir} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE commit RESULT_VARIABLE failed
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND commit MATCHES "^[0-9a-f]+$")
      execute_process(COMMAND ${PELMORA_GIT} -C ${source_dir} tag --points-at HEAD
                      OUTPUT_VARIABLE tags OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      string(REPLACE "\n" ";" tags "${tags}")
      if("v${base}" IN_LIST tags)
        set(version "${base}")
        set(prerelease FALSE)
      else()
        set(version "${base}-dev+${commit}")
      endif()
      execute_process(COMMAND ${PELMORA_GIT} -C ${source_dir} rev-parse --symbolic-full-name HEAD
                      OUTPUT_VARIABLE branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      foreach(name HEAD ${branch} packed-refs refs/tags)
        execute_process(COMMAND ${PELMORA_GIT} -C ${source_dir} rev-parse --path-format=absolute
                                --git-path ${name}
                        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(path AND EXISTS "${path}")
          list(APPEND files "${path}")
        endif()
      endforeach()
    endif()
  endif()
  set(${out_version} "${version}" PARENT_SCOPE)
  set(${out_prerelease} ${prerelease} PARENT_SCOPE)
  set(${out_files} "${files}" PARENT_SCOPE)
endfunction()
