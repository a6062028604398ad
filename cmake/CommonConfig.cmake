# One configuration carried by every target: language level, warnings, Qt's safety defines.
add_library(corvane_common INTERFACE)
target_compile_features(corvane_common INTERFACE cxx_std_20)
target_compile_options(corvane_common INTERFACE -Wall -Wextra -Wpedantic)
target_compile_definitions(corvane_common INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CONTEXTLESS_CONNECT
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_FOREACH)
if(CORVANE_FATAL_WARNINGS)
    target_compile_options(corvane_common INTERFACE -Werror)
endif()
if(CORVANE_SANITIZE)
    target_compile_options(corvane_common INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(corvane_common INTERFACE -fsanitize=address,undefined)
endif()
if(CORVANE_FUZZ)
    # Coverage feedback from every library the fuzz targets link; the targets add the driver.
    target_compile_options(corvane_common INTERFACE -fsanitize=fuzzer-no-link)
endif()

# corvane_module(TARGET NAME): TARGET, a MODULE library, as the module NAME.so that the programs
# open at its first use: built into and installed to lib/corvane, showing its entry point alone.
function(corvane_module target name)
    # clang keeps the sanitizers' runtime in the executable: a module of a sanitized clang build
    # has those symbols undefined until it is opened.
    if((CORVANE_SANITIZE OR CORVANE_FUZZ) AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        target_link_options(${target} PRIVATE LINKER:--as-needed)
    else()
        target_link_options(${target} PRIVATE LINKER:--no-undefined LINKER:--as-needed)
    endif()
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${name} PREFIX "" AUTOMOC OFF
        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
        LIBRARY_OUTPUT_DIRECTORY ${CORVANE_MODULE_DIR})
    install(TARGETS ${target} LIBRARY DESTINATION ${CORVANE_MODULE_INSTALL_DIR})
endfunction()
