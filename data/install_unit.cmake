# Run by `cmake --install`: writes the user units (the one watch, and the template of one watch
# a network) with the program's path under the prefix given
# now (--prefix may differ from the one configured) and puts it where the user's service
# manager looks for that prefix: lib/systemd/user under /usr and /usr/local, share/systemd/user
# (the XDG data form, as ~/.local/share/systemd/user) under any other. DESTDIR is left out of
# the path the unit names, as it is for the files themselves.
# Set before: CORVANE_UNIT_SOURCE (the folder of the .in files), CORVANE_UNIT_WORK.

set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
if(prefix STREQUAL "/usr" OR prefix STREQUAL "/usr/local")
    set(unit_dir "${prefix}/lib/systemd/user")
else()
    set(unit_dir "${prefix}/share/systemd/user")
endif()

# systemd's own escapes: % starts a specifier, $ a variable, a backslash an escape; a path
# with a blank is quoted.
set(program "${prefix}/bin/corvane")
string(REPLACE "\\" "\\\\" program "${program}")
string(REPLACE "%" "%%" program "${program}")
string(REPLACE "$" "$$" program "${program}")
if(program MATCHES "[ \t\"']")
    string(REPLACE "\"" "\\\"" program "${program}")
    set(program "\"${program}\"")
endif()
set(CORVANE_UNIT_PROGRAM "${program}")

foreach(unit corvane.service corvane@.service)
    configure_file("${CORVANE_UNIT_SOURCE}/${unit}.in" "${CORVANE_UNIT_WORK}/${unit}" @ONLY)
    file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${CORVANE_UNIT_WORK}/${unit}")
endforeach()
