# Makes the Debian copyright file (machine-readable format) in DEST from
# the licence in LICENSE, so that the licence text is kept in one place.
function(pako_copyright license dest)
  file(READ ${license} text)
  string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" ignored "${text}")
  set(PAKO_COPYRIGHT ${CMAKE_MATCH_1})
  string(FIND "${text}" "Permission" start)
  if(NOT PAKO_COPYRIGHT OR start EQUAL -1)
    message(FATAL_ERROR "${license}: no copyright line or no licence text")
  endif()
  string(SUBSTRING "${text}" ${start} -1 text)
  string(STRIP "${text}" text)
  # The format's continuation lines: a leading blank, "." for an empty line.
  string(REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(PAKO_LICENSE_TEXT " ${text}")
  configure_file(${CMAKE_SOURCE_DIR}/doc/copyright.in ${dest} @ONLY)
endfunction()
