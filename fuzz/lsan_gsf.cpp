// LeakSanitizer: the system's libgsf loses directory entries of some damaged
// compound files inside gsf_infile_msole_new (the OLE attachment opened by
// the host); that is not ours to fix.  glib and libgsf keep no frame
// pointers, so the fast unwinder sees only glib's allocator on top of such a
// stack: what glib allocates is not reported.  Our own allocations (the
// filter's heap, the host's new) still are.
extern "C" const char* __lsan_default_suppressions() { return "leak:g_malloc\nleak:g_malloc0\n"; }
