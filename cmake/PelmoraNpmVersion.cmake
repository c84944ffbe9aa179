# The npm package's version for the build's version: X.Y.Z as it is, and
# X.Y.Z-dev+<commit> as X.Y.Z-dev.<commit>, a pre-release that npm ranks
# below X.Y.Z. A commit of digits only that begins with 0 would be a
# numeric identifier with a leading zero, which semver refuses: it gets a
# "g" before it, as git describe writes commits.
#   pelmora_npm_version(<build version> <result variable>)
function(pelmora_npm_version build_version result)
  if(build_version MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)-dev\\+(.+)$")
    set(commit ${CMAKE_MATCH_2})
    set(core ${CMAKE_MATCH_1})
    if(commit MATCHES "^0[0-9]*$")
      set(commit g${commit})
    endif()
    set(${result} ${core}-dev.${commit} PARENT_SCOPE)
  else()
    set(${result} ${build_version} PARENT_SCOPE)
  endif()
endfunction()
