@ SHA-256 block functions for 32-bit ARM: OpenSSL's sha256-armv4.S as generated
@ (scripts/gen-openssl-arm.sh), unchanged, with an entry of the updater's own into its ARMv8 code
@ and the stack marked non-executable. The build renames OpenSSL's names (CMakeLists.txt).
#include "sha256-armv4.S"

#if __ARM_MAX_ARCH__ >= 7
@ OpenSSL reaches its ARMv8 code only from the integer entry, after testing its capability word,
@ with r3 holding the entry's address (the code finds its round constants from it). This entry
@ sets r3 the same way, position-independently (the distance is beyond the reach of adr), and
@ goes there: the updater picks the path itself (package/sha256.cpp). Same arguments as the
@ other two: state, data, number of 64-byte blocks.
.text
.globl	UPDATE_Sha256BlocksArmv8
.type	UPDATE_Sha256BlocksArmv8,%function
.align	2
UPDATE_Sha256BlocksArmv8:
	ldr	r3,.Lupdate_armv8_off
.Lupdate_armv8_pc:
	add	r3,r3,pc
	b	.LARMv8
.align	2
.Lupdate_armv8_off:
#if defined(__thumb2__)
.word	.Lsha256_block_data_order-(.Lupdate_armv8_pc+4)
#else
.word	.Lsha256_block_data_order-(.Lupdate_armv8_pc+8)
#endif
.size	UPDATE_Sha256BlocksArmv8,.-UPDATE_Sha256BlocksArmv8
#endif
.section .note.GNU-stack,"",%progbits
