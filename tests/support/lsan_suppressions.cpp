// Leaks inside the third-party libraries the tests load with dlopen: sherpa-onnx and its
// onnxruntime keep a few allocations for good when an engine fails to load. They are theirs, not
// ours; everything of ours is still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libonnxruntime.so\n"
         "leak:libsherpa-onnx-c-api.so\n";
}
