// fontconfig keeps its font cache for the life of the process and never frees it; the
// file dialog's text is what fills it here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
