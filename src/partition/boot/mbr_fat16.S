# SPDX-License-Identifier: GPL-3.0-or-later
# Master boot record loader of the FAT12/FAT16 layout: bytes 0..203 of the master boot record.
#
# Loaded by the BIOS at 0000:7C00 with DL = boot drive. It moves itself to 0000:0600, looks for
# the active entry of the partition table, reads that partition's first sector to 0000:7C00
# (INT 13h extensions, or CHS from the entry when the BIOS has none), checks the 55 AA signature
# and jumps to it with DS:SI = DS:BP pointing at the entry, as DOS boot sectors expect. Texts end
# with bit 7 set in their last character.
        .code16
        .intel_syntax noprefix
        .text
        .set ORIGIN, 0x7C00
        .set RELOC, 0x0600
        .set TABLE, RELOC + 0x1BE
        .globl start
start:
        .byte 0x33, 0xC0                # xor ax, ax (this encoding)
        mov es, ax                      # 8E C0
        mov ds, ax                      # 8E D8
        mov ss, ax                      # 8E D0
        mov sp, ORIGIN                  # BC 00 7C
        cld                             # FC
        mov si, sp
        mov di, RELOC
        mov cx, 256
        rep movsw
        .byte 0xEA                      # jmp far 0000:relocated
        .word RELOC + (relocated - start), 0
relocated:
        sti
        mov si, TABLE
        mov cx, 4
find:
        cmp byte ptr [si], 0x80
        je found
        add si, 16
        loop find
        mov si, RELOC + (no_active - start)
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
        jc not_found
check:
        cmp word ptr [ORIGIN + 510], 0xAA55
        jne not_found
        mov si, bp
        .byte 0xEA                      # jmp far 0000:7C00
        .word ORIGIN, 0
not_found:
        mov si, RELOC + (missing - start)
print:
        lodsb
        push ax
        and al, 0x7F
        mov ah, 0x0E
        mov bx, 7
        int 0x10
        pop ax
        test al, 0x80
        jz print
halt:
        hlt
        jmp halt
no_active:
        .ascii "\r\nNo active partition.."
        .byte '.' | 0x80
missing:
        .ascii "\r\nPartition not found.."
        .byte '.' | 0x80
        .fill 204 - (. - start), 1, 0   # fails to assemble when the loader outgrows 204 bytes
