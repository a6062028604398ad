# cmake -DRULES=<rules file> -DTESTS=<promtool test file> -P check_rules.cmake
#   The shipped alerting rules pass `promtool check rules` (syntax, templates) and
#   `promtool test rules` (each alert fires, and only then, on the series the tests write).

cmake_minimum_required(VERSION 3.25)

find_program(PROMTOOL promtool PATHS /usr/bin /bin)
if(NOT PROMTOOL)
    message("SKIP: promtool is not installed (Debian package prometheus)")
    cmake_language(EXIT 77)
endif()
foreach(step "check;rules;${RULES}" "test;rules;${TESTS}")
    execute_process(COMMAND ${PROMTOOL} ${step} RESULT_VARIABLE rc OUTPUT_VARIABLE out
        ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "promtool ${step} (${rc}):\n${out}${err}")
    endif()
endforeach()
