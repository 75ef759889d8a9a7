# SPDX-License-Identifier: GPL-3.0-or-later
# Boot sector of the FAT12/FAT16 layout; BootCode.cpp takes bytes 62..509 (the loader) from it.
#
# Loaded at 0000:7C00 with DL = boot drive. It reads the first root-directory sector (hidden
# sectors + reserved + FATs x FAT size, from the BIOS parameter block), expects "IO      SYS"
# and "MSDOS   SYS" as its first two entries, reads the first three sectors of IO.SYS to
# 0070:0000 and jumps there with CH = media, DL = drive and BX:AX = first data sector, the way
# DOS 5 boot sectors hand over. Otherwise it prints "Invalid system disk" (missing files) or
# "Disk I/O error" (read failure), then "Replace the disk, and then press any key", waits for a
# key and hands back to the BIOS (INT 19h). Sectors are read with INT 13h extensions, or by CHS
# from the parameter block's geometry when the BIOS has none.
        .code16
        .intel_syntax noprefix
        .text
        .set BASE, 0x7C00
        .set BUFFER, 0x0500             # one sector of the root directory
        .set LOADSEG, 0x0070            # where IO.SYS is loaded (0000:0700)
        .set ROOT_SECTORS, 32           # 512 entries of 32 bytes
        # Parameter block fields, as addresses of the sector in memory.
        .set SEC_PER_CLUS, BASE + 13
        .set RESERVED, BASE + 14
        .set FATS, BASE + 16
        .set MEDIA, BASE + 21
        .set FAT_SIZE, BASE + 22
        .set SPT, BASE + 24
        .set HEADS, BASE + 26
        .set HIDDEN, BASE + 28
        .set DRIVE, BASE + 36
start:
        .byte 0xEB, 0x3C, 0x90          # jmp short loader; nop
        .fill 59, 1, 0                  # OEM name and parameter block (written by the formatter)
loader:
        .byte 0x33, 0xC9                # xor cx, cx (this encoding)
        mov ss, cx                      # 8E D1
        mov sp, 0x7BFC                  # BC FC 7B
        push ss                         # 16
        pop es                          # 07
        mov bp, 0x0078                  # BD 78 00: the BIOS's diskette parameter vector
        mov ds, cx
        sti
        cld
        mov [DRIVE], dl
        mov al, [FATS]
        cbw
        mul word ptr [FAT_SIZE]         # DX:AX = FATs x FAT size
        add ax, [RESERVED]
        adc dx, 0
        add ax, [HIDDEN]
        adc dx, [HIDDEN + 2]
        mov [BASE + root_lba], ax
        mov [BASE + root_lba + 2], dx
        mov bx, BUFFER
        call read_sector
        jc disk_error
        mov di, BUFFER
        mov si, offset system_files + BASE
        mov cx, 11
        repe cmpsb
        jne invalid
        mov di, BUFFER + 32
        mov cl, 11
        repe cmpsb
        jne invalid
        # First data sector = root directory + 32; IO.SYS's first cluster is at entry byte 26.
        mov ax, [BASE + root_lba]
        mov dx, [BASE + root_lba + 2]
        add ax, ROOT_SECTORS
        adc dx, 0
        mov [BASE + data_lba], ax
        mov [BASE + data_lba + 2], dx
        mov ax, [BUFFER + 26]
        dec ax
        dec ax
        mov cl, [SEC_PER_CLUS]
        xor ch, ch
        mul cx
        add ax, [BASE + data_lba]
        adc dx, [BASE + data_lba + 2]
        mov bx, LOADSEG * 16
        mov cx, 3
load:
        push cx
        call read_sector
        pop cx
        jc disk_error
        add bx, 512
        add ax, 1
        adc dx, 0
        loop load
        mov ch, [MEDIA]
        mov dl, [DRIVE]
        mov ax, [BASE + data_lba]
        mov bx, [BASE + data_lba + 2]
        .byte 0xEA                      # jmp far 0070:0000
        .word 0, LOADSEG
invalid:
        mov si, offset invalid_text + BASE
        jmp report
disk_error:
        mov si, offset io_error_text + BASE
report:
        call print
        mov si, offset replace_text + BASE
        call print
        xor ax, ax
        int 0x16                        # wait for a key
        int 0x19                        # and let the BIOS try the next boot device

# Prints the text at DS:SI up to a byte 0 or 0xFF.
print:
        lodsb
        or al, al
        jz printed
        cmp al, 0xFF
        je printed
        mov ah, 0x0E
        mov bx, 7
        int 0x10
        jmp print
printed:
        ret

# Reads the sector DX:AX (LBA) to ES:BX. Keeps AX, BX, DX; CF set on failure.
read_sector:
        pusha
        push 0                          # disk address packet: LBA bits 32..63
        push 0
        push dx
        push ax
        push es
        push bx
        push 1
        push 0x10
        mov si, sp
        mov ah, 0x42
        mov dl, [DRIVE]
        int 0x13
        lea sp, [si + 16]
        jnc read_done
        popa                            # no extensions: CHS from the parameter block
        pusha
        cmp dx, [SPT]                   # beyond what CHS can address: the division would
        jae chs_fail                    # overflow
        div word ptr [SPT]              # AX = track, DX = sector - 1
        mov cl, dl
        inc cl
        xor dx, dx
        div word ptr [HEADS]            # AX = cylinder, DX = head
        mov dh, dl
        mov ch, al
        shl ah, 6
        or cl, ah
        mov dl, [DRIVE]
        mov ax, 0x0201
        int 0x13
read_done:
        popa
        ret
chs_fail:
        stc
        jmp read_done

root_lba:
        .long 0
data_lba:
        .long 0
system_files:
        .ascii "IO      SYS"
        .ascii "MSDOS   SYS"
invalid_text:
        .ascii "\r\nInvalid system disk"
        .byte 0xFF
io_error_text:
        .ascii "\r\nDisk I/O error"
        .byte 0xFF
replace_text:
        .asciz "\r\nReplace the disk, and then press any key\r\n"
        .fill 510 - (. - start), 1, 0   # fails to assemble when the loader outgrows 448 bytes
        .byte 0x55, 0xAA
