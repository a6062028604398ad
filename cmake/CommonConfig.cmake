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
