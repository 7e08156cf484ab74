/* Layout of the PE engine image. The default mingw script always emits an
   import directory, even an empty one, and the host resolves no imports, so the
   image is linked with this script instead. Everything the host may release
   after loading (.edata, .rsrc, .reloc) comes last. Static constructors would
   never run (the host calls no entry point but NIVEX_InitDll): the link fails
   if any appear. */
OUTPUT_FORMAT(pei-x86-64)
SECTIONS
{
  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);
  .text __image_base__ + (__section_alignment__ < 0x1000 ? . : __section_alignment__) :
  {
    *(.text)
    *(SORT(.text$*))
    *(.text.*)
  }
  .ctors BLOCK(__section_alignment__) :
  {
    KEEP(*(.ctors)) KEEP(*(.ctor)) KEEP(*(SORT_BY_NAME(.ctors.*)))
    KEEP(*(.init_array)) KEEP(*(SORT_BY_NAME(.init_array.*)))
    KEEP(*(SORT(.CRT$XC*))) KEEP(*(SORT(.CRT$XI*)))
  }
  ASSERT(SIZEOF(.ctors) == 0, "the engine image must have no static constructors")
  .rdata BLOCK(__section_alignment__) :
  {
    *(.rdata)
    *(SORT(.rdata$*))
    *(.rodata) *(.rodata.*)
  }
  .pdata BLOCK(__section_alignment__) : { KEEP(*(.pdata*)) }
  .xdata BLOCK(__section_alignment__) : { KEEP(*(.xdata*)) }
  .data BLOCK(__section_alignment__) :
  {
    *(.data)
    *(.data2)
    *(SORT(.data$*))
  }
  .bss BLOCK(__section_alignment__) :
  {
    *(.bss)
    *(COMMON)
  }
  /DISCARD/ :
  {
    *(.idata*)
    *(.dtors) *(.dtor) *(.dtors.*) *(.fini_array*)
    *(.debug$S) *(.debug$T) *(.debug$F)
    *(.drectve)
    *(.note.GNU-stack)
    *(.gnu.lto_*)
    *(.eh_frame*)
    *(.CRT*)
    *(.tls*)
  }
  .edata BLOCK(__section_alignment__) : { *(.edata) }
  .rsrc BLOCK(__section_alignment__) : { *(.rsrc) *(SORT(.rsrc$*)) }
  .reloc BLOCK(__section_alignment__) : { *(.reloc) }
}
