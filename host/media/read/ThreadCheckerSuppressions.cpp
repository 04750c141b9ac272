// Under ThreadSanitizer only: the FFmpeg libraries are not instrumented, so
// the checker does not see the atomic reference counts and the frame-thread
// hand-offs inside them and reports their buffers (allocated on a decoder
// thread, released on ours) as races. Reports whose stack passes through
// those libraries are dropped; every race in our own code is still reported.
//
// The checker looks this function up in the executable, not in a shared
// library: a test or program that decodes on threads compiles this file in.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libavutil.so\n"
           "race:libavcodec.so\n"
           "race:libavformat.so\n"
           "race:libswscale.so\n"
           "race:libswresample.so\n";
}
#endif
