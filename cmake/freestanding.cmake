# Freestanding i686 images built from the same sources as the host code:
# compiled by the project's clang with a bare-metal target, linked by
# ld.lld with a linker script, no library beneath.

find_program(KESTRUNE_LLD NAMES ld.lld ld.lld-14 REQUIRED)

set(KESTRUNE_FREESTANDING_FLAGS
    --target=i686-unknown-none-elf
    -march=i686
    -ffreestanding
    -fno-exceptions
    -fno-rtti
    -fno-threadsafe-statics
    -fno-stack-protector
    -fno-pic
    -fno-asynchronous-unwind-tables
    -fno-unwind-tables
    # The loader enables neither SSE nor x87: integer registers only.
    -mgeneral-regs-only
    -Os
    -g
    # No path of this checkout or its build tree in the debug information,
    # so the same sources give the same image wherever they are built:
    # source files go in as src/..., relative to the tree's top.
    "-ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/"
    "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
    "-fdebug-compilation-dir=.")

# add_freestanding_image(NAME OUTPUT file LINKER_SCRIPT file SOURCES ...
#                        [INCLUDES dir...] [DEFINES def...]
#                        [COMPILE_OPTIONS opt...] [LINK_OPTIONS opt...])
# COMPILE_OPTIONS come after the common flags, so they override them.
function(add_freestanding_image name)
    cmake_parse_arguments(IMG "" "OUTPUT;LINKER_SCRIPT"
                          "SOURCES;INCLUDES;DEFINES;COMPILE_OPTIONS;LINK_OPTIONS" ${ARGN})
    add_library(${name}_objects OBJECT ${IMG_SOURCES})
    target_compile_options(${name}_objects PRIVATE ${KESTRUNE_FREESTANDING_FLAGS} ${IMG_COMPILE_OPTIONS})
    target_include_directories(${name}_objects PRIVATE ${IMG_INCLUDES})
    target_compile_definitions(${name}_objects PRIVATE ${IMG_DEFINES})
    get_filename_component(directory ${IMG_OUTPUT} DIRECTORY)
    add_custom_command(
        OUTPUT ${IMG_OUTPUT}
        # Ninja makes an output's folder itself, Unix Makefiles does not.
        COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}
        COMMAND ${KESTRUNE_LLD} -m elf_i386 -static -nostdlib --no-undefined
                --build-id=none -z norelro -z max-page-size=16 -z noexecstack
                ${IMG_LINK_OPTIONS} -T ${IMG_LINKER_SCRIPT} -o ${IMG_OUTPUT} $<TARGET_OBJECTS:${name}_objects>
        DEPENDS $<TARGET_OBJECTS:${name}_objects> ${IMG_LINKER_SCRIPT}
        COMMAND_EXPAND_LISTS
        VERBATIM
        COMMENT "Linking freestanding image ${IMG_OUTPUT}")
    add_custom_target(${name} ALL DEPENDS ${IMG_OUTPUT})
    # The objects first: a file dependency alone does not order another
    # target's objects under every generator (Unix Makefiles has no rule
    # for them here).
    add_dependencies(${name} ${name}_objects)
endfunction()
