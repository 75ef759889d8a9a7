# SPDX-License-Identifier: GPL-3.0-or-later
# Master boot record loader of the FAT32 layout: bytes 0..436 of the master boot record.
#
# Loaded by the BIOS at 0000:7C00 with DL = boot drive. It moves itself to 0000:0600 and goes on
# there, looks for the active entry of the partition table, reads that partition's first sector
# to 0000:7C00 (INT 13h extensions, or CHS from the entry when the BIOS has none), checks the
# 55 AA signature and jumps to it with DS:SI = DS:BP pointing at the entry. Its three texts are
# zero-terminated Big5 (the code page of the systems this layout was made for). The three bytes
# at 437..439 that the formatter writes are not read here: the texts are addressed directly.
        .code16
        .intel_syntax noprefix
        .text
        .set ORIGIN, 0x7C00
        .set RELOC, 0x0600
        .set TABLE, RELOC + 0x1BE
start:
        .byte 0x33, 0xC0                # xor ax, ax (this encoding)
        mov ss, ax                      # 8E D0
        mov sp, ORIGIN                  # BC 00 7C
        sti                             # FB
        push ax                         # 50
        pop es                          # 07
        push ax                         # 50
        pop ds                          # 1F
        cld                             # FC
        mov si, ORIGIN + (relocated - start)   # BE 1B 7C
        mov di, RELOC + (relocated - start)
        push ax
        push di
        mov cx, 512 - (relocated - start)
        rep movsb
        retf                            # on to 0000:061B
relocated:
        mov si, TABLE
        mov cx, 4
find:
        cmp byte ptr [si], 0x80
        je found
        add si, 16
        loop find
        mov si, RELOC + (bad_table - start)
        jmp print
found:
        mov bp, si
        push 0                          # disk address packet: LBA bits 32..63
        push 0
        push word ptr [si + 10]         # LBA bits 0..31 from the entry
        push word ptr [si + 8]
        push 0                          # buffer 0000:7C00
        push ORIGIN
        push 1                          # one sector
        push 0x10                       # packet size
        mov si, sp
        mov ah, 0x42
        int 0x13
        lea sp, [si + 16]
        jnc check
        mov si, bp                      # no extensions: CHS from the entry
        mov dh, [si + 1]
        mov cx, [si + 2]
        mov bx, ORIGIN
        mov ax, 0x0201
        int 0x13
        jnc check
        mov si, RELOC + (load_error - start)
        jmp print
check:
        cmp word ptr [ORIGIN + 510], 0xAA55
        jne missing_system
        mov si, bp
        .byte 0xEA                      # jmp far 0000:7C00
        .word ORIGIN, 0
missing_system:
        mov si, RELOC + (missing - start)
print:
        lodsb
        or al, al
        jz halt
        mov ah, 0x0E
        mov bx, 7
        int 0x10
        jmp print
halt:
        hlt
        jmp halt
bad_table:      # "分割區表格無效。安裝程式無法繼續。"
        .byte 0xA4,0xC0,0xB3,0xCE,0xB0,0xCF,0xAA,0xED,0xAE,0xE6,0xB5,0x4C,0xAE,0xC4,0xA1,0x43
        .byte 0xA6,0x77,0xB8,0xCB,0xB5,0x7B,0xA6,0xA1,0xB5,0x4C,0xAA,0x6B,0xC4,0x7E,0xC4,0xF2
        .byte 0xA1,0x43,0
load_error:     # "載入作業系統發生錯誤。安裝程式無法繼續。"
        .byte 0xB8,0xFC,0xA4,0x4A,0xA7,0x40,0xB7,0x7E,0xA8,0x74,0xB2,0xCE,0xB5,0x6F,0xA5,0xCD
        .byte 0xBF,0xF9,0xBB,0x7E,0xA1,0x43,0xA6,0x77,0xB8,0xCB,0xB5,0x7B,0xA6,0xA1,0xB5,0x4C
        .byte 0xAA,0x6B,0xC4,0x7E,0xC4,0xF2,0xA1,0x43,0
missing:        # "遺失作業系統"
        .byte 0xBF,0xF2,0xA5,0xA2,0xA7,0x40,0xB7,0x7E,0xA8,0x74,0xB2,0xCE,0
        .fill 437 - (. - start), 1, 0   # fails to assemble when the loader outgrows 437 bytes
