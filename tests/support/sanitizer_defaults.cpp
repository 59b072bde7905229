// Sanitizer settings every test binary gets once it links the sysfs fixture.
//
// umockdev-wrapper preloads libumockdev-preload ahead of the ASan runtime, so
// ASan's check that it comes first must be off. umockdev's testbed runs a
// worker thread in uninstrumented glib code whose own locking ThreadSanitizer
// cannot see: its reports there are not ours. Nor are those through the
// preload, whose directory calls open descriptors behind ThreadSanitizer's
// back, so that a descriptor number reused across threads looks like a race
// when the calls come from uninstrumented libraries (libudev, libstdc++).

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "verify_asan_link_order=0";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "ignore_noninstrumented_modules=1";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so.0\n"
           "race:libumockdev.so.0\n"
           "race:libumockdev-preload.so.0\n";
}

} // extern "C"

namespace telvaron::test {
// Called by the fixture so that this object is always linked with it.
void linkSanitizerDefaults() {}
} // namespace telvaron::test
