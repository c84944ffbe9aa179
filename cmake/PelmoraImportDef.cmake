# Writes the export list for the import libraries, run with cmake -P:
#   -D DEF=<exports/pelmora.def> -D OUT=<import def>
# The same names as the DLL's list, each with the hint the loader should
# get: its index in the DLL's export name table, which holds the plain names
# in ASCII order (0 to 24). Import libraries take the number after the name
# as the hint, and the DLL's ordinals (1 to 25) would each miss by one, so
# that the loader falls back to a search by name. The libraries import by
# name, so this number is never used as an ordinal.
# The names may carry their argument bytes (Name@N, the 32-bit list) or not
# (the 64-bit one).
file(STRINGS ${DEF} lines REGEX "^[ \t]+[A-Za-z_]+(@[0-9]+)?[ \t]+@[0-9]+")
set(entries "")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^[ \t]+([A-Za-z_]+)(@[0-9]+)?" _ "${line}")
  # Sorted by the plain name; the decoration rides along after a space,
  # which sorts before every character of a name.
  list(APPEND entries "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
endforeach()
list(SORT entries)
set(text "; Generated from exports/pelmora.def: the numbers are the export name table's\n")
string(APPEND text "; indexes, the hints of the import libraries.\nLIBRARY pelmora.dll\nEXPORTS\n")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE " " "" name "${entry}")
  string(APPEND text "    ${name} @${index}\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUT}.new "${text}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
