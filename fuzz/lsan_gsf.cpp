// LeakSanitizer: the system's libgsf loses directory entries of some damaged
// compound files inside gsf_infile_msole_new (the OLE attachment opened by
// the host); that is not ours to fix.  glib and libgsf keep no frame
// pointers, so the fast unwinder sees only glib on top of such a stack:
// what glib allocates is not reported.  Our own allocations (the filter's
// heap, the host's new) still are.  (Visible to a shared sanitizer runtime.)
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n";
}
