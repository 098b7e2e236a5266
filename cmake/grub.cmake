# The boot image: one hybrid medium (tools/iso/make_image.py) that GRUB
# boots under BIOS, UEFI x86_64 and UEFI ia32, as a CD or written raw to
# a USB stick or a disk. It holds the kernel as /boot/kestrune.elf and a
# grub.cfg that loads it with multiboot2; the same inputs give the same
# bytes, wherever and whenever it is made.

find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(KESTRUNE_MAKE_IMAGE ${PROJECT_SOURCE_DIR}/tools/iso/make_image.py)
# The grub.cfg of a build that asks for nothing more: no menu, no delay.
set(KESTRUNE_GRUB_CFG ${PROJECT_SOURCE_DIR}/tools/iso/grub.cfg)

# add_boot_image(OUTPUT image IMAGE elf [GRUB_CFG file] [COMMENT text]): the
# boot image of the kernel ELF with GRUB_CFG (KESTRUNE_GRUB_CFG by default)
# as its /boot/grub/grub.cfg.
function(add_boot_image)
    cmake_parse_arguments(BOOT "" "OUTPUT;IMAGE;GRUB_CFG;COMMENT" "" ${ARGN})
    if(NOT BOOT_GRUB_CFG)
        set(BOOT_GRUB_CFG ${KESTRUNE_GRUB_CFG})
    endif()
    if(NOT BOOT_COMMENT)
        set(BOOT_COMMENT "Making the boot image ${BOOT_OUTPUT}")
    endif()
    get_filename_component(directory ${BOOT_OUTPUT} DIRECTORY)
    add_custom_command(
        OUTPUT ${BOOT_OUTPUT}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}
        COMMAND ${Python3_EXECUTABLE} ${KESTRUNE_MAKE_IMAGE}
                --elf ${BOOT_IMAGE} --cfg ${BOOT_GRUB_CFG} -o ${BOOT_OUTPUT}
        DEPENDS ${BOOT_IMAGE} ${BOOT_GRUB_CFG} ${KESTRUNE_MAKE_IMAGE}
        VERBATIM
        COMMENT "${BOOT_COMMENT}")
endfunction()
