/*
 * The guest's SMBus SSDT (vpci/vacpi_smbus_ssdt.cpp holds its bytes).
 * Rebuild: iasl -f vacpi_smbus_ssdt.asl (the _HID "SMBUS01" is not of the
 * form iasl accepts without -f), then set the creator revision to
 * 0x20090123 and make the checksum again.
 */
DefinitionBlock ("", "SSDT", 1, "SMBus", "SMBus", 0x1000)
{
    External (\_SB.PCI0.SMB0, DeviceObj)
    External (\_SB.PCI0.SMB0.UGLY, IntObj)

    Scope (\_SB)
    {
        Mutex (SBX1, 0)
        Method (SMBR, 3, Serialized)
        {
            Return (^PCI0.SMB0.SBR_ (Arg0, Arg1, Arg2))
        }
        Method (SMBW, 5, Serialized)
        {
            Return (^PCI0.SMB0.SBW_ (Arg0, Arg1, Arg2, Arg3, Arg4))
        }
    }

    Scope (\_SB.PCI0.SMB0)
    {
        Name (_HID, "SMBUS01")
        Name (_UID, 0)
        Name (_STA, 0x0F)
        Method (_SBI)
        {
            Return (Package (2) { 0x10, Buffer (5) { 0x10, 0x10, 0, 0, 0 } })
        }
        Method (_SBR, 3)
        {
            Return (SBR_ (Arg0, Arg1 << 1, Arg2))
        }
        Method (_SBW, 5)
        {
            Return (SBW_ (Arg0, Arg1 << 1, Arg2, Arg3, Arg4))
        }

        OperationRegion (DBGP, SystemIO, 0x0100, 0x10)
        Field (DBGP, DWordAcc, NoLock, Preserve) { DBGX, 32 }
        OperationRegion (SMBP, PCI_Config, 0, 0xC0)
        Field (SMBP, DWordAcc, NoLock, Preserve)
        {
            Offset (0x20), , 5, SBAR, 11,
            Offset (0x40), , 2, I2CE, 1
        }
        OperationRegion (SMBI, SystemIO, UGLY, 0x10)
        Field (SMBI, ByteAcc, NoLock, Preserve)
        {
            HSTS, 8, Offset (0x02), HCON, 8, HCOM, 8, TXSA, 8, DAT0, 8, DAT1, 8, HBDR, 8, PECR, 8, RXSA, 8, SDAT, 16
        }
        OperationRegion (SBU0, SystemIO, UGLY, 0x10)
        Field (SBU0, ByteAcc, NoLock, Preserve)
        {
            HSTA, 8, Offset (0x02), HCNT, 8, HCMD, 8, HADD, 8, HDT0, 8, HDT1, 8, BLKD, 8,
            Offset (0x0D), AUCT, 8
        }
        Mutex (SBX0, 0)

        // Waits up to Arg0 ms for the transaction to end: 0 done, 0x07 a
        // failure bit, 0x18 time-out.
        Method (SWTC, 1, Serialized)
        {
            Local0 = Arg0
            Local1 = 0x07
            Local2 = One
            While (Local2)
            {
                Local3 = HSTA & 0x1E
                If (Local3 == 0x02)
                {
                    Local1 = Zero
                    Local2 = Zero
                }
                ElseIf (Local3 != Zero)
                {
                    Local1 = 0x07
                    Debug = Local1
                    Local2 = Zero
                }
                ElseIf (Local0 < 0x0A)
                {
                    Local1 = 0x18
                    Local2 = Zero
                }
                Else
                {
                    Sleep (0x0A)
                    Local0 -= 0x0A
                }
            }
            Return (Local1)
        }

        // Waits for the byte-done bit: One when it came, Zero on time-out.
        Method (SBYT, 0, Serialized)
        {
            Local0 = 0x9C40
            While (Local0)
            {
                If (HSTA & 0x80)
                {
                    Return (One)
                }
                Stall (0x32)
                Local0--
            }
            Return (Zero)
        }

        Method (SBR_, 3, Serialized)
        {
            I2CE = Zero
            Name (RBUF, Package (0x12) { 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 })
            If ((Arg0 != 0x03) && (Arg0 != 0x05) && (Arg0 != 0x07) && (Arg0 != 0x09) && (Arg0 != 0x0B))
            {
                RBUF [Zero] = 0x19
                Return (RBUF)
            }
            If (Acquire (SBX0, 0xFFFF) == Zero)
            {
                HSTA |= 0xFF
                HADD = Arg1 | One
                HCMD = Arg2
                Local1 = HCNT & 0xA0
                If (Arg0 == 0x03) { HCNT = Local1 | 0x40 }
                If (Arg0 == 0x05) { HCNT = Local1 | 0x44 }
                If (Arg0 == 0x07) { HCNT = Local1 | 0x48 }
                If (Arg0 == 0x09) { HCNT = Local1 | 0x4C }
                If (Arg0 == 0x0B)
                {
                    AUCT &= 0xFD
                    HCNT = Local1 | 0x54
                    Local0 = Zero
                }
                Else
                {
                    Local0 = SWTC (0x03E8)
                }
                RBUF [Zero] = Local0
                If (Local0 == Zero)
                {
                    If ((Arg0 == 0x05) || (Arg0 == 0x07))
                    {
                        RBUF [One] = One
                        RBUF [0x02] = HDT0
                    }
                    If (Arg0 == 0x09)
                    {
                        RBUF [One] = 0x02
                        RBUF [0x02] = (HDT1 << 0x08) + HDT0
                    }
                    If (Arg0 == 0x0B)
                    {
                        If (!SBYT ())
                        {
                            HCNT |= 0x02
                            HSTA |= 0xFF
                            RBUF [Zero] = 0x17
                            Release (SBX0)
                            Return (RBUF)
                        }
                        RBUF [Zero] = Zero
                        Local2 = HDT0
                        If (Local2 > 0x10) { Local2 = 0x10 }
                        RBUF [One] = Local2
                        RBUF [0x02] = BLKD
                        HSTA = 0x80
                        Local3 = One
                        While (Local3 < Local2)
                        {
                            If (!SBYT ())
                            {
                                RBUF [Zero] = 0x18
                                Break
                            }
                            RBUF [Local3 + 0x02] = BLKD
                            HSTA = 0x80
                            Local3++
                        }
                    }
                }
                Release (SBX0)
            }
            Return (RBUF)
        }

        Method (SBW_, 5, Serialized)
        {
            I2CE = Zero
            Name (WBUF, Package (One) { 0x07 })
            If ((Arg0 != 0x02) && (Arg0 != 0x04) && (Arg0 != 0x06) && (Arg0 != 0x08) && (Arg0 != 0x0A))
            {
                WBUF [Zero] = 0x19
                Return (WBUF)
            }
            If (Acquire (SBX0, 0xFFFF) == Zero)
            {
                HSTA |= 0xFF
                HADD = Arg1 & 0xFE
                HCMD = Arg2
                If (Arg0 == 0x06) { HDT0 = Arg4 }
                If (Arg0 == 0x08)
                {
                    HDT0 = Arg4 & 0xFF
                    HDT1 = (Arg4 >> 0x08) & 0xFF
                }
                Local1 = HCNT & 0xA0
                If (Arg0 == 0x02) { HCNT = Local1 | 0x40 }
                If (Arg0 == 0x04) { HCNT = Local1 | 0x44 }
                If (Arg0 == 0x06) { HCNT = Local1 | 0x48 }
                If (Arg0 == 0x08) { HCNT = Local1 | 0x4C }
                If (Arg0 == 0x0A)
                {
                    If (Arg3 > 0x10)
                    {
                        WBUF [Zero] = 0x12
                        Release (SBX0)
                        Return (WBUF)
                    }
                    AUCT &= 0xFD
                    HDT0 = Arg3
                    BLKD = DerefOf (Arg4 [Zero])
                    HCNT = Local1 | 0x54
                    Local3 = One
                    While (Local3 < Arg3)
                    {
                        If (!SBYT ())
                        {
                            WBUF [Zero] = 0x18
                            Release (SBX0)
                            Return (WBUF)
                        }
                        HSTA = 0x80
                        BLKD = DerefOf (Arg4 [Local3])
                        Local3++
                    }
                }
                WBUF [Zero] = SWTC (0x03E8)
                Release (SBX0)
            }
            Return (WBUF)
        }
    }
}
