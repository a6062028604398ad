# cmake -DCASE=system|home -DBUILD=<build tree> -DWORK=<scratch folder> -P check_unit.cmake
#   `cmake --install` into a scratch folder, as to /usr/local (through DESTDIR) or to a home
#   prefix: the user unit names the installed program, lies where the user's service manager
#   looks for that prefix, and `systemd-analyze verify` takes it without a word. The /usr/local
#   unit is verified with the scratch tree mounted over /usr/local in a user namespace of its
#   own; where there are none, that step is skipped (exit 77) after the others passed.
#   The template unit corvane@.service is installed beside it and verified as an instance; its
#   ExecStart, with the instance's specifiers as the user's manager fills them in, runs the
#   watch on the instance's own settings file.

cmake_minimum_required(VERSION 3.25)

find_program(ANALYZE systemd-analyze PATHS /usr/bin /bin)
if(NOT ANALYZE)
    message("SKIP: systemd-analyze is not installed (Debian package systemd)")
    cmake_language(EXIT 77)
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/runtime")
file(CHMOD "${WORK}/runtime" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
if(CASE STREQUAL "system")
    set(prefix "/usr/local")
    set(destdir "${WORK}/root")
    set(unit_dir "/usr/local/lib/systemd/user")
    set(home "${WORK}/home/u")
elseif(CASE STREQUAL "home")
    set(home "${WORK}/home/u")
    set(prefix "${home}/.local")
    set(destdir "")
    set(unit_dir "${home}/.local/share/systemd/user")
else()
    message(FATAL_ERROR "CASE must be system or home")
endif()
file(MAKE_DIRECTORY "${home}")

execute_process(COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${destdir}"
        ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${prefix}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()

# The installed unit NAME runs the installed program with ARGS; its ExecStart line in EXEC.
function(check_unit_exec name args exec)
    set(unit "${destdir}${unit_dir}/${name}")
    if(NOT EXISTS "${unit}")
        message(FATAL_ERROR "no unit at ${unit}:\n${out}")
    endif()
    file(STRINGS "${unit}" line REGEX "^ExecStart=")
    if(NOT line STREQUAL "ExecStart=${prefix}/bin/corvane ${args}")
        message(FATAL_ERROR "the ExecStart of ${name} is '${line}', not the installed program "
            "with ${args}")
    endif()
    set(${exec} "${line}" PARENT_SCOPE)
endfunction()
check_unit_exec(corvane.service "--headless --quiet" exec)
check_unit_exec(corvane@.service
    "--headless --quiet --settings %E/corvane/%i.reg $CORVANE_OPTIONS" template_exec)
# %E is XDG_CONFIG_HOME of a user manager (~/.config when unset), %i the instance; an unset
# $CORVANE_OPTIONS is no word at all. The instance "libera" reads libera.reg, damaged here,
# so the start stops and names that file.
string(REGEX REPLACE "^ExecStart=[^ ]+ " "" instance_args "${template_exec}")
string(REPLACE "%E" "${home}/.config" instance_args "${instance_args}")
string(REPLACE "%i" "libera" instance_args "${instance_args}")
string(REPLACE " $CORVANE_OPTIONS" "" instance_args "${instance_args}")
separate_arguments(instance_args UNIX_COMMAND "${instance_args}")
file(MAKE_DIRECTORY "${home}/.config/corvane")
file(CHMOD "${home}/.config" "${home}/.config/corvane"
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${home}/.config/corvane/libera.reg" "not a store\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_CONFIG_HOME --unset=XDG_DATA_HOME
        "HOME=${home}" "${destdir}${prefix}/bin/corvane" ${instance_args} --no-history
    RESULT_VARIABLE rc OUTPUT_VARIABLE said ERROR_VARIABLE said TIMEOUT 60)
if(NOT rc EQUAL 1 OR NOT said MATCHES "/home/u/.config/corvane/libera.reg")
    message(FATAL_ERROR "the instance libera did not read its settings file (${rc}): ${said}")
endif()
if(EXISTS "${home}/.config/corvane/registry.reg")
    message(FATAL_ERROR "the instance libera wrote the default settings file")
endif()

execute_process(COMMAND "${destdir}${prefix}/bin/corvane" --version
    RESULT_VARIABLE rc OUTPUT_VARIABLE version ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT version MATCHES "^corvane ")
    message(FATAL_ERROR "the installed program does not run (${rc}): ${version}${err}")
endif()

# The folders the user's manager reads, for a user whose home is the scratch one.
set(env ${CMAKE_COMMAND} -E env --unset=XDG_DATA_HOME --unset=XDG_CONFIG_HOME
    --unset=XDG_DATA_DIRS --unset=XDG_CONFIG_DIRS "HOME=${home}" "XDG_RUNTIME_DIR=${WORK}/runtime")
execute_process(COMMAND ${env} ${ANALYZE} --user unit-paths
    RESULT_VARIABLE rc OUTPUT_VARIABLE paths ERROR_VARIABLE err)
string(REPLACE "\n" ";" paths "${paths}")
if(NOT rc EQUAL 0 OR NOT unit_dir IN_LIST paths)
    message(FATAL_ERROR "systemd-analyze --user unit-paths (${rc}) does not list ${unit_dir}:\n"
        "${paths}${err}")
endif()

set(verify ${ANALYZE} --user verify --man=no "${unit_dir}/corvane.service"
    corvane@libera.service)
if(CASE STREQUAL "system")
    execute_process(COMMAND unshare --user --map-root-user --mount true
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc EQUAL 0)
        message("SKIP: no user namespaces here, so the /usr/local unit is not verified")
        cmake_language(EXIT 77)
    endif()
    string(JOIN " " verify_line ${verify})
    set(verify unshare --user --map-root-user --mount sh -c
        "mount --bind '${destdir}/usr/local' /usr/local && exec ${verify_line}")
endif()
execute_process(COMMAND ${env} ${verify} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT out STREQUAL "")
    message(FATAL_ERROR "systemd-analyze verify (${rc}):\n${out}${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
