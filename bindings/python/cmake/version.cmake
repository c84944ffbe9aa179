# The wheel's version for the build's version, as Python's packaging
# spells versions: X.Y.Z as it is, and X.Y.Z-dev+<commit> as the
# development release X.Y.Z.dev0+g<commit>, which pip ranks below X.Y.Z
# (the "g", as git describe writes commits, keeps a commit of digits from
# losing its leading zeros to the version's normal form).
#   pelmora_python_version(<build version> <result variable>)
function(pelmora_python_version build_version result)
  if(build_version MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)-dev\\+(.+)$")
    set(${result} ${CMAKE_MATCH_1}.dev0+g${CMAKE_MATCH_2} PARENT_SCOPE)
  else()
    set(${result} ${build_version} PARENT_SCOPE)
  endif()
endfunction()

# The wheel's file name: both Windows pointer sizes, any Python 3.
#   pelmora_python_wheel_name(<build version> <result variable>)
function(pelmora_python_wheel_name build_version result)
  pelmora_python_version("${build_version}" version)
  string(REPLACE "-" "_" version "${version}")
  set(${result} pelmora-${version}-py3-none-win32.win_amd64.whl PARENT_SCOPE)
endfunction()
