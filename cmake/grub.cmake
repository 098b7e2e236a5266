# GRUB boot ISOs: tools/iso/grub.cfg loads the image as /boot/kestrune.elf
# with multiboot2, no menu, no delay.

# add_grub_iso(OUTPUT iso IMAGE elf PLATFORM dir [CONFIG grub.cfg]
#              [COMMENT text]): an ISO for one GRUB platform, named as its
# directory under /usr/lib/grub (i386-pc, x86_64-efi, i386-efi), booting
# with CONFIG (default tools/iso/grub.cfg). grub-mkrescue's chatter goes to
# OUTPUT.log.
function(add_grub_iso)
    cmake_parse_arguments(ISO "" "OUTPUT;IMAGE;PLATFORM;CONFIG;COMMENT" "" ${ARGN})
    set(root ${ISO_OUTPUT}.root)
    set(cfg ${PROJECT_SOURCE_DIR}/tools/iso/grub.cfg)
    if(ISO_CONFIG)
        set(cfg ${ISO_CONFIG})
    endif()
    if(NOT ISO_COMMENT)
        set(ISO_COMMENT "Making GRUB ${ISO_PLATFORM} boot ISO ${ISO_OUTPUT}")
    endif()
    add_custom_command(
        OUTPUT ${ISO_OUTPUT}
        COMMAND ${CMAKE_COMMAND} -E rm -rf ${root}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${root}/boot/grub
        COMMAND ${CMAKE_COMMAND} -E copy ${ISO_IMAGE} ${root}/boot/kestrune.elf
        COMMAND ${CMAKE_COMMAND} -E copy ${cfg} ${root}/boot/grub/grub.cfg
        # Through sh with the paths as its arguments, so that a path holding
        # spaces or quotes reaches grub-mkrescue whole.
        COMMAND sh -c "exec grub-mkrescue -d \"$1\" -o \"$2\" \"$3\" 2> \"$2.log\""
                sh /usr/lib/grub/${ISO_PLATFORM} ${ISO_OUTPUT} ${root}
        DEPENDS ${ISO_IMAGE} ${cfg}
        VERBATIM
        COMMENT "${ISO_COMMENT}")
endfunction()
