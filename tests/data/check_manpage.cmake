# cmake -DMODE=render -DMANPAGE=corvane.1 -P check_manpage.cmake
#   the page formats with every groff warning on and not one printed, and man-db's index
#   can read its NAME line
# cmake -DMODE=options -DMANPAGE=corvane.1 -DPROGRAM=corvane -P check_manpage.cmake
#   the long options of the program's --help and those the page's OPTIONS describe are the
#   same: an option added or renamed on one side only fails here

cmake_minimum_required(VERSION 3.25)

if(MODE STREQUAL "render")
    execute_process(COMMAND man --warnings -E UTF-8 -l ${MANPAGE}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
        message(FATAL_ERROR "man exited with ${rc}:\n${err}")
    endif()
    if(NOT out MATCHES "NAME\n +corvane")
        message(FATAL_ERROR "the formatted page has no NAME section:\n${out}")
    endif()
    execute_process(COMMAND lexgrog ${MANPAGE}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "lexgrog cannot parse the NAME line (${rc}):\n${out}${err}")
    endif()
elseif(MODE STREQUAL "options")
    execute_process(COMMAND ${PROGRAM} --help
        RESULT_VARIABLE rc OUTPUT_VARIABLE help ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${PROGRAM} --help exited with ${rc}:\n${err}")
    endif()
    string(REGEX MATCHALL "--[a-z][a-z-]*" from_help "${help}")
    list(REMOVE_DUPLICATES from_help)

    # The tags of the .TP items between ".SH OPTIONS" and the next section.
    file(STRINGS ${MANPAGE} lines)
    set(in_options FALSE)
    set(tag_next FALSE)
    set(from_page "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^\\.SH ")
            set(in_options FALSE)
            if(line MATCHES "^\\.SH \"?OPTIONS\"?$")
                set(in_options TRUE)
            endif()
        elseif(in_options AND line STREQUAL ".TP")
            set(tag_next TRUE)
        elseif(tag_next)
            set(tag_next FALSE)
            string(REPLACE "\\-" "-" tag "${line}")
            string(REGEX MATCHALL "--[a-z][a-z-]*" found "${tag}")
            list(APPEND from_page ${found})
        endif()
    endforeach()
    if(from_page STREQUAL "")
        message(FATAL_ERROR "no options found in the OPTIONS section of ${MANPAGE}")
    endif()

    set(missing ${from_help})
    list(REMOVE_ITEM missing ${from_page})
    set(extra ${from_page})
    if(from_help)
        list(REMOVE_ITEM extra ${from_help})
    endif()
    if(missing OR extra)
        message(FATAL_ERROR "--help and the page's OPTIONS differ.\n"
            "Only in --help: ${missing}\nOnly in the page: ${extra}\n--help was:\n${help}")
    endif()
else()
    message(FATAL_ERROR "MODE must be render or options")
endif()
