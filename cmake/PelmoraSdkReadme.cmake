# Writes the SDK archive's README.md, run with cmake -P:
#   -D TEMPLATE=<sdk/README.md.in> -D README=<the repository's README.md>
#   -D VERSION=<the build's version> -D OUT=<file>
# The archive's guide is written for application developers; the parts it
# shares with the repository's README (how to link, call, read the status
# codes, use the simulator) are taken from there, where they stand between
# "<!-- BEGIN name -->" and "<!-- END name -->", so that the two never say
# different things. A line "@include name@" of the template takes one.
cmake_minimum_required(VERSION 3.20)
file(READ ${TEMPLATE} template)
file(READ ${README} readme)
string(REGEX MATCHALL "@include [a-z]+@" includes "${template}")
foreach(include IN LISTS includes)
  string(REGEX REPLACE "@include ([a-z]+)@" "\\1" name "${include}")
  string(FIND "${readme}" "<!-- BEGIN ${name} -->\n" begin)
  string(FIND "${readme}" "<!-- END ${name} -->" end)
  if(begin EQUAL -1 OR end LESS begin)
    message(FATAL_ERROR "${README} has no part \"${name}\" for the SDK's README")
  endif()
  string(LENGTH "<!-- BEGIN ${name} -->\n" skip)
  math(EXPR begin "${begin} + ${skip}")
  math(EXPR length "${end} - ${begin}")
  string(SUBSTRING "${readme}" ${begin} ${length} part)
  # Markers of parts inside the part go.
  string(REGEX REPLACE "<!-- (BEGIN|END) [a-z]+ -->\n" "" part "${part}")
  string(STRIP "${part}" part)
  string(REPLACE "${include}" "${part}" template "${template}")
endforeach()
string(REPLACE "@PELMORA_VERSION@" "${VERSION}" template "${template}")
file(WRITE ${OUT}.new "${template}")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
