# SPDX-License-Identifier: GPL-3.0-or-later
# Boot sector (bytes 0..511) and boot code continuation sector (bytes 512..1023) of the FAT32
# layout; BootCode.cpp takes bytes 90..509 and 512..901 (the two loaders) from this image.
#
# The boot sector is loaded at 0000:7C00 with DL = boot drive. It reads the continuation sector
# (hidden sectors + 2) to 0000:7E00 and goes on there with BP = 7C00. The continuation finds the
# first data sector (hidden + reserved + FATs x FAT size), scans the first cluster of the root
# directory for "WINBOOT SYS" or "IO      SYS", reads the first four sectors of that file to
# 0070:0000 and jumps there with DL = drive and BP at the boot sector. It prints "Invalid system
# disk" when neither file is there, "Disk I/O error" when a read fails, then "Replace the disk,
# and then press any key", waits for a key and hands back to the BIOS (INT 19h). Sectors are read
# with INT 13h extensions, or by CHS from the parameter block's geometry when the BIOS has none.
        .code16
        .intel_syntax noprefix
        .text
        .set BASE, 0x7C00
        .set NEXT, 0x7E00               # the continuation sector in memory
        .set BUFFER, 0x0500             # one directory sector
        .set LOADSEG, 0x0070            # where the system file is loaded (0000:0700)
        .set LOAD_SECTORS, 4
        # Parameter block fields, as BP offsets and as addresses.
        .set SEC_PER_CLUS, 13
        .set RESERVED, 14
        .set FATS, 16
        .set SPT, BASE + 24
        .set HEADS, BASE + 26
        .set HIDDEN, 28
        .set FAT_SIZE, 36
        .set ROOT_CLUSTER, 44
        .set DRIVE, BASE + 64
start:
        .byte 0xEB, 0x58, 0x90          # jmp short loader; nop
        .fill 87, 1, 0                  # OEM name and parameter block (written by the formatter)
loader:
        cli                             # FA
        .byte 0x33, 0xC9                # xor cx, cx (this encoding)
        mov ss, cx                      # 8E D1
        mov sp, 0x7BF8                  # BC F8 7B
        mov es, cx                      # 8E C1
        mov bp, 0x0078                  # BD 78 00: the BIOS's diskette parameter vector
        mov ds, cx
        sti
        cld
        mov [DRIVE], dl
        mov bp, BASE
        mov eax, [bp + HIDDEN]
        add eax, 2
        mov bx, NEXT
        call read_sector
        jc disk_error
        cmp word ptr [NEXT + 510], 0xAA55
        jne invalid
        jmp continuation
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

# Reads the sector EAX (LBA) to ES:BX. Keeps every register; CF set on failure.
read_sector:
        pushad
        push 0                          # disk address packet: LBA bits 32..63
        push 0
        push eax                        # LBA bits 0..31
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
        mov eax, [si + 16 + 28]         # no extensions: CHS from the parameter block (the
                                        # EAX that PUSHAD saved)
        xor edx, edx
        movzx ecx, word ptr [SPT]
        div ecx                         # EAX = track, EDX = sector - 1
        mov cl, dl
        inc cl
        xor edx, edx
        movzx esi, word ptr [HEADS]
        div esi                         # EAX = cylinder, EDX = head
        cmp eax, 1023                   # beyond what CHS can address
        ja chs_fail
        mov dh, dl
        mov ch, al
        shl ah, 6
        or cl, ah
        mov dl, [DRIVE]
        mov ax, 0x0201
        int 0x13
read_done:
        popad
        ret
chs_fail:
        stc
        jmp read_done

invalid_text:
        .ascii "\r\nInvalid system disk"
        .byte 0xFF
io_error_text:
        .ascii "\r\nDisk I/O error"
        .byte 0xFF
replace_text:
        .asciz "\r\nReplace the disk, and then press any key\r\n"
system_files:
        .ascii "IO      SYS"
        .ascii "MSDOS   SYS"
        .ascii "WINBOOT SYS"
        .fill 510 - (. - start), 1, 0   # fails to assemble when the loader outgrows 420 bytes
        .byte 0x55, 0xAA

continuation:
        cli                             # FA
        movzx eax, byte ptr [bp + FATS] # 66 0F B6 46 10
        mov ecx, [bp + FAT_SIZE]        # 66 8B 4E 24
        sti
        mul ecx
        movzx ecx, word ptr [bp + RESERVED]
        add eax, ecx
        add eax, [bp + HIDDEN]
        mov [BASE + data_lba], eax
        mov eax, [bp + ROOT_CLUSTER]
        call cluster_lba
        movzx cx, byte ptr [bp + SEC_PER_CLUS]
next_sector:
        mov bx, BUFFER
        call read_sector
        jc disk_error
        mov di, bx
scan:
        cmp byte ptr [di], 0            # end of the directory
        je invalid
        mov si, offset system_files + BASE + 22   # WINBOOT SYS
        call same_name
        je found
        mov si, offset system_files + BASE        # IO      SYS
        call same_name
        je found
        add di, 32
        cmp di, BUFFER + 512
        jb scan
        inc eax
        loop next_sector
        jmp invalid                     # only the root directory's first cluster is searched
found:
        mov ax, [di + 20]               # first cluster, high and low halves
        shl eax, 16
        mov ax, [di + 26]
        call cluster_lba
        mov bx, LOADSEG * 16
        mov cx, LOAD_SECTORS
load:
        call read_sector
        jc disk_error
        add bx, 512
        inc eax
        loop load
        mov dl, [DRIVE]
        .byte 0xEA                      # jmp far 0070:0000
        .word 0, LOADSEG

# Compares the 11-byte name at DS:SI with the entry at ES:DI; ZF set when equal. Keeps DI, CX.
same_name:
        push cx
        push di
        mov cx, 11
        repe cmpsb
        pop di
        pop cx
        ret

# EAX = first sector of cluster EAX.
cluster_lba:
        push ecx
        sub eax, 2
        movzx ecx, byte ptr [bp + SEC_PER_CLUS]
        mul ecx
        add eax, [BASE + data_lba]
        pop ecx
        ret

data_lba:
        .long 0
        .fill 390 - (. - continuation), 1, 0   # fails to assemble beyond 390 bytes
        .fill 510 - (. - continuation), 1, 0
        .byte 0x55, 0xAA
