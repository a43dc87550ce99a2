// Linked into a program whose relative relocations are packed (DT_RELR):
// the C library's loader reads that table only from a program that records
// its need of the C library's GLIBC_ABI_DT_RELR version, and linkers that
// pack the table without recording it get that record from this reference
// to the version's marker.
__asm__(".symver varnel_abi_dt_relr, GLIBC_ABI_DT_RELR@GLIBC_ABI_DT_RELR");
extern char varnel_abi_dt_relr;
__attribute__((used)) static char* const varnel_abi_dt_relr_ref = &varnel_abi_dt_relr;
