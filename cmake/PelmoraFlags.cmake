# The compile flags shared by every build of this tree, the Windows one and
# the host fuzz build alike, as interface targets to link:
#   pelmora_warnings       the warnings every target of ours compiles with
#   pelmora_library_flags  what a C-ABI DLL may use of C++: no exceptions or
#                          RTTI across the ABI, and no function-local statics
#                          that run code (the library and the simulator)
add_library(pelmora_warnings INTERFACE)
target_compile_options(pelmora_warnings INTERFACE -Wall -Wextra -Wshadow)

add_library(pelmora_library_flags INTERFACE)
target_compile_options(pelmora_library_flags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
