/*
 * A GNU property note ("x86 ISA needed: x86-64-baseline"), which the linker
 * keeps and places in a note segment of 8-byte alignment of its own, as it
 * places the control-flow protection property of a toolchain whose start files
 * carry it.
 */
asm(R"(
    .pushsection .note.gnu.property, "a", @note
    .p2align 3
    .long 4
    .long 16
    .long 5
    .asciz "GNU"
    .long 0xc0008002
    .long 4
    .long 1
    .p2align 3
    .popsection
)");
