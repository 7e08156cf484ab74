# The shipped test base: the EICAR test file and harmless markers that show
# every feature of the signature format. Nothing here is malware; every pattern
# is an ASCII marker written for the test suites. Format: docs/engine.md.

# The industry-standard EICAR test file, anywhere in an object.
EICAR-Test-File type=1 cure=delete pattern=58354f2150254041505b345c505a58353428505e2937434329377d2445494341522d5354414e444152442d414e544956495255532d544553542d46494c452124482b482a
# Whole objects by hash: files holding exactly "NIVEX-HASH-TEST-OBJECT-MD5\n"
# and "NIVEX-HASH-TEST-OBJECT-SHA256\n".
Nivex-Test.MD5 type=1 cure=delete md5=95ef5a78fdc4a3bd0e9c83f3774c8204 size=27
Nivex-Test.SHA256 type=1 cure=delete sha256=aa04f6e28d62cabb3ca844a5e71c9a8b73b7f31ddfaeae29733a169704854eb0 size=30

# Zeroing cure: the marker bytes are overwritten with zeros.
Nivex-Test.Zero type=2 cure=zero pattern=4e495645582d544553542d5a45524f2d43555245
# Gaps and nibble wildcards: "NIVEX-GAP", 2 to 8 bytes of anything, "MARK", one
# byte of any value, then a digit 0x30..0x3F.
Nivex-Test.Gap type=1 pattern=4e495645582d474150 {2-8} 4d41524b ?? 3?
# Anchored: only at offset 0 or up to 4 bytes later, and only 16 bytes before the end.
Nivex-Test.Start type=7 offset=0,4 pattern=4e495645582d5354415254
Nivex-Test.End type=7 offset=EOF-16 pattern=4e495645582d454e442d4d41524b4552
# Targeted: only in PE images, ELF images, decoded mail parts, boot records.
Nivex-Test.PE type=4 target=pe pattern=4e495645582d50452d4d41524b4552
Nivex-Test.ELF type=4 target=elf pattern=4e495645582d454c462d4d41524b4552
Nivex-Test.Mail type=1 target=mail pattern=4e495645582d4d41494c2d4d41524b4552
Nivex-Test.Boot type=1 target=boot cure=zero pattern=4e495645582d424f4f542d4d41524b4552
# Non-virus kinds, one only with heuristic analysis on.
Nivex-Test.Adware type=5 pattern=4e495645582d4144574152452d4d41524b4552
Nivex-Test.Heuristic type=8 heuristic pattern=4e495645582d4845555249535449432d4d41524b4552
